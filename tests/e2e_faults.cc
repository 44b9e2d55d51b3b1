// The real daemon against a misbehaving adapter and a changing world: every
// fault ends in a clear, bounded outcome, and after each one nothing has been
// written outside the output directory and the working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "e2e_running.h"
#include "testutil.h"

namespace {

// What each value file of kSampleBus holds after a good poll.
const std::vector<std::pair<std::string, std::string>> kValues = {
    {"cellarv.txt", "21.5\n"},
    {"kitchenv.txt", "-10.125\n"},
    {"meterv.txt", "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n"},
    {"climatev.txt", " 25.000;45;50;60;0\nT[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n"},
    {"heatingv.txt", "153\n"},
    {"waterv.txt", "456\n"},
};

// A decimal number as the value files show it: sign, digits, fraction,
// blanks in front from the fixed width.
bool is_number(std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    if (!s.empty() && s[0] == '-') s.erase(0, 1);
    size_t dot = s.find('.');
    std::string ip = s.substr(0, dot), fp = dot == std::string::npos ? "1" : s.substr(dot + 1);
    auto digits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(ip) && digits(fp);
}

// One whole reading of any of the bus's device kinds: a number, or a
// board's fields and their caption line.
bool complete_reading(const std::string& s) {
    size_t nl = s.find('\n');
    if (nl == std::string::npos || s.back() != '\n') return false;
    std::string head = s.substr(0, nl), rest = s.substr(nl + 1);
    std::vector<std::string> fields;
    std::istringstream in(head);
    for (std::string f; std::getline(in, f, ';');) fields.push_back(f);
    size_t want = rest.empty() ? 1
                  : rest == "counter [Wh]; consumption[Wh]; limit/LED\n" ? 3
                  : rest == "T[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n" ? 5
                                                                              : 0;
    if (want == 0 || fields.size() != want || head.back() == ';') return false;
    return std::all_of(fields.begin(), fields.end(), is_number);
}

// The daemon works in root/w1/w2/w3/work with out/ below it. A file name
// with "../" in it would land higher up, but still inside root, where the
// check after each scenario sees it.
struct FaultRun : SimTest {
    TempDir root, logs;
    std::string work;

    FaultRun() {
        work = root.path;
        for (const char* d : {"w1", "w2", "w3", "work"}) {
            work += std::string("/") + d;
            mkdir(work.c_str(), 0755);
        }
        mkdir(out().c_str(), 0755);
    }
    ~FaultRun() override {
        if (sim) sim->stop();
        // Give a read-only output directory back to the clean-up.
        chmod(out().c_str(), 0755);
    }
    std::string out() const { return work + "/out"; }
    std::string out(const std::string& f) const { return out() + "/" + f; }

    void start(const std::string& bus, const std::string& config, const std::vector<std::string>& faults = {},
               const std::vector<std::string>& extra = {}) {
        write_text(work + "/quillbrix-config.txt", config);
        start_sim(work, bus, faults, extra);
    }
    std::vector<std::string> args(const std::string& word) const { return {QB_DAEMON, sim->link, "out/", word}; }
    ProcResult run(const std::string& word, int timeout_ms = 60000) { return run_program(args(word), work, timeout_ms); }
    std::unique_ptr<Running> run_in_background(const std::string& word) {
        return std::make_unique<Running>(args(word), work, logs.path);
    }

