// The real daemon binary against the adapter simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "testutil.h"

namespace {

// A working directory with a configuration, an output directory out/ and
// the simulator on dir/tty.
struct Daemon : SimTest {
    // Also the daemon's working directory, so the configuration is found here and relative paths
    // such as out/ begin here.
    TempDir dir;
    std::string outdir() const { return dir.file("out"); }

    // Lays out the files and starts the simulator. It has to come before run(), since the daemon
    // reads its configuration soon after starting and run() needs the simulator's link.
    void start(const std::string& bus, const std::string& config, const std::vector<std::string>& faults = {}) {
        write_text(dir.file("quillbrix-config.txt"), config);
        mkdir(outdir().c_str(), 0755);
        start_sim(dir.path, bus, faults);
    }
    // Runs the daemon until it ends or the time is up, so the output, the files and the
    // simulator's log can be examined afterwards without waiting. An empty word leaves the option
    // argument out altogether.
    ProcResult run(const std::string& word, int timeout_ms = 60000) {
        std::vector<std::string> args = {QB_DAEMON, sim->link, "out/"};
        if (!word.empty()) args.push_back(word);
        return run_program(args, dir.path, timeout_ms);
    }
    // The simulator's log lines with a prefix ("< " received, "> " sent), in order.
    std::vector<std::string> logged(const std::string& prefix) const {
        std::vector<std::string> v;
        // The log is fetched anew at each call, so lists taken before and after a run can differ.
        std::istringstream in(sim->log());
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) v.push_back(l.substr(prefix.size()));
        return v;
    }
    std::vector<std::string> received() const { return logged("< "); }
    std::vector<std::string> sent_lines() const { return logged("> "); }
};

struct WordCase {
    const char* name;
    const char* word;
    const char* banner;
    const char* fnconf;
    // As the daemon prints it: an o for output, the command, a line end. The test cuts the command
    // out with substr(1, 3), which turns "o$L-\n" into "$L-".
    const char* lcmd;
};

struct OptionWords : Daemon, ::testing::WithParamInterface<WordCase> {};

TEST_P(OptionWords, BannerConfigNameAndOpeningExchange) {
    const WordCase& c = GetParam();
    // Both configurations exist in all three cases, so a wrong choice shows in the printed name
    // and not as a failure to open the file.
    write_text(dir.file("quillbrix-config-3.txt"), "# three\n");
    start("", "# plain\n");
    ProcResult p = run(c.word);
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    // The list-mode command goes out twice in a row, and both copies are expected here and in the
    // simulator's log.
    std::string head = std::string(c.banner) + c.fnconf + "o$??\n" + c.lcmd + c.lcmd;
    EXPECT_EQ(p.out.substr(0, head.size()), head) << p.out.substr(0, 300);
    auto rx = received();
    // Guards the four indexed reads that follow.
    ASSERT_GE(rx.size(), 4u);
    EXPECT_EQ(rx[0], "$??");
    EXPECT_EQ(rx[1], std::string(c.lcmd).substr(1, 3));
    EXPECT_EQ(rx[2], std::string(c.lcmd).substr(1, 3));
    EXPECT_EQ(rx[3], "$?");
    // The empty bus lists again and again; the fourth list command is the last.
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "$?"), 4);
    EXPECT_EQ(rx.back(), "$?");
}

INSTANTIATE_TEST_SUITE_P(
    Words, OptionWords,
    ::testing::Values(WordCase{"plain", "-em", "start quillbrix v1.06, baud=38400 \r\n",
                               "fnconf=quillbrix-config.txt, mul=0\n", "o$L-\n"},
                      WordCase{"speed_and_l", "-emlb9600", "start quillbrix v1.06, baud=9600 \r\n",
                               "fnconf=quillbrix-config.txt, mul=0\n", "o$L+\n"},
                      WordCase{"instance", "-em3b115200", "start quillbrix v1.06, baud=115200 \r\n",
                               "fnconf=quillbrix-config-3.txt, mul=3\n", "o$L-\n"}),
    [](const ::testing::TestParamInfo<WordCase>& i) { return i.param.name; });

TEST_F(Daemon, EchoesTheConfigurationAtStartUp) {
    start("", kSampleConfig);
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find(std::string("\nquillbrix-config.txt:\n") + kSampleConfig + "EOF\n\n"), std::string::npos);
    EXPECT_EQ(count(p.out, "EOF\n"), 1u);  // restarts reload it silently
}

TEST_F(Daemon, MissingConfigurationEndsAfterTheOpeningExchange) {
    // The simulator is started directly because start() would also write the configuration that
    // has to be missing here.
    sim = std::make_unique<Sim>(dir.path, "");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find("quillbrix-config.txt: No such file or directory"), std::string::npos) << p.err;
    auto rx = received();
    // No "$?" follows: the configuration is needed before the first listing, but not yet for the
    // opening exchange.
    EXPECT_EQ(rx, (std::vector<std::string>{"$??", "$L-", "$L-"}));
}

