// The recorder program on its own: configuration errors end it before it
// touches anything, --check-config shows what it would record, --once
// records every value file once, and a second instance is refused.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>

#include "recorder/store.h"
#include "rrdutil.h"
#include "run_fixture.h"

using namespace recorder;

namespace {

// Runs the recorder program as a process of its own and judges it from outside, by exit status,
// standard output and standard error, and the files it leaves. Each test starts from a fresh work
// directory with an empty output directory and the sample daemon configuration, adds value files
// and settings, and calls configure() before it starts the program. Runs that end by themselves go
// through run_program; those that must be watched, signalled or met by a second instance go
// through Running. What reached the RRD files is read back with last_values, after the process
// that wrote them has ended.
struct Program : ::testing::Test, RecorderDir {
    Program() {
        mkdir(outdir.c_str(), 0755);
        write_text(daemon_config, kSampleConfig);
    }
    // Nothing of the recorder's own is there.
    void expect_untouched() {
        // The output directory has to be empty here, so a test that puts value files into it can't
        // end with this check. The configuration files lie beside it in the work directory and
        // don't count.
        EXPECT_FALSE(file_exists(rrd_dir));
        EXPECT_FALSE(file_exists(lock));
        EXPECT_FALSE(file_exists(work.file("www")));
        EXPECT_EQ(list_files(outdir), std::vector<std::string>{});
    }
};

// The texts are fixed at compile time while the work directory's path is not, so a message has
// CONF where the configuration's path belongs and the test puts the path in.
struct BadRun {
    const char* name;
    const char* extra;    // configuration lines after the paths (line 7 on)
    const char* message;  // on standard error after "quillbrix-rrd: "
};

// Program is a ::testing::Test already, so the parameter comes through WithParamInterface.
// TestWithParam would bring in a second Test base and make its members ambiguous.
class BadConfig : public Program, public ::testing::WithParamInterface<BadRun> {};

TEST_P(BadConfig, EndsBeforeAnythingIsTouched) {
    configure(GetParam().extra);
    ProcResult p = run_program(args(), work.path, 10000);
    EXPECT_EQ(p.status, 1) << p.err;
    std::string want = GetParam().message;
    // Just the first CONF is replaced, so a message can name the path once.
    size_t at = want.find("CONF");
    if (at != std::string::npos) want.replace(at, 4, conf_path);
    // The whole of standard error is compared, not searched: one message, and nothing before or
    // after it.
    EXPECT_EQ(p.err, "quillbrix-rrd: " + want + "\n");
    EXPECT_EQ(p.out, "");
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadConfig,
    ::testing::Values(BadRun{"unknown_key", "step = 1\nsteps = 2\n",
                             "CONF:8: unknown key 'steps' (did you mean 'step'?)"},
                      BadRun{"bad_step", "step = 45\n",
                             "CONF:7: step must divide 300 seconds (1, 2, 5, 10, 15, 20, 30, 60, 100, 150 or 300, "
                             "for example), not 45"},
                      BadRun{"mqtt_port", "mqtt_port = 99999\n",
                             "CONF:7: mqtt_port must be a port number from 1 to 65535, not '99999'"},
                      BadRun{"key_given_twice", "daemon_config = /etc/other.txt\n",
                             "CONF:7: 'daemon_config' given again (first on line 3)"}),
    [](const ::testing::TestParamInfo<BadRun>& i) { return i.param.name; });

TEST_F(Program, MissingFilesAndBadOptions) {
    // The daemon's configuration must be readable.
    configure("");
    // The fixture's constructor has written this file, so it is taken away again; the recorder's
    // own configuration stays good and the error is about daemon_config alone.
    unlink(daemon_config.c_str());
    ProcResult p = run_program(args(), work.path, 10000);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quillbrix-rrd: daemon_config: " + daemon_config + ": No such file or directory\n");
    expect_untouched();

    // args() would pass the configuration that exists, so the command line is put together by hand
    // here and in the two runs below.
    p = run_program({QB_RECORDER, "-c", work.file("none.conf")}, work.path, 10000);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "quillbrix-rrd: " + work.file("none.conf") + ": No such file or directory\n");