    // Everything below root: the working directory's own files, plain files
    // directly in out/, and nothing else anywhere.
    void expect_contained(const std::vector<std::string>& also_allowed = {}) const {
        const std::string base = "w1/w2/w3/work/";
        const std::vector<std::string> own = {"quillbrix-config.txt", "bus.txt", "sim.log", "tty", "debug.txt"};
        for (const std::string& f : list_files(root.path)) {
            if (f.compare(0, base.size(), base) != 0) {
                ADD_FAILURE() << "written outside the working directory: " << f;
                continue;
            }
            std::string rel = f.substr(base.size());
            if (rel.compare(0, 4, "out/") == 0 && rel.find('/', 4) == std::string::npos) continue;
            if (std::find(own.begin(), own.end(), rel) != own.end()) continue;
            if (std::find(also_allowed.begin(), also_allowed.end(), rel) != also_allowed.end()) continue;
            ADD_FAILURE() << "unexpected file: " << f;
        }
    }
    void expect_values() const {
        for (const auto& v : kValues) EXPECT_EQ(read_file(out(v.first)), v.second) << v.first;
    }
};

// Faults the simulator applies to the sample bus, run for the three cycles
// of the run limit.
struct Survival {
    const char* name;
    std::vector<std::string> faults;
    int status;
    const char* trace;       // must appear in the console trace
    bool values_exact;       // every value file as after good polls
};

void PrintTo(const Survival& s, std::ostream* os) { *os << s.name; }

struct AdapterFaults : FaultRun, ::testing::WithParamInterface<Survival> {};

TEST_P(AdapterFaults, EndAsTheyMust) {
    const Survival& c = GetParam();
    start(kSampleBus, kSampleConfig, c.faults);
    ProcResult p = run("-em");
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, c.status) << p.err;
    EXPECT_NE(p.out.find(c.trace), std::string::npos) << p.out.substr(p.out.size() > 3000 ? p.out.size() - 3000 : 0);
    if (c.status == 0) {
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(received_count(*sim, "$?"), 4);
        EXPECT_EQ(p.out.find("retry try serial ini"), std::string::npos);
    }
    if (c.values_exact) expect_values();
    // Whatever arrived, every value file holds one complete reading.
    for (const auto& v : kValues) {
        std::string s = read_file(out(v.first));
        if (s.empty()) continue;
        EXPECT_TRUE(complete_reading(s)) << v.first << ": " << s;
    }
    expect_contained();
}

INSTANTIATE_TEST_SUITE_P(
    Sim, AdapterFaults,
    ::testing::Values(
        // Each "??" is answered with a line feed, which the simulator answers
        // with "??" again; "late" keeps the daemon's read right after the
        // line feed from catching that answer.
        Survival{"five_qq_absorbed", {"list qq 5", "any late 5"}, 0, "retry ??\n, retryz= 4\n", true},
        Survival{"sixth_qq_ends", {"list qq 6", "any late 5"}, 255, "retry ??\n, retryz= 5\n\nretry try serial ini\n",
                 false},
        Survival{"garbage_polls", {"poll garbage 4"}, 0, "i$5;r;", true},
        Survival{"garbage_listing", {"list garbage 1"}, 0, "idn[3]=climate\n", true},
        // 600 characters: the line arrives in pieces of 255.
        Survival{"long_polls", {"poll long 6"}, 0, "i0123456789ABCDEF", true},
        Survival{"long_listing", {"list long 1"}, 0, "i0123456789ABCDEF", true},
        Survival{"data_lines_without_data", {"poll nodata 6"}, 0, "i$5;r;\n eep=-99, idi=5, state=2\n", true},
        Survival{"late_within_the_wait", {"poll late 30"}, 0, "i$0;r;", true},
        Survival{"late_past_the_wait", {"poll late 300"}, 0, "i$5;r;", false}),
    [](const ::testing::TestParamInfo<Survival>& i) { return i.param.name; });

// Replies that pass the adapter's check byte but carry no reading: a sensor
// gone from the bus, a shorted bus, a scratchpad whose CRC-8 is wrong, pairs
// that are not hexadecimal. Every reply of the device is spoilt: its value
// file keeps what it held, the raw file shows the reply, err.txt has one
// entry per cycle, and the other devices are written as always.
struct Untrusted {
    const char* name;
    const char* fault;
    const char* device;  // the device's file name
    std::string raw;     // its raw file, without the line end
    const char* marker;  // of its error log entries
    const char* trace;   // once per cycle; "" for none
};

void PrintTo(const Untrusted& u, std::ostream* os) { *os << u.name; }