TEST_F(Daemon, UsageAndUnopenableDevice) {
    // One argument is too few and gives the usage text on standard output. A device that cannot be
    // opened, tried next, is reported on standard error instead, and not even the start banner is
    // printed. Neither case needs a simulator.
    ProcResult p = run_program({QB_DAEMON, "/dev/ttyUSB0"}, dir.path);
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.out, "missing parameters, please start like: ./quillbrix /dev/ttyUSB0 /tmp/ \n");
    p = run_program({QB_DAEMON, dir.file("no-such-tty"), "out/", "-em"}, dir.path);
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.err, dir.file("no-such-tty") + ": No such file or directory\n");
    EXPECT_EQ(p.out, "");
}

TEST_F(Daemon, ThreeCyclesOverAFullBus) {
    start(kSampleBus, kSampleConfig);
    ProcResult p = run("-em");
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0) << p.err;

    // What the simulator heard: the opening exchange, then per cycle the
    // list command and the polls from the top entry down.
    std::vector<std::string> cycle = {"$?", "$5", "$4", "$3", "$2", "$1", "$0"};
    std::vector<std::string> want = {"$??", "$L-", "$L-"};
    // Three opening commands, three cycles of seven and the closing list command make 25 in all.
    // That last "$?" is the fourth and has no polls after it.
    for (int i = 0; i < 3; ++i) want.insert(want.end(), cycle.begin(), cycle.end());
    want.push_back("$?");
    EXPECT_EQ(received(), want);

    // Every line the simulator sent after the opening exchange is traced.
    for (const auto& line : sent_lines()) {
        if (line.rfind("$?;v;", 0) == 0) continue;  // the answer to the query is dropped unseen
        // A received line is printed with an i in front and " eep=" on the next line; searching
        // for both makes sure that the line was taken in whole.
        EXPECT_NE(p.out.find("i" + line + "\n eep="), std::string::npos) << line;
    }
    EXPECT_NE(p.out.find("idn[3]=climate\n"), std::string::npos);
    EXPECT_NE(p.out.find("KX-PC, rxas=1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n"), std::string::npos);

    // The six polled entries leave their raw replies in <name>.txt. Decoded values go to
    // <name>v.txt, where the pulse inputs appear under their configured names heating and water,
    // although their raw files are called S01 and S02. The list is complete, so an error log or a
    // debug log would make the test fail.
    EXPECT_EQ(list_files(outdir()),
              (std::vector<std::string>{"S01.txt", "S02.txt", "cellar.txt", "cellarv.txt", "climate.txt",
                                        "climatev.txt", "heatingv.txt", "kitchen.txt", "kitchenv.txt", "meter.txt",
                                        "meterv.txt", "waterv.txt"}));
    // Raw bytes 2B 00 are 43 half degrees, which gives 21.5.
    EXPECT_EQ(read_file(outdir() + "/cellarv.txt"), "21.5\n");
    EXPECT_EQ(read_file(outdir() + "/kitchenv.txt"), "-10.125\n");
    EXPECT_EQ(read_file(outdir() + "/meterv.txt"), "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n");
    EXPECT_EQ(read_file(outdir() + "/climatev.txt"),
              " 25.000;45;50;60;0\nT[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n");
    EXPECT_EQ(read_file(outdir() + "/heatingv.txt"), "153\n");
    EXPECT_EQ(read_file(outdir() + "/waterv.txt"), "456\n");
    std::string raw = read_file(outdir() + "/cellar.txt");
    // Nine bytes of three characters and the line end.
    EXPECT_EQ(raw.size(), 28u);
    // Compares the first eight bytes, 8 * 3 = 24 characters, and leaves byte 8 open.
    EXPECT_EQ(raw.substr(0, 24), "2B 00 4B 46 FF FF 0C 10 ");
}

TEST_F(Daemon, WrongCheckByteIsLoggedAndDecodesNothing) {
    start(kSampleBus, kSampleConfig, {"28FF3A017FFF0C10 badcrc"});
    // Old content shows that a reply with a wrong check byte does not touch the value file,
    // neither to change nor to empty it.
    write_text(outdir() + "/kitchenv.txt", "old\n");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(read_file(outdir() + "/kitchenv.txt"), "old\n");
    std::string errlog = read_file(outdir() + "/err.txt");
    // One entry for each of the three cycles, as the fault stays on for the whole run.
    EXPECT_EQ(count(errlog, "\n"), 3u) << errlog;
    // "dd.mm.y hh:mm:ss;kitchen;err cnc ser;<the whole field>;"
    size_t at = errlog.find(";kitchen;err cnc ser;");
    ASSERT_NE(at, std::string::npos) << errlog;
    // " OK;" is four characters long, so the first line end must come right behind the first of
    // them. This shows that the field is logged up to the adapter's OK without a break inside the
    // entry.
    EXPECT_EQ(errlog.find("\n"), errlog.find(" OK;\n") + 4);
    // The fault belongs to one device; the others are decoded as usual.
    EXPECT_EQ(read_file(outdir() + "/cellarv.txt"), "21.5\n");
}