    // A wrong command line ends with 2 and the usage text, a wrong or missing configuration with
    // 1. The rfind from position 0 asks that the text begins with the usage line, whatever follows
    // it.
    p = run_program({QB_RECORDER, "--twice"}, work.path, 10000);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err.rfind("usage: quillbrix-rrd [-c FILE]", 0), 0u) << p.err;
    // Here -c comes last, without the file name it needs.
    p = run_program({QB_RECORDER, "-c"}, work.path, 10000);
    EXPECT_EQ(p.status, 2);
}

TEST_F(Program, CheckConfigShowsWhatWouldBeRecordedAndWarns) {
    // A name's value file is the name with "v.txt" and its raw file the name with ".txt". So
    // kitchen's value file and kitchenv's raw file are both kitchenv.txt, and neither name is
    // taken. The value file of err would be errv.txt, but its raw file would be err.txt, the error
    // log.
    write_text(daemon_config, std::string(kSampleConfig) +
                                  "28FF3A017FFF0C11;kitchenv\n"
                                  "28FF3A017FFF0C12;err\n"
                                  "1D00000000000002;odd;KX-ZZZ\n");
    // No line of the daemon's configuration has this ID. The value file alone must make it a
    // device, listed after the configured ones. With the sample's six and the three added above
    // that makes ten, of which odd is not recorded: "9 of 10".
    write_text(outdir + "/2800000000000001v.txt", "20.500\n");
    configure("step = 10\n");
    ProcResult p = run_program(args({"--check-config"}), work.path, 10000);
    EXPECT_EQ(p.status, 0) << p.err;
    const std::string o = outdir + "/", r = rrd_dir + "/";
    const std::vector<std::string> lines = {
        "step 10 s, heartbeat 50 s, stale_after 30 s, write_every 1800 s",
        "device cellar (10A1B2C3D4000008): DS18S20, value file " + o + "cellarv.txt, RRD file " + r +
            "10A1B2C3D4000008.rrd",
        "device 28FF3A017FFF0C10: DS18B20, value file " + o + "28FF3A017FFF0C10v.txt, RRD file " + r +
            "28FF3A017FFF0C10.rrd",
        "device meter (1D00000000000001): pulse-counter board, value file " + o + "meterv.txt, RRD file " + r +
            "1D00000000000001.rrd",
        "device climate (28AA00000000000B): multi-sensor board, value file " + o + "climatev.txt, RRD file " + r +
            "28AA00000000000B.rrd",
        "device 28FF3A017FFF0C11: DS18B20, value file " + o + "28FF3A017FFF0C11v.txt, RRD file " + r +
            "28FF3A017FFF0C11.rrd",
        "device 28FF3A017FFF0C12: DS18B20, value file " + o + "28FF3A017FFF0C12v.txt, RRD file " + r +
            "28FF3A017FFF0C12.rrd",
        "device odd (1D00000000000002): kind unknown, not recorded: board model KX-ZZZ is none the daemon decodes",
        "device heating (S01): pulse input (800 impulses per kWh), value file " + o + "heatingv.txt, RRD file " + r +
            "S01.rrd",
        "device water (S02): pulse input (1000 impulses per kWh), value file " + o + "waterv.txt, RRD file " + r +
            "S02.rrd",
        "device 2800000000000001: DS18B20, value file " + o + "2800000000000001v.txt, RRD file " + r +
            "2800000000000001.rrd",
        // The daemon does not take these names: their files go under the IDs.
        "warning: kitchen (28FF3A017FFF0C10) not taken: kitchenv.txt is also the raw file of kitchenv; files under "
        "28FF3A017FFF0C10",
        "warning: kitchenv (28FF3A017FFF0C11) not taken: kitchenv.txt is also the value file of kitchen; files under "
        "28FF3A017FFF0C11",
        "warning: err (28FF3A017FFF0C12) not taken: err.txt is the error log; files under 28FF3A017FFF0C12",
        "9 of 10 devices recorded",
    };
    size_t from = 0;
    // The search goes on from the last line found, which checks the order. After a miss the
    // position stays, so one missing line is reported alone and the lines after it are still
    // looked for.
    for (const std::string& l : lines) {
        size_t at = p.out.find(l + "\n", from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << l << "\nin:\n" << p.out;
        if (at != std::string::npos) from = at;
    }
    // --check-config shows these paths but makes neither the RRD directory nor the lock.
    EXPECT_FALSE(file_exists(rrd_dir));
    EXPECT_FALSE(file_exists(lock));
}

// Lines of out, in this order (others between them).
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
    // An entry need not be a whole line: it matches where its text is followed by a line end, so
    // it may leave out how the line begins. The position moves to the start of a match, not past
    // it, so the same entry given twice would be met by one line.
    size_t from = 0;
    for (const std::string& l : lines) {
        size_t at = out.find(l + "\n", from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << l << "\nin:\n" << out;
        if (at != std::string::npos) from = at;
    }
}

TEST_F(Program, CheckConfigNamesTheFixOfTheUsualMistakes) {
    // A comment after the path, and MQTT keys without a broker: status 0.
    write_text(conf_path, "# test recorder\noutdir = " + outdir + " # the daemon's\ndaemon_config = " + daemon_config +
                              "\nrrd_dir = " + rrd_dir + "\nlock_file = " + lock +
                              "\nmqtt_port = 1884\nmqtt_username = rec\n");
    ProcResult p = run_program(args({"--check-config"}), work.path, 10000);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    expect_in_order(p.out, {"configuration " + conf_path + ": outdir " + outdir + ", daemon_config " + daemon_config +
                                ", rrd_dir " + rrd_dir + ", www_dir /run/quillbrix-rrd/www, lock_file " + lock,
                            "warning: " + conf_path + ": mqtt_port (line 6), mqtt_username (line 7) set, but not "
                                                      "mqtt_host: MQTT is off",
                            "  fix: mqtt_host = the broker's host name or address, for MQTT; or '#' before the mqtt_ "
                            "lines",
                            "6 of 6 devices recorded"});
    EXPECT_EQ(p.out.find("error: "), std::string::npos) << p.out;

    // A mistyped outdir, and a daemon configuration that is not there:
    // status 1, every device line still shown.
    write_text(conf_path, "outdir = " + work.file("outt") + "\ndaemon_config = " + work.file("none.txt") +
                              "\nrrd_dir = " + rrd_dir + "\n");
    p = run_program(args({"--check-config"}), work.path, 10000);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    EXPECT_EQ(p.err, "");
    expect_in_order(p.out, {"error: " + conf_path + ":2: daemon_config " + work.file("none.txt") +
                                ": No such file or directory: the recorder would not start",
                            "  fix: daemon_config = the daemon's quillbrix-config.txt, in the WorkingDirectory of its "
                            "unit (/etc/quillbrix in the package's); quillbrix-rrd --check-setup shows it",
                            "error: " + conf_path + ":1: outdir " + work.file("outt") +
                                " does not exist: the recorder would wait for it and record nothing",
                            "  fix: outdir = the daemon's output directory, the second argument of its ExecStart "
                            "(/run/quillbrix in the package's unit, made as the daemon starts: systemctl start "
                            "quillbrix)",
                            "0 of 0 devices recorded"});
    EXPECT_FALSE(file_exists(rrd_dir));
}

// The daemon's set-up as a user would meet it: a unit of the test's own,
// the test's pty as the device. The verdicts come from mode bits and ids,
// so they are the same whether the tests run as root or not: the current
// user owns everything here and may use it all; "nobody" may use none of it.
struct SetupRun : Program {
    // The terminal exists as long as the fixture does, and its path goes into the unit's drop-in
    // as the daemon's device.
    Pty pty;
    std::string wd = work.file("etc"), unit = work.file("daemon.service");
    SetupRun() {
        // chmod sets this mode whatever the umask is, while the mkdir below is subject to it. The
        // drwxr-xr-x expected for the working directory further down needs a umask that leaves
        // 0755 as it is, such as 022.
        chmod(work.path.c_str(), 0755);
        mkdir(wd.c_str(), 0755);
        write_text(wd + "/quillbrix-config.txt", std::string(kSampleConfig) + "1D00000000000002;odd;KX-EVN\n");
        // The unit names /dev/null as DEVICE and sets no OPTIONS. The drop-in below gives DEVICE
        // anew and adds OPTIONS, so the expected command with the terminal's path and -d comes out
        // only if the drop-in is read too and its setting wins.
        write_text(unit, "[Service]\nUser=" + me() + "\nWorkingDirectory=" + wd +
                             "\nEnvironment=DEVICE=/dev/null\nExecStart=/usr/bin/quillbrix ${DEVICE} " + outdir +
                             "/ $OPTIONS\n");
        mkdir((unit + ".d").c_str(), 0755);
        write_text(unit + ".d/device.conf", "[Service]\nEnvironment=DEVICE=" + pty.path + " OPTIONS=-d\n");
        // configure() writes the path that daemon_config holds at that moment, so it has to be
        // changed first. The recorder then reads the same file as the daemon's unit, not the one
        // Program's constructor wrote.
        daemon_config = wd + "/quillbrix-config.txt";
        configure("");
    }
    static std::string group_name() {
        // On Linux a new directory gets the effective group of the process, unless its parent has
        // the set-group-ID bit. This is the group expected in the message; its number stands in
        // when it has no name.
        struct group* gr = getgrgid(getegid());
        return gr ? gr->gr_name : std::to_string(getegid());
    }
    static std::string me() {
        // getpwuid returns storage that a later call may overwrite, so the name is copied into a
        // string before it is used. The same text goes into the unit's User= and into the expected
        // lines, so the two agree.
        struct passwd* pw = getpwuid(getuid());
        return pw ? pw->pw_name : "";
    }
};

TEST_F(SetupRun, AsTheUnitsUserAndAsOneWithoutAccess) {
    ProcResult p = run_program(args({"--check-setup", "--unit", unit}), work.path, 10000);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    expect_in_order(p.out, {"the daemon's unit: " + unit + ", " + unit + ".d/device.conf",
                            "the daemon's command: /usr/bin/quillbrix " + pty.path + " " + outdir + "/ -d",
                            "working directory " + wd + " and the configuration quillbrix-config.txt there: " + me() +
                                " may write both",
                            "output directory " + outdir + ": " + me() + " may write into it",
                            "warning: line 8, 1D00000000000002: board model KX-EVN is none the daemon decodes: it "
                            "writes no value file for it",
                            "set-up: 0 errors, 1 warning"});
    // Searched for apart from the list above, so it may stand anywhere in the output and its line
    // may go on after these words.
    EXPECT_NE(p.out.find("ok: device " + pty.path + ": a terminal " + me() + " may open read-write"),
              std::string::npos)
        << p.out;

    struct passwd* nobody = getpwnam("nobody");
    // If the tests run as nobody, that user owns all these files and the refusals below can't come
    // about. GTEST_SKIP returns at once, so the runs after it are left out as well.
    if (!nobody || nobody->pw_uid == getuid()) GTEST_SKIP() << "no user nobody other than the test's own";
    // --user takes the place of the unit's User=, so the same files are judged for somebody else
    // without the test changing its own user.
    p = run_program(args({"--check-setup", "--unit", unit, "--user", "nobody", "--check-config"}), work.path, 10000);
    EXPECT_EQ(p.status, 1) << p.out << p.err;
    const std::string conf = wd + "/quillbrix-config.txt";
    // The four errors are the terminal, the working directory, the configuration in it and the
    // output directory, each with a fix of its own in the list. The warning is the undecoded board
    // again, which doesn't depend on the user.
    expect_in_order(p.out, {"6 of 7 devices recorded",  // --check-config first
                            "  fix: a udev rule that gives it GROUP=\"dialout\" and MODE=\"0660\" (99-quillbrix.rules "
                            "in /usr/share/doc/quillbrix/examples), and usermod -aG dialout nobody, then systemctl "
                            "restart quillbrix",
                            "error: working directory " + wd + ": nobody may not write into it (drwxr-xr-x " + me() +
                                ":" + group_name() + "); the single-instance check writes quillbrix-tmp there",
                            "  fix: chown nobody: " + wd,
                            "  fix: chown nobody: " + conf,
                            "  fix: chown nobody: " + outdir,
                            "set-up: 4 errors, 1 warning"});

    // No such unit, and the options that go with --check-setup alone.
    p = run_program(args({"--check-setup", "--unit", work.file("none.service")}), work.path, 10000);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out.rfind("error: " + work.file("none.service") + ": No such file or directory\n", 0), 0u) << p.out;
    p = run_program(args({"--unit", unit}), work.path, 10000);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err.rfind("quillbrix-rrd: --unit and --user go with --check-setup\n", 0), 0u) << p.err;
    // This covers all the runs above: a check of the set-up takes no lock, makes no directories of
    // the recorder's and leaves nothing in the daemon's output directory.
    expect_untouched();
}