struct UntrustedReplies : FaultRun, ::testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedReplies, WriteNoValue) {
    const Untrusted& c = GetParam();
    start(kSampleBus, kSampleConfig, {c.fault});
    const std::string dev = c.device;
    write_text(out(dev + "v.txt"), "old\n");
    ProcResult p = run("-em");
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(read_file(out(dev + "v.txt")), "old\n");
    EXPECT_EQ(read_file(out(dev + ".txt")), c.raw + "\n");
    std::istringstream log(read_file(out("err.txt")));
    int entries = 0;
    for (std::string l; std::getline(log, l); ++entries) {
        size_t semi = l.find(';');
        ASSERT_EQ(semi, 17u) << l;  // after the time stamp
        EXPECT_EQ(l.substr(semi), ";" + dev + ";" + c.marker + ";" + c.raw + ";") << l;
    }
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(count(p.out, c.trace[0] ? c.trace : "no value written"), c.trace[0] ? 3u : 0u);
    for (const auto& v : kValues) {
        if (v.first == dev + "v.txt") continue;
        EXPECT_EQ(read_file(out(v.first)), v.second) << v.first;
    }
    expect_contained();
}

INSTANTIATE_TEST_SUITE_P(
    Sim, UntrustedReplies,
    ::testing::Values(
        Untrusted{"ds18b20_gone_from_the_bus", "28FF3A017FFF0C10 vanished", "kitchen", "FF FF FF FF FF FF FF FF FF ",
                  "err crc bus", "kitchen: scratchpad CRC-8 C9, byte 8 FF, no value written\n"},
        Untrusted{"ds18s20_gone_from_the_bus", "10A1B2C3D4000008 vanished", "cellar", "FF FF FF FF FF FF FF FF FF ",
                  "err crc bus", "cellar: scratchpad CRC-8 C9, byte 8 FF, no value written\n"},
        Untrusted{"shorted_bus", "28FF3A017FFF0C10 zeros", "kitchen", "00 00 00 00 00 00 00 00 00 ", "err crc bus",
                  "kitchen: scratchpad all zero, no value written\n"},
        Untrusted{"byte_8_not_the_crc8", "10A1B2C3D4000008 badcrc8", "cellar", "2B 00 4B 46 FF FF 0C 10 57 ",
                  "err crc bus", "cellar: scratchpad CRC-8 56, byte 8 57, no value written\n"},
        Untrusted{"forty_z", "28FF3A017FFF0C10 nonhex", "kitchen", std::string(40, 'Z'), "err cnc ser", ""},
        Untrusted{"forty_blanks", "10A1B2C3D4000008 blanks", "cellar", std::string(40, ' '), "err cnc ser", ""}),
    [](const ::testing::TestParamInfo<Untrusted>& i) { return i.param.name; });

// The boards have layouts of their own: byte 8 is not a CRC-8 there.
TEST_F(FaultRun, BoardsAreNotCrcChecked) {
    start(kSampleBus, kSampleConfig, {"1D00000000000001 badcrc8", "28AA00000000000B badcrc8"});
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    expect_values();
    EXPECT_FALSE(file_exists(out("err.txt")));
    EXPECT_EQ(count(sim->log(), "# fault badcrc8\n"), 6u);
    expect_contained();
}

// Every line takes the time it needs at the speed the daemon set (ten bits
// a character): at 1200 baud a poll and its reply take some 400 ms, at 300
// baud 1.6 s and a listing line 730 ms, all longer than the turns the cycle
// waits. One whole cycle: every device listed, polled once from the top and
// its reply taken for its own.
struct SlowLine : FaultRun, ::testing::WithParamInterface<const char*> {};

TEST_P(SlowLine, EveryReplyTakenForItsDevice) {
    start(kSampleBus, kSampleConfig, {}, {"--line-time", "terminal"});
    auto d = run_in_background(GetParam());
    ASSERT_TRUE(wait_list_commands(*sim, 2, 90000, d.get())) << d->why();
    d->stop();
    expect_values();
    EXPECT_FALSE(file_exists(out("err.txt")));
    std::vector<std::string> polls;
    std::istringstream log(sim->log());
    for (std::string l; std::getline(log, l);) {
        bool poll = l.size() > 3 && l.compare(0, 3, "< $") == 0 && l[3] >= '0' && l[3] <= '9';
        if (poll) polls.push_back(l.substr(2));
    }
    EXPECT_EQ(polls, (std::vector<std::string>{"$5", "$4", "$3", "$2", "$1", "$0"}));
    expect_contained();
}

