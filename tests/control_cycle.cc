#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "control/cycle.h"
#include "base/notify.h"
#include "base/sys.h"
#include "link/serial.h"
#include "testutil.h"

namespace {

// The cycle turn by turn over a real pseudo-terminal, pauses not slept.
struct Cycle : ::testing::Test {
    // work becomes the current directory, because the configuration file is opened by a relative
    // name. out takes the output files apart from it, so an empty out directory proves that the
    // cycle wrote none.
    TempDir work, out;
    Pty pty;
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
    char old[4096];
    int turns_done = 0;

    void SetUp() override {
        ASSERT_TRUE(getcwd(old, sizeof old));
        ASSERT_EQ(chdir(work.path.c_str()), 0);
        config("28FF3A017FFF0C10;kitchen\n");
        snprintf(r->outdir, sizeof r->outdir, "%s/", out.path.c_str());
        r->fd = open_serial(pty.path.c_str(), r->baud);
    }
    void TearDown() override {
        close(r->fd);
        ASSERT_EQ(chdir(old), 0);
    }
    void config(const std::string& text) { write_text(work.file("quillbrix-config.txt"), text); }
    // A fresh Run on the line, opened anew at `baud`.
    void reopen(int baud) {
        // The line is taken exclusively: given back before it is opened anew.
        ioctl(r->fd, TIOCNXCL);
        close(r->fd);
        r = make_run();
        snprintf(r->outdir, sizeof r->outdir, "%s/", out.path.c_str());
        r->fd = open_serial(pty.path.c_str(), baud);
        r->baud = baud;
        turns_done = 0;
    }
    void turns(int n) {
        for (int i = 0; i < n; ++i, ++turns_done) turn(*r);
    }
    // Runs turns up to and including turn number `t` (the first turn is 1).
    void until(int t) { turns(t - turns_done); }
    void feed(const std::string& line) { pty.feed(line, r->fd); }
    std::string sent() { return pty.drain(20); }
};

TEST_F(Cycle, EmptyBusListsAgainAfter503Turns) {
    until(1);
    EXPECT_EQ(sent(), "$?\n");
    EXPECT_EQ(r->state, kListing);
    // The restart action falls in turn 1 and 500 silent turns follow it. The listing therefore
    // still waits at 501 and ends at 502.
    until(501);
    EXPECT_EQ(r->state, kListing);
    until(502);  // the 501st turn after the restart action
    EXPECT_EQ(r->state, kPolling);
    until(503);  // rxz is still above 100: straight back to restart
    EXPECT_EQ(r->state, kRestart);
    EXPECT_EQ(sent(), "");
    until(504);
    EXPECT_EQ(sent(), "$?\n");
    // A received line leaves "eep=" in the trace, so its absence shows that no line was taken in
    // the 504 turns.
    std::string t = fs.take();
    EXPECT_EQ(t.find("eep="), std::string::npos);
}

TEST_F(Cycle, ThreeDevicesArePolledFromTheTopAt101TurnSteps) {
    until(1);
    sent();
    const char* ids[] = {"28FF3A017FFF0C10", "10A1B2C3D4000008", "28AABBCCDDEEFF01"};
    // One line is read per turn, so these come in turns 2, 3 and 4, and each of them starts the
    // listing wait anew.
    for (const char* id : ids) {
        feed(std::string("$?;o;") + id + "\n");
        turns(1);
    }
    EXPECT_EQ(r->idi, 3);
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(r->id[i], ids[i]);
    // The last line came in turn 4, and 4 + 501 = 505 is the turn that ends the listing and fills
    // in the names. The first poll follows one turn later.
    until(504);  // 500 turns after the last listing line
    EXPECT_EQ(r->state, kListing);
    until(505);
    EXPECT_EQ(r->state, kPolling);
    EXPECT_STREQ(r->idn[0], "kitchen");
    EXPECT_STREQ(r->idn[1], "");
    // Polls go from the highest index down, 101 turns apart when nobody replies: $2 at 506, $1 at
    // 607, $0 at 708. No entry is left below 0, so 708 + 101 = 809 returns to restart.
    until(506);
    EXPECT_EQ(sent(), "$2\n");
    until(606);
    EXPECT_EQ(sent(), "");
    until(607);
    EXPECT_EQ(sent(), "$1\n");
    until(708);
    EXPECT_EQ(sent(), "$0\n");
    until(809);
    EXPECT_EQ(r->state, kRestart);
    until(810);
    EXPECT_EQ(sent(), "$?\n");
    std::string t = fs.take();
    EXPECT_NE(t.find("i$?;o;28FF3A017FFF0C10\n eep=-99, idi=0, state=1\nrxa=$?\nstate=1, rxa[1][0]=o\r\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("idn[0]=kitchen\n"), std::string::npos);
    EXPECT_NE(t.find("o$2\no$1\no$0\no$?\n"), std::string::npos);
}

TEST_F(Cycle, ARepliedPollWaitsFor101TurnsAfterTheReply) {
    until(1);
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    until(503);
    EXPECT_EQ(r->state, kPolling);
    until(504);
    EXPECT_EQ(sent(), "$?\n$0\n");
    // Left alone, the poll of turn 504 would run out at 605. The reply is read in turn 551, which
    // moves the end to 551 + 101 = 652.
    until(550);
    feed("$0;r;50 05 4B 46 7F FF 0C 10 1C 9C OK\n");
    until(551);  // the reply resets the count
    until(651);
    EXPECT_EQ(r->state, kPolling);
    until(652);
    EXPECT_EQ(r->state, kRestart);
    // The first two bytes, low byte first, are 0x0550 = 1360, and 1360 / 16 = 85.000.
    EXPECT_EQ(read_file(out.file("kitchenv.txt")), "85.000\n");
}

TEST_F(Cycle, PulseCounterLineTakesTwoEntries) {
    config("S01;heating;800\nS02;water;1000\n");
    until(1);
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    // A single line carries both counters. It fills two neighbouring entries in one turn, between
    // the devices listed before and after it.
    feed("$S0;123;456\n");
    turns(1);
    feed("$?;o;10A1B2C3D4000008\n");
    turns(1);
    EXPECT_EQ(r->idi, 4);
    EXPECT_STREQ(r->id[0], "28FF3A017FFF0C10");
    EXPECT_STREQ(r->id[1], "S01");
    EXPECT_STREQ(r->id[2], "S02");
    EXPECT_STREQ(r->id[3], "10A1B2C3D4000008");
    // The counts are scaled by the configured number: 123 * 1000 / 800 = 153.75, cut to 153, and
    // 456 * 1000 / 1000 = 456.
    EXPECT_EQ(read_file(out.file("heatingv.txt")), "153\n");
    EXPECT_EQ(read_file(out.file("waterv.txt")), "456\n");
    // The last listing line came in turn 4, so the listing ends at 505 and the first poll goes out
    // at 506, to index 3, the highest of the four entries.
    until(506);
    EXPECT_EQ(sent(), "$?\n$3\n");
}

TEST_F(Cycle, ListingLineIdRules) {
    until(1);
    const struct {
        const char* line;
        const char* stored;  // null: the line does not enter the table
        std::string trace;  // empty: nothing particular to look for
        bool listing;  // a listing event, which restarts the listing pause
    } cases[] = {
        // Only 16 hexadecimal digits are an ID: anything else would name
        // files that are not a device's own (err.txt, another's files).
        {"$?;o;28FF3A017FFF0C10ABCD\n", nullptr, "listing line ignored, not a device ID: 28FF3A017FFF0C10ABCD\n", true},
        {"$?;o;ABC\n", nullptr, "listing line ignored, not a device ID: ABC\n", true},
        {"$?;o;ABC\r\n", nullptr, "listing line ignored, not a device ID: ABC", true},
        {"$?;o;err\n", nullptr, "listing line ignored, not a device ID: err\n", true},
        {"$?;o;28FF3A017FFF0C1G\n", nullptr, "listing line ignored, not a device ID: 28FF3A017FFF0C1G\n", true},
        {"$?;o;S01\n", nullptr, "listing line ignored, not a device ID: S01\n", true},
        {"$?;o;28ff3a017fff0c12\n", "28ff3a017fff0c12", "", true},  // letter case as the adapter sends it
        {"$?;o;../../etc/passwd\n", nullptr, "listing line ignored, ID not usable as a file name: ../../etc/passwd\n",
         true},
        {"$?;o\n", nullptr, "listing line without ID ignored\n", true},
        {"$?;o;\n", nullptr, "listing line without ID ignored\n", true},
        {"1;ok;28FF3A017FFF0C10\n", "28FF3A017FFF0C10", "", true},  // "o" begins the second field
        {"$?;o;28FF3A017FFF0C11\n", "28FF3A017FFF0C11", "", true},   // whatever the first field
        {"1;x;28FF3A017FFF0C10\n", nullptr, "rxa=1\n", false},
        {"o;x;28FF3A017FFF0C10\n", nullptr, "rxa=o\n", false},      // "o" in the first field only
        {"$?;O;28FF3A017FFF0C10\n", nullptr, "rxa=$?\n", false},    // a capital is another letter
        {"OK\n", nullptr, std::string("state=1, rxa[1][0]=\0\r\n", 22), false},  // empty second field
    };
    for (const auto& c : cases) {
        int before = r->idi;
        int rxz = r->rxz;
        fs.take();
        feed(c.line);
        turns(1);
        std::string t = fs.take();
        if (c.stored) {
            ASSERT_EQ(r->idi, before + 1) << c.line;
            EXPECT_STREQ(r->id[before], c.stored) << c.line;
        } else {
            EXPECT_EQ(r->idi, before) << c.line;
        }
        if (!c.trace.empty()) {
            EXPECT_NE(t.find(c.trace), std::string::npos) << t;
        }
        EXPECT_EQ(r->rxz, c.listing ? 1 : rxz + 1) << c.line;
    }
}

// After the listing the names are looked up from the highest entry down, as
// the debug trace shows.
TEST_F(Cycle, NamesAreLookedUpFromTheHighestEntryDown) {
    config("28FF3A017FFF0C10;kitchen\n10A1B2C3D4000008;cellar\n28AABBCCDDEEFF01;hall\n");
    r->dbg = 1;
    until(1);
    for (const char* id : {"28FF3A017FFF0C10", "10A1B2C3D4000008", "28AABBCCDDEEFF01"}) {
        feed(std::string("$?;o;") + id + "\n");
        turns(1);
    }
    fs.take();
    // With lines in turns 2 to 4 the names are looked up in turn 505. The trace taken just before
    // keeps the listing lines out of the text searched below.
    until(505);
    ASSERT_EQ(r->state, kPolling);
    std::string t = fs.take();
    size_t at2 = t.find("n=2,id=28AABBCCDDEEFF01\n");
    size_t at1 = t.find("n=1,id=10A1B2C3D4000008\n");
    size_t at0 = t.find("n=0,id=28FF3A017FFF0C10\n");
    // npos is the largest size_t, so a missing entry could pass the comparisons of order below.
    // Presence is settled first.
    ASSERT_NE(at0, std::string::npos) << t;
    ASSERT_NE(at1, std::string::npos) << t;
    ASSERT_NE(at2, std::string::npos) << t;
    EXPECT_LT(at2, at1);
    EXPECT_LT(at1, at0);
    EXPECT_NE(t.find("idn[2]=hall\n"), std::string::npos);
    EXPECT_LT(t.find("idn[2]=hall\n"), t.find("idn[1]=cellar\n"));
    EXPECT_LT(t.find("idn[1]=cellar\n"), t.find("idn[0]=kitchen\n"));
    EXPECT_STREQ(r->idn[0], "kitchen");
    EXPECT_STREQ(r->idn[2], "hall");
}

TEST_F(Cycle, TableNeverGrowsPast64Entries) {
    until(1);
    std::string lines;
    for (int i = 0; i < 70; ++i) {
        char line[64];
        // The number is in hexadecimal: entry 63 ends in 3F, and the first ID that no longer fits
        // ends in 40.
        snprintf(line, sizeof line, "$?;o;28000000000000%02X\n", i);
        lines += line;
    }
    // The lines are fed in one go, but a turn takes only one of them, hence 70 turns.
    feed(lines);
    turns(70);
    EXPECT_EQ(r->idi, kTableSize);
    EXPECT_STREQ(r->id[63], "280000000000003F");
    feed("$S0;1;2\n");
    turns(1);
    EXPECT_EQ(r->idi, kTableSize);
    std::string t = fs.take();
    EXPECT_NE(t.find("listing line ignored, device table full: 2800000000000040\n"), std::string::npos);
    EXPECT_NE(t.find("pulse-counter line ignored, device table full\n"), std::string::npos);
    EXPECT_FALSE(file_exists(out.file("S01v.txt")));
    // 63 entries leave no room for the two pulse inputs either.
    r->idi = 63;
    feed("$S0;1;2\n");
    turns(1);
    EXPECT_EQ(r->idi, 63);
}

TEST_F(Cycle, ListingLineAfterTheListingIsADataLine) {
    until(1);
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    until(504);
    sent();
    feed("$?;o;28AABBCCDDEEFF01\n");
    turns(1);
    // idi is the number of entries while listing and the index of the polled entry while polling.
    // The poll of turn 504 is still open, so the line passes for the reply of entry 0 and its
    // third field goes into that entry's raw file.
    EXPECT_EQ(r->idi, 0);
    std::string t = fs.take();
    EXPECT_NE(t.find("eep=-99, idi=0, fn=" + out.path + "/kitchen\n"), std::string::npos) << t;
    EXPECT_EQ(read_file(out.file("kitchen.txt")), "28AABBCCDDEEFF01\n");
}

TEST_F(Cycle, LineInTheTurnOfTheReturnIsOnlyTraced) {
    until(502);
    ASSERT_EQ(r->state, kPolling);
    fs.take();
    // The count is already above 100, so turn 503 returns to restart before it reads the line. The
    // trace accordingly shows state=0, and no file name is formed for the data.
    feed("$0;r;50 05 4B 46 7F FF 0C 10 1C 9C OK\n");
    until(503);
    EXPECT_EQ(r->state, kRestart);
    std::string t = fs.take();
    EXPECT_NE(t.find("i$0;r;50 05 4B 46 7F FF 0C 10 1C 9C OK\n eep=-99, idi=0, state=0\n"), std::string::npos);
    EXPECT_NE(t.find("state=0, rxa[1][0]=r\r\n"), std::string::npos);
    EXPECT_EQ(t.find("eep=-99, idi=0, fn="), std::string::npos);
    EXPECT_TRUE(list_files(out.path).empty());
}

TEST_F(Cycle, RunLimitEndsInTheFourthRestart) {
    r->runz = 1;
    // The loop runs in a child process, so r and fs here stay as they were. The pseudo-terminal is
    // shared, which lets sent() read what the child sent before it ended.
    EXPECT_EXIT(
        {
            for (;;) turn(*r);
        },
        ::testing::ExitedWithCode(0), "");
    std::string s = sent();
    size_t lists = 0;
    for (size_t p = 0; (p = s.find("$?\n", p)) != std::string::npos; ++p) ++lists;
    EXPECT_EQ(lists, 4u);
    // Nothing follows the last list command, so the program ended within a restart and not during
    // a later poll.
    EXPECT_EQ(s.substr(s.size() - 3), "$?\n");
}

TEST_F(Cycle, ConfigurationIsReloadedAtEveryRestart) {
    until(1);
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    until(503);
    EXPECT_STREQ(r->idn[0], "kitchen");
    // The names for this cycle were taken in turn 503. The new text counts only once the restart
    // action of turn 606 has read the file.
    config("28FF3A017FFF0C10;cellar\n");
    until(605);  // "$0" at 504, return at 605
    ASSERT_EQ(r->state, kRestart);
    until(606);
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    // The listing line is read in turn 607, and 607 + 501 = 1108.
    until(1108);
    EXPECT_STREQ(r->idn[0], "cellar");
}

TEST_F(Cycle, EepromCommandRepeatsThePollUntilItsReply) {
    until(1);
    // None of these IDs is in the configuration, so their files are named after the IDs.
    for (const char* id : {"28000000000000A0", "28000000000000A1", "28000000000000A2", "28000000000000A3"}) {
        feed(std::string("$?;o;") + id + "\n");
        turns(1);
    }
    write_text(out.file("28000000000000A3o.txt"), "1;0A;FF\n");
    write_text(out.file("28000000000000A2o.txt"), "0;0B;01\n");  // waits for a later cycle
    until(507);
    EXPECT_EQ(sent(), "$?\n$3;1;0A;FF\n");
    EXPECT_EQ(r->eep, 3);
    // eep holds the index of the entry whose reply is awaited. At 507 + 101 = 608 it keeps the
    // poll on entry 3 instead of moving to 2, this time with ";11" in place of the mailbox text.
    until(608);  // no reply within 100 turns: the same device again
    EXPECT_EQ(sent(), "$3;11\n");
    feed("$3;e;01 02 03 04 05 06 07 08 09 2D OK\n");
    turns(1);
    // kEepLogged is not the same as kEepNone: it stays for the rest of the cycle and holds back
    // further mailbox commands and raw files, while value files are still written.
    EXPECT_EQ(r->eep, kEepLogged);
    std::string elog = read_file(out.file("28000000000000A3e.txt"));
    EXPECT_NE(elog.find("; 1;0A;FF ;01 02 03 04 05 06 07 08 09 \n"), std::string::npos) << elog;
    EXPECT_FALSE(file_exists(out.file("28000000000000A3.txt")));
    // The reply was read in turn 609, so the next device is due at 609 + 101 = 710.
    until(710);
    EXPECT_EQ(sent(), "$2\n");  // no second EEPROM command in this cycle
    EXPECT_EQ(read_file(out.file("28000000000000A2o.txt")), "0;0B;01\n");
    feed("$2;r;50 05 4B 46 7F FF 0C 10 1C 9C OK\n");
    turns(1);
    EXPECT_FALSE(file_exists(out.file("28000000000000A2.txt")));  // no raw files after the EEPROM reply
    EXPECT_EQ(read_file(out.file("28000000000000A2v.txt")), "85.000\n");
    std::string t = fs.take();
    EXPECT_NE(t.find("\n\neep Befehl bekommen o$3;1;0A;FF\n id=28000000000000A3 eep=3, idi=3, state=2, rxz=0\n\n"),
              std::string::npos);
    EXPECT_NE(t.find("\n\neep Befehl bekommen o$3;11\n id=28000000000000A3 eep=3, idi=3, state=2, rxz=0\n\n"),
              std::string::npos);
}

TEST_F(Cycle, EepromReplyFromEntry0IsAwaitedOnly100Turns) {
    until(1);
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    write_text(out.file("kitcheno.txt"), "1;0A;FF\n");
    until(504);
    EXPECT_EQ(sent(), "$?\n$0;1;0A;FF\n");
    // 0 is a valid entry index here, so "no command" needs a value of its own, kEepNone, and
    // cannot be tested as zero.
    EXPECT_EQ(r->eep, 0);
    until(604);
    EXPECT_EQ(r->state, kPolling);
    until(605);
    EXPECT_EQ(r->state, kRestart);
    EXPECT_NE(fs.take().find("no EEPROM reply from entry 0, cycle restarts\n"), std::string::npos);
    until(606);
    EXPECT_EQ(sent(), "$?\n");
    EXPECT_EQ(r->eep, kEepNone);
}

TEST_F(Cycle, ResetRequestIsSentByTheNextRestart) {
    until(1);
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    write_text(out.file("kitcheno.txt"), "r\n");
    until(504);
    EXPECT_EQ(sent(), "$?\n$0\n");
    EXPECT_EQ(r->resreq, 1);
    // The request is replaced by "0" once it has been taken, so the next poll does not find it
    // again.
    EXPECT_EQ(read_file(out.file("kitcheno.txt")), "0\n");
    fs.pauses.clear();
    until(606);
    EXPECT_EQ(sent(), "$res\n$?\n");
    EXPECT_EQ(r->resreq, 0);
    // 2 s after the reset command, then the list command's 1 s.
    auto it = std::find(fs.pauses.begin(), fs.pauses.end(), 2000000u);
    ASSERT_NE(it, fs.pauses.end());
    EXPECT_EQ(*(it + 1), 1000000u);
}

TEST_F(Cycle, At300BaudEveryPollPausesThreeSeconds) {
    // SetUp has already opened the line at the default speed. Only the field from which the cycle
    // takes its waits is changed.
    r->baud = 300;
    until(1);
    EXPECT_EQ(sent(), "$?\n");
    feed("$?;o;28FF3A017FFF0C10\n");
    turns(1);
    until(1503);  // the listing waits 1500 turns at this speed
    fs.pauses.clear();
    until(1504);
    EXPECT_EQ(sent(), "$0\n");
    EXPECT_EQ(fs.pauses, (std::vector<unsigned long>{3000000, 1000}));
}

// The slow speeds: a pause after each poll for the reply's time on the
// line, and at 300 baud a longer wait for the next listing line.
TEST_F(Cycle, PollPauseAndListingWaitFollowTheSpeed) {
    const struct {
        int baud;
        int wait;                    // turns the listing waits for a line
        std::vector<unsigned long> pauses;  // in the turn of the poll
    } cases[] = {
        {300, 1500, {3000000, 1000}}, {1200, 500, {750000, 1000}}, {9600, 500, {1000}},
        {38400, 500, {1000}},         {115200, 500, {1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        reopen(c.baud);
        until(1);
        EXPECT_EQ(sent(), "$?\n");
        feed("$?;o;28FF3A017FFF0C10\n");
        turns(1);
        until(c.wait + 2);
        EXPECT_EQ(r->state, kListing);
        until(c.wait + 3);
        EXPECT_EQ(r->state, kPolling);
        fs.pauses.clear();
        until(c.wait + 4);
        EXPECT_EQ(sent(), "$0\n");
        EXPECT_EQ(fs.pauses, c.pauses);
    }
}

// The service manager's watchdog (WatchdogSec=60 in the unit) must hear
// from the daemon while a cycle runs, not only at its restarts: at 300 baud
// every poll pauses 3 s, and a cycle of 20 devices outlasts the minute. A
// real datagram socket stands where the manager's would be, and the clock
// follows the pauses the cycle makes. Each poll is then in a second of its
// own, and the pings grow with the polls: one per poll and one for the
// restart, however many devices the cycle has.
TEST_F(Cycle, WatchdogHearsFromEveryPollNotOnlyFromEveryCycle) {
    const std::string name = work.file("notify");
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof a.sun_path);
    memcpy(a.sun_path, name.c_str(), name.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    notify_init();
    ASSERT_TRUE(notify_enabled());
    auto pings = [&] {
        int n = 0;
        char buf[64];
        for (ssize_t k; (k = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            EXPECT_EQ(std::string(buf, static_cast<size_t>(k)), "WATCHDOG=1");
            ++n;
        }
        return n;
    };
    fs.clock = 1000;
    fs.clock_follows_pauses = true;
    for (int devices : {1, 4, 9}) {
        SCOPED_TRACE(devices);
        reopen(300);
        until(1);  // the restart action: the list command
        EXPECT_EQ(sent(), "$?\n");
        for (int d = 0; d < devices; ++d) {
            char line[64];
            snprintf(line, sizeof line, "$?;o;28000000000000%02X\n", d);
            feed(line);
            turns(1);
        }
        while (r->state != kRestart && turns_done < 10000) turns(1);
        ASSERT_EQ(r->state, kRestart);
        std::string polls;
        for (int d = devices - 1; d >= 0; --d) polls += "$" + std::to_string(d) + "\n";
        EXPECT_EQ(sent(), polls);
        EXPECT_EQ(pings(), devices + 1);
    }
    close(sock);
}

}  // namespace