TEST_F(Program, OnceRecordsEveryValueFileAndEnds) {
    // One file for each of the six sample devices, with the line of column names where a board's
    // file has one. The degree sign's string is split before the C because C is a hexadecimal
    // digit, and \xB0C would be read as one escape.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"cellarv.txt", "21.5\n"},
        {"kitchenv.txt", "-10.125\n"},
        {"meterv.txt", "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n"},
        {"climatev.txt", " 25.000;45;50;60;1\nT[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n"},
        {"heatingv.txt", "153\n"},
        {"waterv.txt", "456\n"},
    };
    for (const auto& f : files) write_text(outdir + "/" + f.first, f.second);
    configure("step = 1\nheartbeat = 10\n");
    ProcResult p = run_program(args({"--once", "-v"}), work.path, 20000);
    ASSERT_EQ(p.status, 0) << p.err;
    // With -v the readings go to standard output, while the messages about the run itself go to
    // standard error.
    EXPECT_NE(p.out.find("kitchen (28FF3A017FFF0C10): temp -10.125 at "), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("meter (1D00000000000001): wh 1000, cons 100, limit 0 at "), std::string::npos) << p.out;
    EXPECT_NE(p.err.find("recording 6 devices from " + outdir + " into " + rrd_dir), std::string::npos) << p.err;

    using M = std::map<std::string, std::string>;
    // The RRD gives back numbers, not the file's text: "25.000" comes back as "25". The meter and
    // the two pulse inputs have their count under both energy and wh. The parentheses around
    // M{...} keep the commas between its braces from splitting the macro's arguments.
    EXPECT_EQ(last_values(rrd("10A1B2C3D4000008")), (M{{"temp", "21.5"}}));
    EXPECT_EQ(last_values(rrd("28FF3A017FFF0C10")), (M{{"temp", "-10.125"}}));
    EXPECT_EQ(last_values(rrd("1D00000000000001")), (M{{"energy", "1000"}, {"wh", "1000"}, {"cons", "100"}, {"limit", "0"}}));
    EXPECT_EQ(last_values(rrd("28AA00000000000B")),
              (M{{"temp", "25"}, {"rlf", "45"}, {"rli", "50"}, {"rlq", "60"}, {"limit", "1"}}));
    EXPECT_EQ(last_values(rrd("S01")), (M{{"energy", "153"}, {"wh", "153"}}));
    EXPECT_EQ(last_values(rrd("S02")), (M{{"energy", "456"}, {"wh", "456"}}));
    // The lock is released: the next run takes it.
    p = run_program(args({"--once"}), work.path, 20000);
    EXPECT_EQ(p.status, 0) << p.err;
}