INSTANTIATE_TEST_SUITE_P(Sim, SlowLine, ::testing::Values("-mb1200", "-mb300"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param + 2); });

TEST_F(FaultRun, OneDeviceNeverAnswersTheOthersKeepTheirValues) {
    start(kSampleBus, kSampleConfig, {"28FF3A017FFF0C10 noreply"});
    write_text(out("kitchenv.txt"), "old\n");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read_file(out("kitchenv.txt")), "old\n");
    EXPECT_FALSE(file_exists(out("kitchen.txt")));
    EXPECT_EQ(read_file(out("cellarv.txt")), "21.5\n");
    EXPECT_EQ(read_file(out("waterv.txt")), "456\n");
    expect_contained();
}

TEST_F(FaultRun, DataLineWithoutDataFieldKeepsTheValue) {
    start(kSampleBus, kSampleConfig, {"28FF3A017FFF0C10 nodata"});
    write_text(out("kitchenv.txt"), "old\n");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read_file(out("kitchenv.txt")), "old\n");
    EXPECT_EQ(read_file(out("kitchen.txt")), "\n");  // the raw file shows the empty field
    EXPECT_EQ(read_file(out("cellarv.txt")), "21.5\n");
    expect_contained();
}

// The simulator closes its side of the terminal, as an unplugged USB adapter
// would: the daemon ends instead of polling a dead line.
TEST_F(FaultRun, HangUpEndsWithTheDevicePath) {
    const struct {
        const char* fault;
        const char* last;  // the command the simulator closed on
    } cases[] = {{"list hangup", "$?"}, {"poll hangup", "$5"}, {"28AA00000000000B hangup 1", "$3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        start(kSampleBus, kSampleConfig, {c.fault});
        ProcResult p = run("-em", 30000);
        ASSERT_FALSE(p.timed_out);
        EXPECT_EQ(p.status, 255);
        EXPECT_EQ(p.err, sim->link + ": Input/output error\n");
        std::string log = sim->log();
        EXPECT_NE(log.find("< " + std::string(c.last) + "\n# fault hangup\n"), std::string::npos) << log;
        EXPECT_EQ(received_count(*sim, "$?"), 1);
        expect_contained();
    }
}

TEST_F(FaultRun, ListingOfSeventyDevicesFillsTheTable) {
    start("generate ds18b20 70\n", "# none named\n");
    auto d = run_in_background("-m");
    ASSERT_TRUE(wait_list_commands(*sim, 2, 60000, d.get())) << d->why();
    d->stop();
    std::string trace = d->out();
    EXPECT_EQ(count(trace, "listing line ignored, device table full: 28"), 6u);
    // The first 64 listed, polled from the top down.
    auto rx = [&] {
        std::vector<std::string> v;
        std::istringstream in(sim->log());
        for (std::string l; std::getline(in, l);)
            if (l.rfind("< $", 0) == 0) v.push_back(l.substr(2));
        return v;
    }();
    ASSERT_GE(rx.size(), 4u + 64u);
    EXPECT_EQ(rx[4], "$63");
    EXPECT_EQ(rx[4 + 63], "$0");
    std::vector<std::string> files = list_files(out());
    size_t values = std::count_if(files.begin(), files.end(), [](const std::string& f) {
        return f.size() == 21 && f.compare(16, 5, "v.txt") == 0;
    });
    EXPECT_EQ(values, 64u);
    expect_contained();
}

TEST_F(FaultRun, IdsAndNamesThatWouldLeaveTheOutputDirectory) {
    start(
        "ds18b20 28/../../../../escape 20\n"
        "ds18b20 ../../../../28FF3A017FFF0C10 21\n"
        "ds18s20 .. 22\n"
        "ds18b20 28FF3A017FFF0C10 23\n"
        "ds18b20 2800000000000001 24\n"
        "s0 1 2\n",
        "28FF3A017FFF0C10;../../../../kitchen\n"
        "2800000000000001;..\n"
        "S01;../../../../heating;800\n");
    ProcResult p = run("-emd");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("listing line ignored, ID not usable as a file name: 28/../../../../escape\n"),
              std::string::npos);
    EXPECT_NE(p.out.find("listing line ignored, ID not usable as a file name: ../../../../28FF3A017FFF0C10\n"),
              std::string::npos);
    std::istringstream trace(p.out);
    for (std::string l; std::getline(trace, l);) {
        if (l.rfind("idn[", 0) == 0) {
            EXPECT_EQ(l.find('/'), std::string::npos) << l;
        }
    }
    // The names with "/" are not taken; ".." is a name like any other and
    // stays a file name inside out/.
    EXPECT_TRUE(file_exists(out("28FF3A017FFF0C10.txt")));
    EXPECT_TRUE(file_exists(out("...txt")));
    EXPECT_TRUE(file_exists(out("S01v.txt")));
    expect_contained();
}

