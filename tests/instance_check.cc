// The single-instance check for real: "ps -A" sees two processes called
// quillbrix and "killall quillbrix" ends both. Runs alone (RUN_SERIAL), since
// it kills every daemon on the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testutil.h"

namespace {

// Daemons of other test runs on the same machine would count as instances.
std::string other_daemons() {
    ProcResult p = run_program({"/usr/bin/pgrep", "-a", "-x", "quillbrix"}, "/", 5000);
    return p.out;
}

TEST(InstanceCheck, SecondInstanceEndsBoth) {
    ASSERT_EQ(other_daemons(), "") << "other daemons run on this machine; this test needs it to itself";
    TempDir dir;
    write_text(dir.file("quillbrix-config.txt"), "");
    mkdir(dir.file("out").c_str(), 0755);
    // Two adapters: a second daemon on the first one's line would be refused
    // at the serial open, before the check, since the line is taken
    // exclusively.
    TempDir other;
    Sim sim(dir.path, ""), sim2(other.path, "");
    // The first instance skips the check (letter m) and runs for ever.
    pid_t first = start_child({QB_DAEMON, sim.link, "out/", "-m"}, dir.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ProcResult second = run_program({QB_DAEMON, sim2.link, "out/"}, dir.path, 20000);
    EXPECT_FALSE(second.timed_out);
    EXPECT_NE(second.out.find("check multiple running\r\n"
                              "quillbrix runs multiple and will be killed, please start it again\r\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.status, -1);  // ended by the signal of killall
    EXPECT_FALSE(file_exists(dir.file("quillbrix-tmp")));

    int st = 0;
    pid_t w = 0;
    for (int i = 0; i < 100 && w == 0; ++i) {
        w = waitpid(first, &st, WNOHANG);
        if (w == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (w == 0) {
        kill(first, SIGKILL);
        waitpid(first, &st, 0);
    }
    EXPECT_EQ(w, first) << "the first instance survived";
    EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(InstanceCheck, SingleInstanceContinues) {
    ASSERT_EQ(other_daemons(), "") << "other daemons run on this machine; this test needs it to itself";
    TempDir dir;
    write_text(dir.file("quillbrix-config.txt"), "");
    mkdir(dir.file("out").c_str(), 0755);
    Sim sim(dir.path, "");
    // Letter e without m: the check runs, finds only itself, and the run
    // limit ends the daemon after three cycles.
    ProcResult p = run_program({QB_DAEMON, sim.link, "out/", "-e"}, dir.path, 30000);
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find("fnconf=quillbrix-config.txt, mul=0\n"
                         "check multiple running\r\n"
                         "quillbrix runs not multiple and will be continued\r\n"
                         "o$??\n"),
              std::string::npos)
        << p.out.substr(0, 400);
    EXPECT_FALSE(file_exists(dir.file("quillbrix-tmp")));
}

}  // namespace
