/*
 * Checks what happens before the first turn of the cycle: reading the option word, looking for a
 * second running instance, loading the configuration and opening the serial line. The parsing
 * functions are called on a fresh Run. Tests that touch files work in a temporary current
 * directory, because the names involved are relative, and FakeSys stands in for shell, console and
 * pauses. Paths that end the process run in a child, either through EXPECT_EXIT or by starting the
 * real program, and are judged by exit status 255 and the message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <climits>
#include <functional>
#include <cstring>

#include "control/startup.h"
#include "base/sys.h"
#include "link/serial.h"
#include "testutil.h"

namespace {

// A null word stands for a command line without options. The numbers are the fields of Run
// expected after parsing.
struct OptionCase {
    const char* word;
    int dbg, lmode, runz, baud;
};

// The word is searched for each letter rather than read from left to right: "-debug" sets dbg by
// its d and runz by its e. The speeds are tested in rising order and the last match stays, so
// "-b9600b300" gives 9600. Without a "-" in first place the defaults remain.
TEST(Options, EachLetterIsTestedOnTheWholeWord) {
    const OptionCase cases[] = {
        {nullptr, 0, 0, 0, 38400},
        {"-", 0, 0, 0, 38400},
        {"x", 0, 0, 0, 38400},
        {"d", 0, 0, 0, 38400},        // no leading "-": nothing at all
        {"del", 0, 0, 0, 38400},
        {"xd-", 0, 0, 0, 38400},      // a "-" further on is no guard
        {"el-b9600", 0, 0, 0, 38400},
        {"-b115200", 0, 0, 0, 115200},
        {"-b300b1200", 0, 0, 0, 1200},
        {"-b1200b300", 0, 0, 0, 1200},  // the later test wins, not the later word
        {"-b9600b300", 0, 0, 0, 9600},
        {"-b115200b9600", 0, 0, 0, 115200},
        {"-b9600b1200", 0, 0, 0, 9600},
        {"-b300b115200b1200", 0, 0, 0, 115200},
        {"-debug", 1, 0, 1, 38400},   // d and e inside another word
        {"-del", 1, 1, 1, 38400},
        {"-db9600", 1, 0, 0, 9600},
        {"-l", 0, 1, 0, 38400},
        {"-em", 0, 0, 1, 38400},
        {"-b38400", 0, 0, 0, 38400},
    };
    for (const auto& c : cases) {
        auto r = make_run();
        parse_options(*r, c.word);
        const char* w = c.word ? c.word : "(none)";
        EXPECT_EQ(r->dbg, c.dbg) << w;
        EXPECT_EQ(r->lmode, c.lmode) << w;
        EXPECT_EQ(r->runz, c.runz) << w;
        EXPECT_EQ(r->baud, c.baud) << w;
    }
}

// mul is the number as parsed, fnconf the file name made from it, and check_runs whether the
// search for a second instance takes place.
struct InstanceCase {
    const char* word;
    int mul;
    const char* fnconf;
    bool check_runs;
};

// Numbers from 1 to 64 get a configuration file of their own: "-m64" leads to
// quillbrix-config-64.txt. 65 is still stored in mul but keeps the plain file name, and a number
// too large for an int stops at INT_MAX. The check runs without a word, or with one that starts
// with "-" and holds no m. The file name is built from the number, not the text, so "007" becomes
// 7.
TEST(Options, InstanceNumberAndCheck) {
    const InstanceCase cases[] = {
        {nullptr, 0, "quillbrix-config.txt", true},
        {"-", 0, "quillbrix-config.txt", true},
        {"-d", 0, "quillbrix-config.txt", true},
        {"x", 0, "quillbrix-config.txt", false},
        {"d", 0, "quillbrix-config.txt", false},
        {"m3", 0, "quillbrix-config.txt", false},  // skipped, but no option taken
        {"m3-", 0, "quillbrix-config.txt", false},
        {"xm7-d", 0, "quillbrix-config.txt", false},
        {"-m3", 3, "quillbrix-config-3.txt", false},
        {"-m64", 64, "quillbrix-config-64.txt", false},
        {"-m0", 0, "quillbrix-config.txt", false},
        {"-m65", 65, "quillbrix-config.txt", false},
        {"-mx", 0, "quillbrix-config.txt", false},
        {"-m", 0, "quillbrix-config.txt", false},
        {"-m12e", 12, "quillbrix-config-12.txt", false},
        {"-m007", 7, "quillbrix-config-7.txt", false},
        {"-dm5m7", 5, "quillbrix-config-5.txt", false},  // the first m counts
        {"-m99999999999", INT_MAX, "quillbrix-config.txt", false},
    };
    for (const auto& c : cases) {
        auto r = make_run();
        parse_instance(*r, c.word);
        const char* w = c.word ? c.word : "(none)";
        EXPECT_EQ(r->mul, c.mul) << w;
        EXPECT_STREQ(r->fnconf, c.fnconf) << w;
        EXPECT_EQ(instance_check_runs(c.word), c.check_runs) << w;
    }
}

// The program's name is counted as plain text, wherever it stands in a line. An entry of the
// helper program discards the count so far: with ours, helper, ours, ours the first is dropped,
// two remain and the verdict is kMultiple.
TEST(InstanceCheck, ListingAnalysis) {
    const struct {
        const char* listing;
        InstanceVerdict verdict;
    } cases[] = {
        {"", kNoEntry},
        {"  PID TTY TIME CMD\n    1 ?  00:00:01 init\n  212 ?  00:00:00 bash\n", kNoEntry},
        {"    1 ?  00:00:01 init\n  300 pts/0 00:00:00 quillbrix\n", kSingle},
        {"  300 pts/0 00:00:00 quillbrix\n  301 pts/1 00:00:00 quillbrix\n", kMultiple},
        // The helper program's entry is not counted ...
        {"  300 ?  00:00:00 quillbrix-rrd\n  301 ?  00:00:00 quillbrix\n", kSingle},
        // ... and an entry of ours before it is dropped with it.
        {"  300 ?  00:00:00 quillbrix\n  301 ?  00:00:00 quillbrix-rrd\n", kNoEntry},
        {"  1 ? quillbrix\n  2 ? quillbrix-rrd\n  3 ? quillbrix\n  4 ? quillbrix\n", kMultiple},
        {"quillbrixquillbrix", kMultiple},
    };
    for (const auto& c : cases) EXPECT_EQ(instance_verdict(c.listing), c.verdict) << c.listing;
}

// Runs the test body in a fresh working directory.
struct InTempDir : ::testing::Test {
    TempDir dir;
    char old[4096];
    // Remembers the old directory first, as TearDown() needs it to leave the temporary one before
    // that is destroyed.
    void SetUp() override {
        ASSERT_TRUE(getcwd(old, sizeof old));
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old), 0); }
};

using InstanceCheckRun = InTempDir;

TEST_F(InstanceCheckRun, RunsTheShellCommandsAndPrintsTheVerdict) {
    // A listing without the program prints no verdict line and lets the start go on, just as a
    // single entry does. Only the third case reaches the kill commands.
    const struct {
        const char* listing;
        const char* verdict;
        bool kills;
    } cases[] = {
        {"1 ? init\n", "", false},
        {"1 ? quillbrix\n", "quillbrix runs not multiple and will be continued\r\n", false},
        {"1 ? quillbrix\n2 ? quillbrix\n", "quillbrix runs multiple and will be killed, please start it again\r\n", true},
    };
    for (const auto& c : cases) {
        FakeSys fs;
        // The faked "ps" leaves its listing where the real one would.
        fs.ps_listing = c.listing;
        auto r = make_run();
        instance_check(*r);
        EXPECT_EQ(fs.take(), std::string("check multiple running\r\n") + c.verdict);
        // The order counts: the listing is written, then removed, and the kill commands come last.
        // Were they issued first, a real run could end itself and leave quillbrix-tmp behind.
        std::vector<std::string> want = {"ps -A > quillbrix-tmp", "rm quillbrix-tmp"};
        if (c.kills) {
            want.push_back("killall quillbrix");
            want.push_back("killall quillbrix-pi");
        }
        EXPECT_EQ(fs.shell, want);
    }
}

// The shell's ">" follows a symlink: a link planted at quillbrix-tmp would
// have the listing truncate and overwrite its target.
TEST_F(InstanceCheckRun, WhateverStandsAtTheListingNameGoesFirst) {
    // The target of the planted link. Its text has to be the same after each case.
    write_text(dir.file("victim"), "keep me\n");
    const struct {
        const char* what;
        // Puts something at quillbrix-tmp and returns 0 on success. A std::function, because two
        // of the lambdas capture the fixture and so cannot be plain function pointers.
        std::function<int()> plant;
    } cases[] = {
        {"symlink", [&] { return symlink(dir.file("victim").c_str(), "quillbrix-tmp"); }},
        {"dangling symlink", [&] { return symlink(dir.file("nowhere").c_str(), "quillbrix-tmp"); }},
        {"FIFO", [] { return mkfifo("quillbrix-tmp", 0644); }},
        {"stale listing", [] {
             write_text("quillbrix-tmp", "1 ? quillbrix\n2 ? quillbrix\n");
             return 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.plant(), 0);
        FakeSys fs;
        // One entry, whereas the stale listing holds two. Had the old text been read, the verdict
        // would be "multiple", so the output tells which listing was used.
        fs.ps_listing = "1 ? quillbrix\n";
        auto r = make_run();
        instance_check(*r);
        // The faked "ps" notes whether something stood at the name when it ran. It must find
        // nothing, so the removal has to come before the shell command.
        EXPECT_FALSE(fs.ps_found_a_file);
        EXPECT_EQ(fs.take(), "check multiple running\r\nquillbrix runs not multiple and will be continued\r\n");
        EXPECT_EQ(read_file(dir.file("victim")), "keep me\n");
        // Opening a dangling link for writing would create its target, so this file must still be
        // absent.
        EXPECT_FALSE(file_exists(dir.file("nowhere")));
        unlink("quillbrix-tmp");  // the faked "rm" removes nothing
    }
}

// Something other than a plain file at the name after the listing command
// (a FIFO would block the read for ever) counts as a missing listing.
TEST_F(InstanceCheckRun, ListingThatIsNoPlainFileEndsTheProgram) {
    // EXPECT_EXIT matches its pattern against stderr. Console output is therefore sent to
    // descriptor 1, so that the "^" can demand the error message as the very first text. The shell
    // hook succeeds but leaves a FIFO instead of a listing.
    EXPECT_EXIT(
        {
            FakeSys fs;
            sys.out = [](const char* d, size_t n) { (void)!write(1, d, n); };
            sys.shell = [](const char* cmd) { return strcmp(cmd, "ps -A > quillbrix-tmp") == 0 ? mkfifo("quillbrix-tmp", 0644) : 0; };
            auto r = make_run();
            instance_check(*r);
        },
        ::testing::ExitedWithCode(255), "^quillbrix-tmp: not a regular file\n");
}

TEST_F(InstanceCheckRun, MissingListingEndsTheProgram) {
    // No listing is given to the faked "ps", so no file appears and opening it fails. The child
    // inherits the temporary directory, where no quillbrix-tmp is lying about from elsewhere.
    EXPECT_EXIT(
        {
            FakeSys fs;
            sys.out = [](const char* d, size_t n) { (void)!write(1, d, n); };
            auto r = make_run();
            instance_check(*r);
        },
        ::testing::ExitedWithCode(255), "quillbrix-tmp: No such file or directory");
}

using LoadConfig = InTempDir;

TEST_F(LoadConfig, KeepsTheFirst100000Bytes) {
    std::string text(100000, 'a');
    // These bytes lie beyond the limit and must be dropped without an error.
    text += "tail that does not fit";
    write_text("quillbrix-config.txt", text);
    auto r = make_run();
    // Fills the buffer with something other than zero, so that the end of the text is found only
    // if load_config() writes the terminator itself.
    memset(r->conf, 'x', sizeof r->conf);
    load_config(*r);
    EXPECT_EQ(std::string(r->conf), std::string(100000, 'a'));
    EXPECT_EQ(r->conf[kConfLen], 0);
}

// The buffer is reused at each load. After 5000 bytes come 16 and then none, and each shorter text
// must end where its file ends instead of running on into the older one.
TEST_F(LoadConfig, ShorterAndEmptyFilesLeaveNothingOfTheOldText) {
    auto r = make_run();
    write_text("quillbrix-config.txt", std::string(5000, 'a'));
    load_config(*r);
    write_text("quillbrix-config.txt", "S01;heating;800\n");
    load_config(*r);
    EXPECT_STREQ(r->conf, "S01;heating;800\n");
    write_text("quillbrix-config.txt", "");
    load_config(*r);
    EXPECT_STREQ(r->conf, "");
}

TEST_F(LoadConfig, NumberedFileName) {
    auto r = make_run();
    // Sets fnconf, from which load_config() takes the name, so it has to come first.
    parse_instance(*r, "-m7");
    write_text("quillbrix-config-7.txt", "seven\n");
    load_config(*r);
    EXPECT_STREQ(r->conf, "seven\n");
}

// Both ways of failing end the process: the name does not exist, or it belongs to a directory. The
// message starts with the configured name in either case.
TEST_F(LoadConfig, UnusableFileEndsTheProgram) {
    auto r = make_run();
    EXPECT_EXIT(load_config(*r), ::testing::ExitedWithCode(255), "quillbrix-config.txt: No such file or directory");
    ASSERT_EQ(mkdir("quillbrix-config.txt", 0755), 0);
    EXPECT_EXIT(load_config(*r), ::testing::ExitedWithCode(255), "quillbrix-config.txt: Is a directory");
}

// A symlink is followed, to a regular file only: a FIFO, opened for reading
// and writing, is its own writer and its read would never end.
TEST_F(LoadConfig, OnlyARegularFileIsRead) {
    write_text("real.txt", "28FF3A017FFF0C10;kitchen\n");
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    auto r = make_run();
    const struct {
        const char* what;
        // The links point within the temporary directory, apart from the device, which opens
        // without trouble and is turned down for its type alone.
        const char* target;  // of the symlink, or null: the FIFO itself at the name
        bool reads;
    } cases[] = {
        {"symlink to a regular file", "real.txt", true},
        {"FIFO", nullptr, false},
        {"symlink to a FIFO", "fifo", false},
        {"symlink to a device", "/dev/null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the name left by the previous case, since symlink() and mkfifo() fail on an
        // existing one. In the first round there is nothing to remove.
        unlink("quillbrix-config.txt");
        if (c.target) {
            ASSERT_EQ(symlink(c.target, "quillbrix-config.txt"), 0);
        } else {
            ASSERT_EQ(mkfifo("quillbrix-config.txt", 0644), 0);
        }
        if (c.reads) {
            load_config(*r);
            EXPECT_STREQ(r->conf, "28FF3A017FFF0C10;kitchen\n");
        } else {
            // The pattern is anchored at both ends: this is the only message, and it gives the
            // configured name even when the link's target is at fault.
            EXPECT_EXIT(load_config(*r), ::testing::ExitedWithCode(255), "^quillbrix-config.txt: not a regular file\n$");
        }
    }
}

// Reading would be possible with mode 0444. The load still fails, because the file is opened for
// writing as well.
TEST_F(LoadConfig, ReadOnlyFileEndsTheProgram) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    write_text("quillbrix-config.txt", "x\n");
    ASSERT_EQ(chmod("quillbrix-config.txt", 0444), 0);
    auto r = make_run();
    EXPECT_EXIT(load_config(*r), ::testing::ExitedWithCode(255), "quillbrix-config.txt: Permission denied");
}

// Start-up as a whole, over a real pseudo-terminal, with the shell faked.
struct Startup : InTempDir {
    Pty pty;
    // Builds an argv as main() would get it, with the closing null that argc leaves out. The
    // pointers lead into args, which is held by value and lives until startup() has returned. The
    // result is the console text of the whole start.
    std::string run(std::vector<std::string> args, ::Run& r, FakeSys& fs) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        startup(r, static_cast<int>(args.size()), argv.data());
        return fs.take();
    }
};

// The exact text fixes the order: banner, configuration name, instance check, exchange with the
// adapter, configuration. An "o" in front marks a line sent to the device, and the same three
// commands must arrive at the pseudo-terminal without it.
TEST_F(Startup, ConsoleShowsEveryStepInOrder) {
    write_text("quillbrix-config.txt", "28FF3A017FFF0C10;kitchen\n");
    FakeSys fs;
    fs.ps_listing = "1 ? quillbrix\n";
    auto r = make_run();
    std::string out = run({"quillbrix", pty.path, "/tmp"}, *r, fs);
    EXPECT_EQ(out,
              "start quillbrix v1.06, baud=38400 \r\n"
              "fnconf=quillbrix-config.txt, mul=0\n"
              "check multiple running\r\n"
              "quillbrix runs not multiple and will be continued\r\n"
              "o$??\n"
              "o$L-\n"
              "o$L-\n"
              "\nquillbrix-config.txt:\n28FF3A017FFF0C10;kitchen\nEOF\n\n");
    EXPECT_EQ(pty.drain(), "$??\n$L-\n$L-\n");
    // One second for each of the three commands sent, recorded by FakeSys instead of being slept.
    EXPECT_EQ(fs.pauses, (std::vector<unsigned long>{1000000, 1000000, 1000000}));
    EXPECT_STREQ(r->outdir, "/tmp/");
    // The Run is left ready for the cycle, whose first turn then carries out the restart.
    EXPECT_EQ(r->state, kRestart);
    EXPECT_EQ(r->eep, kEepNone);
    EXPECT_GE(r->fd, 0);
}

// One word carries three options: l turns "$L-" into "$L+", m2 selects the numbered file, and
// b9600 sets the speed shown in the banner. Only that numbered file exists here, so opening the
// plain name would end the test.
TEST_F(Startup, OptionWordChangesBannerExchangeAndConfigName) {
    write_text("quillbrix-config-2.txt", "two\n");
    FakeSys fs;
    auto r = make_run();
    std::string out = run({"quillbrix", pty.path, "out", "-lm2b9600"}, *r, fs);
    EXPECT_EQ(out,
              "start quillbrix v1.06, baud=9600 \r\n"
              "fnconf=quillbrix-config-2.txt, mul=2\n"
              "o$??\no$L+\no$L+\n"
              "\nquillbrix-config-2.txt:\ntwo\nEOF\n\n");
    EXPECT_TRUE(fs.shell.empty());  // the check is skipped with an instance number
    EXPECT_STREQ(r->outdir, "out/");
}

// A slash is added only where the argument does not end in one. The empty argument becomes "/",
// the root directory, not the current one.
TEST(StartupArgs, OutputDirectoryGetsItsSlash) {
    const struct {
        const char* arg;
        const char* outdir;
    } cases[] = {{"/tmp", "/tmp/"}, {"/tmp/", "/tmp/"}, {"", "/"}, {"a/b", "a/b/"}};
    for (const auto& c : cases) {
        TempDir d;
        Pty pty;
        // An empty configuration is enough, but the file must exist or startup() would end the
        // process.
        write_text(d.file("quillbrix-config.txt"), "");
        char old[4096];
        ASSERT_TRUE(getcwd(old, sizeof old));
        ASSERT_EQ(chdir(d.path.c_str()), 0);
        FakeSys fs;
        auto r = make_run();
        // argv needs writable characters, so the path is copied into a string that outlives the
        // call.
        std::string dev = pty.path;
        // The "-m" without a number skips the instance check and keeps the plain configuration
        // name, so no faked listing is needed.
        char* argv[] = {const_cast<char*>("quillbrix"), dev.data(), const_cast<char*>(c.arg),
                        const_cast<char*>("-m"), nullptr};
        startup(*r, 4, argv);
        EXPECT_STREQ(r->outdir, c.outdir) << c.arg;
        ASSERT_EQ(chdir(old), 0);
    }
}

// The real binary, since these paths end the process.
TEST(StartupArgs, FailuresEndWithStatus255) {
    // The two lengths stand on either side of the limit, counting the slash that is added. The
    // shorter one gets past the length test and fails only at the missing device, which shows that
    // the longest permitted name is accepted.
    std::string long_dir(kOutdirMax, 'd');  // with the "/" one too many
    std::string fitting_dir(kOutdirMax - 1, 'd');
    const struct {
        std::vector<std::string> args;
        // The search covers both streams joined together, so a case does not fix which of them
        // carries its message.
        const char* out;  // expected on stdout or stderr
    } cases[] = {
        {{"quillbrix"}, "missing parameters, please start like: ./quillbrix /dev/ttyUSB0 /tmp/ \n"},
        {{"quillbrix", "/dev/ttyUSB0"}, "missing parameters, please start like: ./quillbrix /dev/ttyUSB0 /tmp/ \n"},
        {{"quillbrix", "/nonexistent/tty", "/tmp/"}, "/nonexistent/tty: No such file or directory"},
        {{"quillbrix", "/nonexistent/tty", fitting_dir}, "/nonexistent/tty: No such file or directory"},
        {{"quillbrix", "/dev/null", long_dir}, "output directory too long"},
        {{"quillbrix", std::string(254, 'x'), "/tmp/"}, "device path too long"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The first word in the table only holds the place. The path of the built program is put
        // there before the start.
        args[0] = QB_DAEMON;
        ProcResult p = run_program(args, "/tmp");
        EXPECT_EQ(p.status, 255);
        EXPECT_NE((p.out + p.err).find(c.out), std::string::npos) << p.out << p.err;
    }
}

}  // namespace