// Names whose files would be another's: "err" (the error log), "metero"
// (the raw reply into meter's mailbox, and meter's mailbox into metero's
// raw file), "heatingv" (the raw reply into the pulse input's value file).
// None is taken: those devices write under their IDs, every reading where
// it belongs, and nothing lands in err.txt or a mailbox.
TEST_F(FaultRun, NamesWhoseFilesCollideAreNotTaken) {
    start(kSampleBus,
          "10A1B2C3D4000008;metero\n"
          "28FF3A017FFF0C10;err\n"
          "1D00000000000001;meter;KX-PC\n"
          "28AA00000000000B;heatingv;KX-ENV\n"
          "S01;heating;800\n"
          "S02;water;1000\n");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    for (const char* line : {"idn[0]=metero not taken: metero.txt is also the mailbox of meter; files under "
                             "10A1B2C3D4000008\n",
                             "idn[1]=err not taken: err.txt is the error log; files under 28FF3A017FFF0C10\n",
                             "idn[2]=meter not taken: metero.txt is also the raw file of metero; files under "
                             "1D00000000000001\n",
                             "idn[3]=heatingv not taken: heatingv.txt is also the value file of the pulse input "
                             "heating; files under 28AA00000000000B\n"}) {
        EXPECT_EQ(count(p.out, line), 3u) << line;
    }
    const std::vector<std::pair<std::string, std::string>> values = {
        {"10A1B2C3D4000008v.txt", "21.5\n"},
        {"28FF3A017FFF0C10v.txt", "-10.125\n"},
        {"1D00000000000001v.txt", "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n"},
        {"28AA00000000000Bv.txt", " 25.000;45;50;60;0\nT[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n"},
        {"heatingv.txt", "153\n"},
        {"waterv.txt", "456\n"},
    };
    for (const auto& v : values) EXPECT_EQ(read_file(out(v.first)), v.second) << v.first;
    EXPECT_EQ(list_files(out()),
              (std::vector<std::string>{"10A1B2C3D4000008.txt", "10A1B2C3D4000008v.txt", "1D00000000000001.txt",
                                        "1D00000000000001v.txt", "28AA00000000000B.txt", "28AA00000000000Bv.txt",
                                        "28FF3A017FFF0C10.txt", "28FF3A017FFF0C10v.txt", "S01.txt", "S02.txt",
                                        "heatingv.txt", "waterv.txt"}));
    expect_contained();
}

TEST_F(FaultRun, EepromReplyOfEntryZeroNeverComes) {
    start("ds18b20 28FF3A017FFF0C10 -10.125\nds18s20 10A1B2C3D4000008 21.5\n",
          "28FF3A017FFF0C10;kitchen\n10A1B2C3D4000008;cellar\n", {"28FF3A017FFF0C10 noreply 1"});
    write_text(out("kitcheno.txt"), "0;0A;FF\n");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(count(p.out, "no EEPROM reply from entry 0, cycle restarts\n"), 1u);
    EXPECT_NE(sim->log().find("# eeprom 0 0;0A;FF"), std::string::npos);
    EXPECT_EQ(received_count(*sim, "$?"), 4);
    EXPECT_FALSE(file_exists(out("kitchene.txt")));
    EXPECT_EQ(read_file(out("kitchenv.txt")), "-10.125\n");  // from the later cycles
    EXPECT_EQ(read_file(out("kitcheno.txt")), "0\n");
    expect_contained();
}

