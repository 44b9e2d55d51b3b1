/*
 * Checks how a device's mailbox file becomes the tail of its poll command. Tests plant a file in a
 * temporary output directory, set the Run fields and the fake clock, then call step(), which
 * writes "$" and the device number and lets mailbox_step() extend it. They then compare the
 * command, the rewritten file, the reset request and the EEPROM state. Those fields live in the
 * one Run of a fixture, so tests that call step() several times follow an order through successive
 * polls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "output/mailbox.h"
#include "testutil.h"

namespace {

// Marks a case without a file; it has to differ from "", which stands for an existing empty file
// and gives "$5;00".
constexpr const char* kNoFile = "<no file>";
constexpr time_t kDay = 20000L * 86400;  // some midnight UTC

struct Mailbox : ::testing::Test {
    TempDir out;
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
    std::string box;  // device 5's mailbox file

    void SetUp() override {
        snprintf(r->outdir, sizeof r->outdir, "%s/", out.path.c_str());
        // Two padded digits after the 14 fixed characters give each device a distinct 16-character
        // id; device 4 gets one ending in 04.
        for (int p = 0; p < 6; ++p) snprintf(r->id[p], kIdSize, "28FF3A017FFF0C%02d", p);
        strcpy(r->idn[5], "pump");
        strcpy(r->idn[3], "boiler");
        box = out.file("pumpo.txt");
        // No table case uses this text as its order, so an eepcmd touched without a command being
        // taken shows up.
        strcpy(r->eepcmd, "0;99;99");  // from an earlier cycle
    }
    // The poll command as the poll step has begun it.
    void step(int idi) {
        // The prefix has to be in rxbuf before the call, because the result is that prefix plus
        // whatever is added: "$5" becomes "$5;11", or stays "$5".
        r->idi = idi;
        snprintf(r->rxbuf, sizeof r->rxbuf, "$%u", idi);
        mailbox_step(*r);
    }
};

struct MailboxCase {
    const char* what;
    std::string file;  // kNoFile: none
    const char* sbm;
    // kEepNone when a command may be taken, kEepLogged once the cycle's reply has been logged,
    // otherwise the number of the device whose reply is awaited.
    int eep;
    time_t clock;      // seconds after midnight UTC, kDay added
    int dbg;
    const char* command;
    std::string after;   // the file afterwards
    int resreq;
    int eep_after;
    const char* eepcmd;  // EEPROM command text afterwards
    std::string trace;   // "@" stands for the mailbox path
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of MailboxCase;
// failures then show the label and not a dump of bytes.
void PrintTo(const MailboxCase& c, std::ostream* os) { *os << c.what; }

// 40 characters, more than the 32 that the expected trace repeats; the command still takes just
// the first seven.
const std::string kText40 = "1;0A;FF;0123456789abcdefghijklmnopqrstuv";

// With a board set, the time window is open strictly between 360 and 540 seconds after midnight:
// "1" gives ";33" at 361 and 539 but ";11" at 360 and 540, and "0" gives ";22" inside and ";00"
// outside. An EEPROM command needs seven characters free of control bytes and eep at kEepNone.
// Taking it stores the device number in eep and cuts the file to its first character, so "1;0A;FF"
// leaves "1" as a plain order for the next poll.
const MailboxCase kCases[] = {
    {"no file", kNoFile, "", kEepNone, 420, 1, "$5", kNoFile, 0, kEepNone, "0;99;99", ""},
    {"no file, board in window", kNoFile, "KX-H", kEepNone, 420, 1, "$5", kNoFile, 0, kEepNone, "0;99;99", ""},
    {"on", "1\n", "", kEepNone, 0, 0, "$5;11", "1\n", 0, kEepNone, "0;99;99", ""},
    {"on without line end", "1", "", kEepNone, 0, 0, "$5;11", "1", 0, kEepNone, "0;99;99", ""},
    {"off", "0\n", "", kEepNone, 0, 0, "$5;00", "0\n", 0, kEepNone, "0;99;99", ""},
    {"empty file", "", "", kEepNone, 0, 0, "$5;00", "", 0, kEepNone, "0;99;99", ""},
    {"x without line end", "x", "", kEepNone, 0, 0, "$5;00", "x", 0, kEepNone, "0;99;99", ""},
    {"blank and 1", " 1\n", "", kEepNone, 0, 0, "$5;00", " 1\n", 0, kEepNone, "0;99;99", ""},
    {"no board, in window", "1\n", "", kEepNone, 420, 1, "$5;11", "1\n", 0, kEepNone, "0;99;99", ""},
    {"board on, 420", "1\n", "KX-H", kEepNone, 420, 1, "$5;33", "1\n", 0, kEepNone, "0;99;99", "timesync 420\n"},
    {"board off, 420", "0\n", "KX-PC", kEepLogged, 420, 0, "$5;22", "0\n", 0, kEepLogged, "0;99;99", ""},
    {"board on, 360", "1\n", "KX-H", kEepNone, 360, 1, "$5;11", "1\n", 0, kEepNone, "0;99;99", "timesync 360\n"},
    {"board on, 361", "1\n", "KX-H", kEepNone, 361, 1, "$5;33", "1\n", 0, kEepNone, "0;99;99", "timesync 361\n"},
    {"board off, 361", "0\n", "KX-PC", kEepNone, 361, 0, "$5;22", "0\n", 0, kEepNone, "0;99;99", ""},
    {"board on, 361 a day later", "1\n", "KX-H", kEepNone, 86400 + 361, 1, "$5;33", "1\n", 0, kEepNone, "0;99;99",
     "timesync 361\n"},
    {"board on, 539", "1\n", "KX-H", kEepNone, 539, 1, "$5;33", "1\n", 0, kEepNone, "0;99;99", "timesync 539\n"},
    {"board on, 540", "1\n", "KX-H", kEepNone, 540, 1, "$5;11", "1\n", 0, kEepNone, "0;99;99", "timesync 540\n"},
    {"board off, 540", "0\n", "KX-H", kEepNone, 540, 0, "$5;00", "0\n", 0, kEepNone, "0;99;99", ""},
    {"reset", "r\n", "", kEepNone, 0, 0, "$5", "0\n", 1, kEepNone, "0;99;99", ""},
    {"reset without line end", "r", "", kEepNone, 0, 0, "$5", "0\n", 1, kEepNone, "0;99;99", ""},
    {"reset with more after it", "rx\n", "", kEepNone, 0, 0, "$5", "0\n", 1, kEepNone, "0;99;99", ""},
    {"reset, board in window", "r\n", "KX-H", 3, 420, 1, "$5", "0\n", 1, 3, "0;99;99", ""},
    {"EEPROM command", "1;0A;FF\n", "", kEepNone, 0, 0, "$5;1;0A;FF", "1\n", 0, 5, "1;0A;FF", ""},
    {"EEPROM command, board in window", "1;0A;FF\n", "KX-H", kEepNone, 420, 1, "$5;1;0A;FF", "1\n", 0, 5, "1;0A;FF",
     "\n\neep r/w, fn=@=1;0A;FF\n,"},
    {"EEPROM command after the reply", "1;0A;FF\n", "", kEepLogged, 0, 0, "$5", "1;0A;FF\n", 0, kEepLogged, "0;99;99", ""},
    {"EEPROM command while another awaited", "1;0A;FF\n", "", 3, 0, 0, "$5", "1;0A;FF\n", 0, 3, "0;99;99", ""},
    {"fifth character the line end", "1;0A\n", "", kEepNone, 0, 0, "$5", "1;0A\n", 0, kEepNone, "0;99;99", ""},
    {"second character only", "1;", "KX-H", kEepNone, 420, 1, "$5", "1;", 0, kEepNone, "0;99;99", ""},
    {"EEPROM command of a reset", "r;0A;FF\n", "", kEepNone, 0, 0, "$5;r;0A;FF", "r\n", 0, 5, "r;0A;FF", ""},
    // A control byte among the seven characters would reach the adapter as
    // a command of its own: no EEPROM command, the file left as it is.
    {"line end as seventh character", "1;0A;F\n", "", kEepNone, 0, 0, "$5", "1;0A;F\n", 0, kEepNone, "0;99;99", ""},
    {"line end as third character", "1;\n0;FF\n", "", kEepNone, 0, 0, "$5", "1;\n0;FF\n", 0, kEepNone, "0;99;99", ""},
    {"carriage return", "1;0A;\rF\n", "", kEepNone, 0, 1, "$5", "1;0A;\rF\n", 0, kEepNone, "0;99;99", ""},
    {"tab", "1;\tA;FF\n", "", kEepNone, 0, 0, "$5", "1;\tA;FF\n", 0, kEepNone, "0;99;99", ""},
    {"delete", "1;0A;F\x7f", "", kEepNone, 0, 0, "$5", "1;0A;F\x7f", 0, kEepNone, "0;99;99", ""},
    {"NUL", std::string("1;0A;F\0", 7), "", kEepNone, 0, 0, "$5", std::string("1;0A;F\0", 7), 0, kEepNone,
     "0;99;99", ""},
    {"control byte first", "\x01;0A;FF\n", "", kEepNone, 0, 0, "$5", "\x01;0A;FF\n", 0, kEepNone, "0;99;99", ""},
    {"five characters only", "1;0A;", "", kEepNone, 0, 0, "$5", "1;0A;", 0, kEepNone, "0;99;99", ""},
    {"six characters only", "1;0A;F", "", kEepNone, 0, 0, "$5", "1;0A;F", 0, kEepNone, "0;99;99", ""},
    {"control byte after the seventh", "1;0A;FF\r\n", "", kEepNone, 0, 0, "$5;1;0A;FF", "1\n", 0, 5, "1;0A;FF", ""},
    {"byte above 0x7F", "1;0A;F\xC3", "", kEepNone, 0, 0, "$5;1;0A;F\xC3", "1\n", 0, 5, "1;0A;F\xC3", ""},
    {"seven characters, no line end", "1;0A;FF", "", kEepNone, 0, 0, "$5;1;0A;FF", "1\n", 0, 5, "1;0A;FF", ""},
    {"file of 40 characters", kText40, "", kEepNone, 0, 1, "$5;1;0A;FF", "1\n", 0, 5, "1;0A;FF",
     "\n\neep r/w, fn=@=" + kText40.substr(0, 32) + ","},
};

// gtest builds a new fixture for each case, so no file, eep or eepcmd carries over from one row to
// the next.
struct MailboxTable : Mailbox, ::testing::WithParamInterface<MailboxCase> {};

TEST_P(MailboxTable, Command) {
    const MailboxCase& c = GetParam();
    // The comparison is by content, since file is a std::string.
    if (c.file != kNoFile) write_text(box, c.file);
    strcpy(r->sbm, c.sbm);
    r->eep = c.eep;
    r->dbg = c.dbg;
    // Whole days are added, so the seconds after midnight stay what the row says; 86400 + 361
    // still has to trace 361.
    fs.clock = kDay + c.clock;
    step(5);
    EXPECT_STREQ(r->rxbuf, c.command);
    if (c.after == kNoFile)
        EXPECT_FALSE(file_exists(box));
    else
        EXPECT_EQ(read_file(box), c.after);
    EXPECT_EQ(r->resreq, c.resreq);
    EXPECT_EQ(r->eep, c.eep_after);
    EXPECT_STREQ(r->eepcmd, c.eepcmd);
    // The path is set even when there is no file to read.
    EXPECT_EQ(r->fn, box);
    std::string trace = c.trace;
    // The temporary path is known only at run time, hence the placeholder. Each search restarts at
    // the beginning, so the path itself must not contain "@".
    for (size_t at; (at = trace.find('@')) != std::string::npos;) trace.replace(at, 1, box);
    EXPECT_EQ(fs.take(), trace);
}

INSTANTIATE_TEST_SUITE_P(Table, MailboxTable, ::testing::ValuesIn(kCases), CaseName());

TEST_F(Mailbox, UnnamedDeviceUsesItsId) {
    std::string f = out.file(std::string(r->id[4]) + "o.txt");
    write_text(f, "1\n");
    step(4);
    EXPECT_STREQ(r->rxbuf, "$4;11");
    EXPECT_EQ(r->fn, f);
}

// One file works through three polls: the EEPROM command leaves "r", the next poll turns that into
// a reset request and leaves "0", and the third sends off.
TEST_F(Mailbox, ResetLeavesOffForTheNextPoll) {
    write_text(box, "r;0A;FF\n");
    step(5);
    EXPECT_STREQ(r->rxbuf, "$5;r;0A;FF");
    // The repeated poll while the EEPROM reply is awaited reads the rest.
    step(5);
    EXPECT_STREQ(r->rxbuf, "$5");
    EXPECT_EQ(r->resreq, 1);
    step(5);
    EXPECT_STREQ(r->rxbuf, "$5;00");
}

// While device 5's reply is awaited, its shortened file still works as a plain on order. Device
// 3's command must wait with its file intact until eep is back at kEepNone, or its text would
// replace the eepcmd of the running cycle.
TEST_F(Mailbox, OneEepromCommandPerCycle) {
    write_text(box, "1;0A;FF\n");
    write_text(out.file("boilero.txt"), "0;1B;00\n");
    step(5);
    EXPECT_STREQ(r->rxbuf, "$5;1;0A;FF");
    EXPECT_EQ(r->eep, 5);
    step(5);  // polled again until the reply comes
    EXPECT_STREQ(r->rxbuf, "$5;11");
    r->eep = kEepLogged;  // the reply has been logged
    step(3);
    EXPECT_STREQ(r->rxbuf, "$3");
    EXPECT_EQ(read_file(out.file("boilero.txt")), "0;1B;00\n");
    EXPECT_STREQ(r->eepcmd, "1;0A;FF");
    EXPECT_EQ(r->eep, kEepLogged);
    // The next cycle takes it.
    r->eep = kEepNone;
    step(3);
    EXPECT_STREQ(r->rxbuf, "$3;0;1B;00");
    EXPECT_EQ(r->eep, 3);
}

// Anything but a regular file is no order, and is not touched: a FIFO would
// block the read for ever, a symlink would have the rewrite truncate its
// target.
TEST_F(Mailbox, OnlyARegularFileIsAnOrder) {
    std::string target = out.path + "/target";
    const struct {
        const char* what;
        const char* kind;
        std::function<int()> plant;
    } cases[] = {
        {"directory", "directory", [&] { return mkdir(box.c_str(), 0755); }},
        {"FIFO", "FIFO", [&] { return mkfifo(box.c_str(), 0644); }},
        {"symlink to an order", "symlink", [&] {
             // Both orders that cause a rewrite are tried through a link: followed, "r" would
             // become "0" and the EEPROM command would become "1".
             write_text(target, "r\n");
             return symlink(target.c_str(), box.c_str());
         }},
        {"symlink to an EEPROM command", "symlink", [&] {
             write_text(target, "1;0A;FF\n");
             return symlink(target.c_str(), box.c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.plant(), 0);
        std::string before = read_file(target);
        step(5);
        EXPECT_STREQ(r->rxbuf, "$5");
        EXPECT_EQ(r->resreq, 0);
        EXPECT_EQ(r->eep, kEepNone);
        EXPECT_EQ(read_file(target), before);
        EXPECT_EQ(fs.take(), box + ": not a regular file (" + c.kind + "), left alone\n");
        // The path must be free again, or the next mkdir, mkfifo or symlink fails with EEXIST. rm
        // removes a link itself, not its target.
        ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
    }
}

// A reset that could not be replaced by "0" would be requested again at every poll, so the order
// is not taken at all.
TEST_F(Mailbox, FileThatCannotBeWrittenCountsAsAbsent) {
    write_text(box, "r\n");
    ASSERT_EQ(chmod(box.c_str(), 0444), 0);
    // The ordinary user needs search permission on the directory to reach the file; without it the
    // test would not get as far as the write permission.
    ASSERT_EQ(chmod(out.path.c_str(), 0755), 0);
    // Root may write any file: the step then runs as an ordinary user.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            step(5);
            _exit(strcmp(r->rxbuf, "$5") == 0 && r->resreq == 0 && read_file(box) == "r\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