TEST_F(Daemon, DebugModeWritesDebugLogInTheWorkingDirectory) {
    start(kSampleBus, kSampleConfig);
    ProcResult p = run("-emd");
    EXPECT_EQ(p.status, 0);
    std::string dbg = read_file(dir.file("debug.txt"));
    EXPECT_NE(dbg.find(";out/kitchenv.txt;-10.125;\n"), std::string::npos) << dbg.substr(0, 400);
    // A board's value has two lines, so its log entry spans two as well and the closing semicolon
    // stands behind the column header.
    EXPECT_NE(dbg.find(";out/meterv.txt;1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED;\n"), std::string::npos);
    EXPECT_FALSE(file_exists(outdir() + "/debug.txt"));
    EXPECT_NE(p.out.find("crc n="), std::string::npos);
}

TEST_F(Daemon, MailboxOrdersReachTheAdapter) {
    start(kSampleBus, kSampleConfig);
    // Orders are files named <name>o.txt, put in place before the daemon starts so that the first
    // cycle finds them. The 1 for the meter turns into ";11" in its polls, the r for kitchen into
    // a "$res", and the text for climate is sent on as it stands.
    write_text(outdir() + "/metero.txt", "1\n");
    write_text(outdir() + "/kitcheno.txt", "r\n");
    write_text(outdir() + "/climateo.txt", "0;0A;FF\n");
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    auto rx = received();
    // The board is switched at every poll, the EEPROM command goes out once
    // and the reset request in the next restart.
    // (Boards get ;33 and ;22 instead in the daily time-sync minutes.)
    auto n = [&](const char* a, const char* b) {
        return std::count(rx.begin(), rx.end(), a) + std::count(rx.begin(), rx.end(), b);
    };
    EXPECT_EQ(n("$2;11", "$2;33"), 3);
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "$3;0;0A;FF"), 1);
    // One of the three polls of climate carried the EEPROM command, which leaves two ordinary
    // ones.
    EXPECT_EQ(n("$3;00", "$3;22"), 2);
    // Kitchen is a sensor and has no time-sync form, so one spelling is counted. The two are the
    // polls after its reset order was taken.
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "$1;00"), 2);
    auto res = std::find(rx.begin(), rx.end(), "$res");
    ASSERT_NE(res, rx.end());
    EXPECT_EQ(*(res + 1), "$?");
    EXPECT_EQ(*(res - 1), "$0");  // requested in the first cycle, sent by the second restart
    // An order that is meant to happen once is overwritten with 0, which keeps the next cycle from
    // sending it again.
    EXPECT_EQ(read_file(outdir() + "/kitcheno.txt"), "0\n");
    EXPECT_EQ(read_file(outdir() + "/climateo.txt"), "0\n");
    // Confirms from the simulator's side that the command was understood as an EEPROM write for
    // entry 3, and not just received.
    EXPECT_NE(sim->log().find("# eeprom 3 0;0A;FF"), std::string::npos);
    std::string elog = read_file(outdir() + "/climatee.txt");
    EXPECT_EQ(count(elog, "\n"), 1u);
    // "dd.mm.y hh:mm:ss; command ;reply field"
    int d, mo, y, h, mi, se, at = -1;
    // The %n is not counted in the result, so 6 stands for the date and time numbers alone. It is
    // stored just when the command text before it matched too, which is why at starts at -1 and is
    // tested separately.
    ASSERT_EQ(sscanf(elog.c_str(), "%2d.%2d.%d %2d:%2d:%2d; 0;0A;FF ;%n", &d, &mo, &y, &h, &mi, &se, &at), 6) << elog;
    ASSERT_GT(at, 0) << elog;
    // A %2d also accepts a single digit, so the dots are checked at their columns to make sure
    // that day and month have two.
    EXPECT_EQ(elog[2], '.');
    EXPECT_EQ(elog[5], '.');
    std::string field = elog.substr(static_cast<size_t>(at));
    ASSERT_EQ(field.size(), 28u) << elog;  // nine hex pairs, each with its blank, and the line end
    for (size_t k = 0; k < 9; ++k)
        EXPECT_TRUE(isxdigit(field[3 * k]) && isxdigit(field[3 * k + 1]) && field[3 * k + 2] == ' ') << field;
    // The switched board reports its output in the later cycles.
    EXPECT_EQ(read_file(outdir() + "/meterv.txt"), "1000;100;1\ncounter [Wh]; consumption[Wh]; limit/LED\n");
}

}  // namespace