// A pulse-counter line without its second count. The simulator always lists
// both inputs, so a scripted adapter on a pseudo-terminal answers instead.
TEST_F(FaultRun, PulseCounterLineWithoutThirdField) {
    write_text(work + "/quillbrix-config.txt", "S01;heating;800\nS02;water;1000\n");
    write_text(out("waterv.txt"), "old\n");
    Pty pty;
    std::atomic<bool> done{false};
    std::thread adapter([&] {
        std::string in;
        while (!done) {
            std::string got = pty.drain(20);
            in += got;
            for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
                std::string cmd = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (cmd == "$?") pty.feed("$S0;123\n", -1);
                if (cmd == "$1" || cmd == "$0") pty.feed(cmd + ";r;no device\n", -1);
            }
        }
    });
    ProcResult p = run_program({QB_DAEMON, pty.path, "out/", "-em"}, work, 60000);
    done = true;
    adapter.join();
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(count(p.out, "water: no count, no value written\n"), 3u);
    EXPECT_EQ(read_file(out("heatingv.txt")), "153\n");
    EXPECT_EQ(read_file(out("waterv.txt")), "old\n");
    expect_contained();
}

TEST_F(FaultRun, ConfigurationReplacedWhileRunning) {
    start(kSampleBus, kSampleConfig);
    auto d = run_in_background("-m");
    ASSERT_TRUE(wait_list_commands(*sim, 2, 30000, d.get())) << d->why();
    EXPECT_TRUE(file_exists(out("kitchenv.txt")));

    // More than 100000 bytes, renamed into place: the kitchen's line and
    // the second input's lie past what is read.
    std::string big = "10A1B2C3D4000008;cellar\nS01;heating;800\n";
    while (big.size() < 100000) big += "# " + std::string(60, '-') + "\n";
    big.resize(100000 - 3);
    big += "\n#\n28FF3A017FFF0C10;kitchen2\nS02;water2;500\n";
    write_text(work + "/next.txt", big);
    ASSERT_EQ(rename((work + "/next.txt").c_str(), (work + "/quillbrix-config.txt").c_str()), 0);
    ASSERT_TRUE(wait_list_commands(*sim, 4, 30000, d.get())) << d->why();
    EXPECT_EQ(read_file(out("28FF3A017FFF0C10v.txt")), "-10.125\n");
    EXPECT_EQ(read_file(out("S02v.txt")), "456\n");
    EXPECT_FALSE(file_exists(out("kitchen2v.txt")));
    EXPECT_FALSE(file_exists(out("water2v.txt")));

    // Emptied in place: every device under its ID, default rates.
    int fd = open((work + "/quillbrix-config.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(wait_list_commands(*sim, 6, 30000, d.get())) << d->why();
    EXPECT_FALSE(d->ended()) << d->why();
    d->stop();
    EXPECT_EQ(read_file(out("10A1B2C3D4000008v.txt")), "21.5\n");
    EXPECT_EQ(read_file(out("S01v.txt")), "123\n");
    EXPECT_FALSE(file_exists(out("1D00000000000001v.txt")));  // no board model: no value
    EXPECT_EQ(d->err(), "");
    expect_contained();
}

TEST_F(FaultRun, MailboxRewrittenWhileTheDaemonReadsIt) {
    start(kSampleBus, kSampleConfig);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const std::string texts[] = {"1\n", "0\n", "r\n", "0;0A;FF\n", "", "1;2B;00\n", std::string(100, 'x'),
                                     std::string("\0\0;\n", 4)};
        const std::string path = out("metero.txt");
        for (unsigned i = 0; !done; ++i) {
            const std::string& t = texts[i % 8];
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) continue;
            // In two pieces, so the daemon may read half a file.
            size_t half = t.size() / 2;
            ssize_t a = write(fd, t.data(), half);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ssize_t b = write(fd, t.data() + half, t.size() - half);
            (void)a;
            (void)b;
            close(fd);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    ProcResult p = run("-em");
    done = true;
    writer.join();
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(received_count(*sim, "$?"), 4);
    EXPECT_EQ(read_file(out("cellarv.txt")), "21.5\n");
    EXPECT_EQ(read_file(out("kitchenv.txt")), "-10.125\n");
    expect_contained();
}

// EEPROM command texts with a control byte among their seven characters, or
// fewer than seven: a line end there would reach the adapter as a command
// of its own. None is taken, their files stay as they are, the adapter gets
// only commands it knows, and the one good EEPROM command goes out.
TEST_F(FaultRun, EepromTextsWithControlBytesAreNotSent) {
    start(kSampleBus, kSampleConfig);
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"cellaro.txt", "1;0A;F\n"},        // the line end as seventh character
        {"kitcheno.txt", "1;\n$;FF\n"},     // a line end and a command after it
        {"climateo.txt", "0;0A;\r3\n"},     // a carriage return
        {"S02o.txt", "1;0A;"},              // five characters
    };
    for (const auto& b : bad) write_text(out(b.first), b.second);
    write_text(out("S01o.txt"), "0;0B;01\n");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    for (const auto& b : bad) EXPECT_EQ(read_file(out(b.first)), b.second) << b.first;
    EXPECT_EQ(read_file(out("S01o.txt")), "0\n");
    std::string log = sim->log();
    EXPECT_EQ(count(log, "# eeprom "), 1u) << log;
    EXPECT_NE(log.find("< $4;0;0B;01\n# eeprom 4 0;0B;01\n"), std::string::npos);
    EXPECT_EQ(log.find("unknown"), std::string::npos) << log;
    EXPECT_EQ(received_count(*sim, "$?"), 4);
    EXPECT_EQ(received_count(*sim, "$5"), 3);  // S02: no suffix
    EXPECT_EQ(received_count(*sim, "$0"), 3);  // cellar: no suffix
    EXPECT_FALSE(file_exists(out("cellare.txt")));
    EXPECT_TRUE(file_exists(out("S01e.txt")));
    expect_values();
    expect_contained();
}