// Every signal that stops it in order writes what it kept in memory first:
// nothing taken is lost, also when its terminal goes away.
struct StopSignal {
    const char* name;
    int sig;
    const char* text;  // strsignal's
};

class StopSignals : public Program, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StopSignals, WriteWhatWasKeptAndEndWithStatus0) {
    write_text(outdir + "/kitchenv.txt", "-10.125\n");
    write_text(outdir + "/meterv.txt", "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n");
    // No step comes before the signal: a device without history is written
    // at the first step.
    configure("step = 60\nwrite_every = 3600\n");
    Running rec(args({"-v"}), work.path, logs.path);
    const pid_t pid = rec.pid;
    // The signal may be sent only once both lines are out. Sent earlier, it could end the recorder
    // before it had a reading to keep, and the test would say nothing about what is written at the
    // end.
    auto both_taken = [&] {
        const std::string o = rec.out();
        return o.find("kitchen (28FF3A017FFF0C10): temp -10.125 at ") != std::string::npos &&
               o.find("meter (1D00000000000001): wh 1000, cons 100, limit 0 at ") != std::string::npos;
    };
    // Stopping the wait when the recorder ends makes a failed start show at once, with its output,
    // and not after ten seconds.
    ASSERT_TRUE(wait_for([&] { return both_taken() || rec.ended(); }, 10000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    // Both readings are only in memory so far.
    EXPECT_EQ(list_files(rrd_dir), std::vector<std::string>{});

    kill(pid, GetParam().sig);
    // The status, the messages and the RRD files are final only when the process has ended, so
    // this comes before all the checks below.
    ASSERT_TRUE(rec.wait_end(10000)) << rec.why();
    EXPECT_EQ(rec.status, 0) << rec.why();
    EXPECT_NE(rec.err().find(std::string("ending on ") + GetParam().text + "\n"), std::string::npos) << rec.why();
    // A reading is counted per device, not per value: the kitchen's one and the meter's one make
    // 2, although the meter's holds several values.
    EXPECT_NE(rec.err().find("wrote 2 kept readings\n"), std::string::npos) << rec.why();
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(last_values(rrd("28FF3A017FFF0C10")), (M{{"temp", "-10.125"}}));
    EXPECT_EQ(last_values(rrd("1D00000000000001")),
              (M{{"energy", "1000"}, {"wh", "1000"}, {"cons", "100"}, {"limit", "0"}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         ::testing::Values(StopSignal{"SIGTERM", SIGTERM, "Terminated"},
                                           StopSignal{"SIGINT", SIGINT, "Interrupt"},
                                           StopSignal{"SIGHUP", SIGHUP, "Hangup"}),
                         [](const ::testing::TestParamInfo<StopSignal>& i) { return i.param.name; });

// The page is there from the start, with the graphs of the history there
// is, and follows every step (the values, their age, staleness) although
// nothing is written to the RRD files until write_every is up.
TEST_F(Program, PagesAtTheStartAndEveryStep) {
    write_text(outdir + "/kitchenv.txt", "-10.125\n");
    configure("step = 1\nheartbeat = 10\nstale_after = 3\nwrite_every = 3600\n");
    // This run gives the sensor its history. Without it the recorder started below would write the
    // device at its first step, and the check that nothing is written until write_every is up
    // could not hold.
    ProcResult once = run_program(args({"--once"}), work.path, 20000);
    ASSERT_EQ(once.status, 0) << once.err;
    // The pages of the --once run are removed, so what is found there later was made by the
    // recorder started below.
    ASSERT_EQ(system(("rm -rf '" + work.file("www") + "'").c_str()), 0);
    const std::string rrd_file = rrd("28FF3A017FFF0C10");
    const std::string stored = info(rrd_file)["last_update"];
    // If both were missing, the comparison further down would hold between two empty texts, so
    // there must be a time here.
    ASSERT_NE(stored, "");

    // This differs from the -10.125 in the RRD file, so seeing -9.5 on the page shows that it
    // comes from the reading in memory.
    write_text(outdir + "/kitchenv.txt", "-9.500\n");
    Running rec(args(), work.path, logs.path);
    const std::string index = work.file("www/index.html");
    // The page is read anew on each call. As long as the device or the end of its row is not there
    // the result is empty, so shows() is false and the waits below go on. The search back to "<tr"
    // takes in the row's class, which tells ok from stale.
    auto row = [&] {
        const std::string page = read_file(index);
        size_t at = page.find("data-id=\"28FF3A017FFF0C10\"");
        if (at == std::string::npos) return std::string();
        size_t from = page.rfind("<tr", at), to = page.find("</tr>", at);
        return to == std::string::npos ? std::string() : page.substr(from, to - from);
    };
    auto shows = [&](const std::string& what) { return row().find(what) != std::string::npos; };
    ASSERT_TRUE(wait_for([&] { return shows("-9.5\u202F°C") || rec.ended(); }, 10000)) << row() << rec.why();
    EXPECT_TRUE(shows("<tr class=\"ok\"")) << row();
    EXPECT_TRUE(file_exists(work.file("www/28FF3A017FFF0C10-temp-day.svg")));
    EXPECT_NE(read_file(index).find("<img src=\"28FF3A017FFF0C10-temp-day.svg?t="), std::string::npos);

    // A new reading, on the page within a step or two.
    write_text(outdir + "/kitchenv.txt", "-8.000\n");
    // The page gives temperatures with one decimal, so -8.000 shows as -8.0, while the RRD value
    // at the end of the test reads -8.
    ASSERT_TRUE(wait_for([&] { return shows("-8.0\u202F°C"); }, 5000)) << row() << rec.why();
    // No reading after it: stale after stale_after, marked within a step.
    ASSERT_TRUE(wait_for([&] { return shows("<tr class=\"stale\""); }, 3000 + 5000)) << row() << rec.why();
    EXPECT_TRUE(shows("<td class=\"status\">stale</td>")) << row();
    EXPECT_TRUE(shows("-8.0\u202F°C")) << "the last value stays, as it was";
    EXPECT_EQ(info(rrd_file)["last_update"], stored) << "the pages wrote nothing into the RRD file";

    kill(rec.pid, SIGTERM);
    ASSERT_TRUE(rec.wait_end(10000)) << rec.why();
    EXPECT_EQ(rec.status, 0) << rec.why();
    // The stop wrote the kept readings, so the last value is now the newest one and no longer the
    // -10.125 of the first run.
    EXPECT_EQ(last_values(rrd_file)["temp"], "-8");
}

TEST_F(Program, SecondInstanceRefused) {
    configure("step = 1\n");
    Running first(args(), work.path, logs.path);
    // The second instance must not start before the first holds the lock, or it could get it
    // itself. The message about recording is the sign that the first has come that far.
    ASSERT_TRUE(wait_for([&] { return first.err().find("recording") != std::string::npos; }, 10000)) << first.why();
    EXPECT_EQ(read_file(lock), std::to_string(first.pid) + "\n");

    ProcResult second = run_program(args(), work.path, 10000);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "quillbrix-rrd: another quillbrix-rrd runs already (it holds " + lock + ")\n");
    // --once takes the same lock, so a single pass beside a running recorder is refused too.
    second = run_program(args({"--once"}), work.path, 10000);
    EXPECT_EQ(second.status, 1);

    // The refused runs must leave the first one alone: it still runs, and below it still ends in
    // order.
    EXPECT_FALSE(first.ended()) << first.why();
    // Ctrl-C ends it as orderly as SIGTERM.
    kill(first.pid, SIGINT);
    ASSERT_TRUE(first.wait_end(10000));
    EXPECT_EQ(first.status, 0) << first.why();
    EXPECT_NE(first.err().find("ending on Interrupt"), std::string::npos) << first.why();
}

}  // namespace