// The output directory taken away or made read-only while the daemon runs:
// the next file it must write ends it with the path and status 255.
TEST_F(FaultRun, OutputDirectoryBecomesUnwritable) {
    const struct {
        const char* name;
        bool needs_non_root;
    } cases[] = {{"removed", false}, {"replaced_by_a_file", false}, {"read_only", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && geteuid() == 0) continue;  // root writes into any directory
        std::string name = c.name;
        std::vector<std::string> allowed;
        start(kSampleBus, kSampleConfig);
        auto d = run_in_background("-m");
        ASSERT_TRUE(wait_list_commands(*sim, 2, 30000, d.get())) << d->why();
        ASSERT_EQ(system(("rm -rf '" + out() + "'").c_str()), 0);
        if (name == "replaced_by_a_file") {
            write_text(out(), "not a directory\n");
            allowed.push_back("out");
        } else if (name == "read_only") {
            mkdir(out().c_str(), 0555);
        }
        ASSERT_TRUE(d->wait_end(20000));
        EXPECT_EQ(d->status, 255);
        // "out/<file>: <reason>"
        std::string e = d->err();
        size_t colon = e.find(": ");
        ASSERT_NE(colon, std::string::npos) << e;
        EXPECT_EQ(e.compare(0, 4, "out/"), 0) << e;
        std::string file = colon > 4 ? e.substr(4, colon - 4) : "";
        EXPECT_TRUE(!file.empty() && file.find_first_of("/\n") == std::string::npos) << e;
        std::string reason = e.substr(colon + 2);
        EXPECT_TRUE(reason == "No such file or directory\n" || reason == "Not a directory\n" ||
                    reason == "Permission denied\n")
            << e;
        expect_contained(allowed);
        sim.reset();
        if (file_exists(out())) {
            chmod(out().c_str(), 0755);
            ASSERT_EQ(system(("rm -rf '" + out() + "'").c_str()), 0);
        }
        mkdir(out().c_str(), 0755);
    }
}

}  // namespace
