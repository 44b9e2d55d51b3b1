// The real daemon where it used to stall while staying alive, or to fight
// other programs and devices: odd files in the output directory, a
// configuration that is no plain file, EEPROM commands and stray lines
// without end, its standard descriptors, the service manager's watchdog,
// a second daemon on the same line, devices that are no terminal, a full
// disk. Every case ends in a bounded, visible outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

#include "e2e_running.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// The values of kSampleBus after good polls.
const std::vector<std::pair<std::string, std::string>> kValues = {
    {"cellarv.txt", "21.5\n"},
    {"kitchenv.txt", "-10.125\n"},
    {"meterv.txt", "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n"},
    {"climatev.txt", " 25.000;45;50;60;0\nT[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n"},
    {"heatingv.txt", "153\n"},
    {"waterv.txt", "456\n"},
};

// The commands of the opening exchange and of `cycles` cycles of kSampleBus
// without orders, and the fourth list command of the run limit.
std::vector<std::string> sample_commands(int cycles = 3) {
    std::vector<std::string> want = {"$??", "$L-", "$L-"};
    for (int i = 0; i < cycles; ++i)
        for (const char* c : {"$?", "$5", "$4", "$3", "$2", "$1", "$0"}) want.push_back(c);
    want.push_back("$?");
    return want;
}

// A working directory with out/ below it and the simulator on work/tty; a
// directory beside it for what must stay untouched.
struct Stall : ::testing::Test {
    TempDir root, logs;
    std::string work, outside;
    std::unique_ptr<Sim> sim;

    Stall() {
        work = root.file("work");
        outside = root.file("outside");
        mkdir(work.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        mkdir(out().c_str(), 0755);
    }
    std::string out() const { return work + "/out"; }
    std::string out(const std::string& f) const { return out() + "/" + f; }

    void start(const std::string& bus, const std::string& config, const std::vector<std::string>& faults = {}) {
        sim.reset();
        unlink((work + "/sim.log").c_str());
        write_text(work + "/quillbrix-config.txt", config);
        sim = std::make_unique<Sim>(work, bus, faults);
    }
    std::vector<std::string> args(const std::string& word) const { return {QB_DAEMON, sim->link, "out/", word}; }
    ProcResult run(const std::string& word, int timeout_ms = 60000, void (*in_child)() = nullptr) {
        return run_program(args(word), work, timeout_ms, in_child);
    }
    std::unique_ptr<Running> background(const std::string& word) {
        return std::make_unique<Running>(args(word), work, logs.path);
    }
    // The commands the simulator received, in order.
    std::vector<std::string> received() const {
        std::vector<std::string> v;
        std::istringstream in(sim->log());
        for (std::string l; std::getline(in, l);)
            if (l.rfind("< ", 0) == 0) v.push_back(l.substr(2));
        return v;
    }
    // Waits until `what` appears in the daemon's trace.
    static bool wait_trace(Running& d, const std::string& what, int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (d.out().find(what) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || d.ended()) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

// ---- odd files in the output directory and debug.txt ---------------------

struct OddCase {
    const char* name;
    const char* file;   // in out/, or "debug.txt" in the working directory
    const char* kind;   // symlink (to a file outside), FIFO, directory, socket
    const char* order;  // a mailbox to write first ("name", "text"), or ""
    const char* order_text;
    std::vector<std::string> faults;
    const char* word;
    size_t said;        // trace lines "...: not a regular file (KIND), left alone"
    bool entry;         // an err.txt entry about it, once
    const char* no_value = "";  // a value file the faults keep from being written
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

struct OddFiles : Stall, ::testing::WithParamInterface<OddCase> {};

// Before, a FIFO blocked the daemon for ever (in the open of a file it
// writes, in the read of a mailbox), a symlink had it truncate its target,
// a directory ended it at every cycle. Now that one file is left alone,
// said once per cycle, and every other device goes on.
TEST_P(OddFiles, OneFileLeftAloneTheRestGoesOn) {
    const OddCase& c = GetParam();
    start(kSampleBus, kSampleConfig, c.faults);
    std::string path = std::string(c.file) == "debug.txt" ? work + "/debug.txt" : out(c.file);
    std::string target = outside + "/target";
    const bool box_itself = std::string(c.order) == c.file;  // the odd file is the mailbox with the order
    write_text(target, box_itself ? std::string(c.order_text) : "keep me\n");
    std::string kind = c.kind;
    int sock = -1;
    if (kind == "symlink") {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (kind == "FIFO") {
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    } else if (kind == "directory") {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    if (c.order[0] && !box_itself) write_text(out(c.order), c.order_text);
    std::string before = read_file(target);

    ProcResult p = run(c.word);
    if (sock >= 0) close(sock);
    ASSERT_FALSE(p.timed_out) << "stalled";
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(received_count(*sim, "$?"), 4);
    std::string shown = std::string(c.file) == "debug.txt" ? "debug.txt" : "out/" + std::string(c.file);
    EXPECT_EQ(count(p.out, shown + ": not a regular file (" + kind + "), left alone\n"), c.said) << p.out.substr(0, 3000);
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(received_count(*sim, "$res"), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    for (const auto& v : kValues)
        if (v.first != c.file && v.first != c.no_value) {
            EXPECT_EQ(read_file(out(v.first)), v.second) << v.first;
        }
    if (c.entry) {
        std::string name = std::string(c.file);
        EXPECT_EQ(count(read_file(out("err.txt")), ";" + name + ";err not a regular file;" + kind + ";\n"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OddFiles,
    ::testing::Values(
        OddCase{"value_file_fifo", "kitchenv.txt", "FIFO", "", "", {}, "-em", 3, true},
        OddCase{"value_file_symlink", "cellarv.txt", "symlink", "", "", {}, "-em", 3, true},
        OddCase{"raw_file_directory", "kitchen.txt", "directory", "", "", {}, "-em", 3, true},
        OddCase{"pulse_value_file_socket", "heatingv.txt", "socket", "", "", {}, "-em", 3, true},
        // A FIFO as mailbox blocked the read; a symlink to a reset order had
        // its target rewritten to "0" and the adapter reset.
        OddCase{"mailbox_fifo", "metero.txt", "FIFO", "", "", {}, "-em", 3, true},
        OddCase{"mailbox_symlink", "kitcheno.txt", "symlink", "kitcheno.txt", "r\n", {}, "-em", 3, true},
        // One EEPROM command: its reply is the one write of the log.
        OddCase{"eeprom_log_symlink", "climatee.txt", "symlink", "climateo.txt", "0;0A;FF\n", {}, "-em", 1, true},
        OddCase{"error_log_fifo", "err.txt", "FIFO", "", "", {"28FF3A017FFF0C10 badcrc"}, "-em", 3, false,
                "kitchenv.txt"},
        // Debug mode: a line for every sensor or board value file written.
        OddCase{"debug_log_symlink", "debug.txt", "symlink", "", "", {}, "-emd", 12, true}),
    [](const ::testing::TestParamInfo<OddCase>& i) { return i.param.name; });

// ---- the configuration file -----------------------------------------------

TEST_F(Stall, ConfigurationThatIsNoPlainFile) {
    start(kSampleBus, kSampleConfig);
    const std::string conf = work + "/quillbrix-config.txt";
    write_text(outside + "/real.txt", kSampleConfig);
    // A symlink is followed: the administrator may keep the file elsewhere.
    ASSERT_EQ(unlink(conf.c_str()), 0);
    ASSERT_EQ(symlink((outside + "/real.txt").c_str(), conf.c_str()), 0);
    ProcResult p = run("-em");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(read_file(out("kitchenv.txt")), "-10.125\n");

    // A FIFO (directly or behind a symlink) blocked the daemon at the
    // reload, opened for reading and writing it is its own writer.
    for (bool behind_link : {false, true}) {
        SCOPED_TRACE(behind_link ? "symlink to a FIFO" : "FIFO");
        unlink(conf.c_str());  // the last round's FIFO would block the test's own write
        start(kSampleBus, kSampleConfig);
        unlink(conf.c_str());
        unlink((outside + "/fifo").c_str());
        if (behind_link) {
            ASSERT_EQ(mkfifo((outside + "/fifo").c_str(), 0644), 0);
            ASSERT_EQ(symlink((outside + "/fifo").c_str(), conf.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(conf.c_str(), 0644), 0);
        }
        p = run("-em", 20000);
        ASSERT_FALSE(p.timed_out) << "stalled";
        EXPECT_EQ(p.status, 255);
        EXPECT_EQ(p.err, "quillbrix-config.txt: not a regular file\n");
        EXPECT_EQ(received(), (std::vector<std::string>{"$??", "$L-", "$L-"}));
    }
}

TEST_F(Stall, ConfigurationReplacedByAFifoWhileRunning) {
    start(kSampleBus, kSampleConfig);
    auto d = background("-m");
    ASSERT_TRUE(wait_list_commands(*sim, 2, 30000, d.get())) << d->why();
    const std::string conf = work + "/quillbrix-config.txt";
    ASSERT_EQ(mkfifo((work + "/next").c_str(), 0644), 0);
    ASSERT_EQ(rename((work + "/next").c_str(), conf.c_str()), 0);
    ASSERT_TRUE(d->wait_end(20000)) << "stalled at the reload";
    EXPECT_EQ(d->status, 255);
    EXPECT_EQ(d->err(), "quillbrix-config.txt: not a regular file\n");
    EXPECT_EQ(received_count(*sim, "$?"), 2);
}

// ---- EEPROM commands and stray lines without end --------------------------

// An EEPROM command to an entry above 0 that never answers was polled again
// every 100 turns for ever: now it is given up after five polls.
TEST_F(Stall, UnansweredEepromCommandIsGivenUp) {
    // The silent board without its model: a board's polls carry the daily
    // time-sync state from 00:06:01 to 00:08:59 UTC (";33" for ";11"), so
    // with the model the polls counted below would depend on the clock.
    std::string config = kSampleConfig;
    const std::string board = "28AA00000000000B;climate;KX-ENV\n";
    ASSERT_NE(config.find(board), std::string::npos);
    config.replace(config.find(board), board.size(), "28AA00000000000B;climate\n");
    start(kSampleBus, config, {"28AA00000000000B noreply"});
    write_text(out("climateo.txt"), "1;0A;FF\n");
    ProcResult p = run("-em");
    ASSERT_FALSE(p.timed_out) << "stalled";
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(count(p.out, "no EEPROM reply from entry 3 after 5 polls, given up\n"), 1u);
    std::vector<std::string> rx = received();
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "$3;1;0A;FF"), 1);
    // The four polls after it carry the state the file now holds, and so
    // does the poll of each later cycle.
    EXPECT_EQ(std::count(rx.begin(), rx.end(), "$3;11"), 4 + 2);
    EXPECT_EQ(received_count(*sim, "$?"), 4);
    std::string elog = read_file(out("climatee.txt"));
    EXPECT_EQ(count(elog, "\n"), 1u);
    EXPECT_NE(elog.find("; 1;0A;FF ;no reply after 5 polls\n"), std::string::npos) << elog;
    EXPECT_EQ(read_file(out("climateo.txt")), "1\n");
    // The rest of the cycle goes on; the value of the silent board never comes.
    for (const auto& v : kValues)
        if (v.first != "climatev.txt") {
            EXPECT_EQ(read_file(out(v.first)), v.second) << v.first;
        }
    EXPECT_FALSE(file_exists(out("climatev.txt")));
}

// Stray lines faster than the 100 turns the cycle waits after each line:
// the cycle polls the next device anyway after a few seconds and says why.
TEST_F(Stall, StrayLinesFasterThanTheWaitDoNotStopThePolling) {
    start("ds18b20 28FF3A017FFF0C10 -10.125\nds18s20 10A1B2C3D4000008 21.5\n",
          "28FF3A017FFF0C10;kitchen\n10A1B2C3D4000008;cellar\n", {"10A1B2C3D4000008 flood 20"});
    auto d = background("-m");
    // The flood starts with the first poll (entry 1); entry 0 is polled in
    // spite of it, and a second cycle begins.
    ASSERT_TRUE(wait_trace(*d, "no poll for ", 30000)) << d->why();
    ASSERT_TRUE(wait_list_commands(*sim, 2, 30000, d.get())) << d->why();
    d->stop();
    std::vector<std::string> rx = received();
    auto first = std::find(rx.begin(), rx.end(), "$1");
    ASSERT_NE(first, rx.end());
    EXPECT_NE(std::find(first, rx.end(), "$0"), rx.end());
    std::string t = d->out();
    size_t at = t.find("no poll for ");
    int turns = atoi(t.c_str() + at + 12);
    EXPECT_EQ(turns, kPollStall + 1);
    EXPECT_NE(t.find(" turns, lines keep arriving: polling goes on\n", at), std::string::npos);
    EXPECT_GT(count(t, "i$;stray;"), 100u);
    EXPECT_EQ(d->err(), "");
}

// ---- standard descriptors --------------------------------------------------

struct Closed {
    const char* name;
    void (*in_child)();
};

void PrintTo(const Closed& c, std::ostream* os) { *os << c.name; }

struct ClosedDescriptors : Stall, ::testing::WithParamInterface<Closed> {};

// A closed standard descriptor was the next open's: the serial line as
// standard output got the whole trace as commands.
TEST_P(ClosedDescriptors, NeitherTheLineNorAFileTakesTheirPlace) {
    start(kSampleBus, kSampleConfig);
    ProcResult p = run("-em", 60000, GetParam().in_child);
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(received(), sample_commands());
    for (const auto& v : kValues) EXPECT_EQ(read_file(out(v.first)), v.second) << v.first;
}

INSTANTIATE_TEST_SUITE_P(Std, ClosedDescriptors,
                         ::testing::Values(Closed{"stdin", [] { close(0); }}, Closed{"stdout", [] { close(1); }},
                                           Closed{"stderr", [] { close(2); }},
                                           Closed{"all_three", [] {
                                                      close(0);
                                                      close(1);
                                                      close(2);
                                                  }}),
                         [](const ::testing::TestParamInfo<Closed>& i) { return i.param.name; });

// The daemon with its standard output on a pipe whose read end the test
// holds (or has closed), standard error in a file.
struct OnPipe {
    pid_t pid = -1;
    int rd = -1;
    std::string err_path;
    OnPipe(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logdir, int pipe_size,
           bool close_reader) {
        err_path = logdir + "/pipe.err";
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        if (pipe_size > 0) fcntl(p[0], F_SETPIPE_SZ, pipe_size);
        std::vector<char*> args;  // made before the fork, as nothing may allocate after it
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int n = open("/dev/null", O_RDONLY);
            dup2(n, 0);
            dup2(p[1], 1);
            dup2(e, 2);
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            if (chdir(cwd.c_str()) != 0) _exit(127);
            signal(SIGPIPE, SIG_DFL);  // as a shell would hand it over
            execv(args[0], args.data());
            _exit(127);
        }
        close(p[1]);
        rd = p[0];
        if (close_reader) {
            close(rd);
            rd = -1;
        }
    }
    ~OnPipe() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (rd >= 0) close(rd);
    }
    // Waits for the end; the exit status, -1 for a signal, -2 still running.
    int wait_end(int timeout_ms) {
        for (int i = 0; i < timeout_ms / 10; ++i) {
            int ws = 0;
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -2;
    }
    std::string read_for(int ms) {
        std::string s;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{rd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            ssize_t n = read(rd, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }
};

// A reader that went away (| head) ended the daemon through SIGPIPE.
TEST_F(Stall, TraceReaderThatGoesAwayIsNoReasonToEnd) {
    start(kSampleBus, kSampleConfig);
    OnPipe d(args("-em"), work, logs.path, 0, true);
    EXPECT_EQ(d.wait_end(60000), 0);
    EXPECT_EQ(read_file(d.err_path), "");
    EXPECT_EQ(received(), sample_commands());
}

// A pipe nobody reads: the daemon blocked in its write once the pipe was
// full. Now it drops what the pipe does not take, polls on, and says how
// many lines it dropped once the pipe takes lines again.
TEST_F(Stall, TraceNobodyReadsIsDroppedAndCounted) {
    start(kSampleBus, kSampleConfig);
    // Four pages of pipe; debug mode fills them in about two cycles.
    OnPipe d(args("-md"), work, logs.path, 16384, false);
    ASSERT_TRUE(wait_list_commands(*sim, 5, 30000)) << read_file(d.err_path);
    EXPECT_EQ(d.wait_end(10), -2);
    // From here on the test reads: what the pipe held, then the count, then
    // the trace as before.
    std::string text = d.read_for(3000);
    EXPECT_EQ(text.substr(0, 10), "start quil");
    size_t at = text.find(" trace lines dropped: standard output did not take them\n");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 5000);
    EXPECT_LE(at, 16384u);
    size_t line_start = text.rfind('\n', at) + 1;
    unsigned long dropped = std::stoul(text.substr(line_start, at - line_start));
    EXPECT_GT(dropped, 20u);
    EXPECT_NE(text.find("eep=-99, idi=0, fn=out/cellar\n", at), std::string::npos) << text.substr(at);
    EXPECT_EQ(read_file(d.err_path), "");
}

// A reader that takes the trace a little slower than the daemon writes it:
// the daemon used to write only when a poll with a zero timeout said the
// descriptor took more, and dropped the rest. Here standard output is a
// pseudo-terminal (raw, so the bytes stay as written) that a thread reads
// as a terminal would, and start-up echoes a configuration of 100000 bytes,
// the most the daemon keeps.
TEST_F(Stall, TraceReachesASlowReaderWhole) {
    std::string config = kSampleConfig;
    for (int i = 0; config.size() < 100000; ++i) config += "# line " + std::to_string(i) + " of a long comment\n";
    config.resize(99999);
    config += "\n";
    start(kSampleBus, config);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw;
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    int e = open((logs.path + "/pty.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(e, 0);
    pid_t pid = start_child(args("-m"), work, {kNull, slave, e});
    close(slave);
    close(e);
    std::string text;
    std::atomic<bool> done{false};
    // An ordinary reader: whatever is there, in pieces of a kilobyte.
    std::thread reader([&] {
        while (!done) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[1024];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    });
    bool listed = wait_list_commands(*sim, 2, 30000);
    done = true;
    reader.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
    ASSERT_TRUE(listed) << read_file(logs.path + "/pty.err");
    const std::string echo = "\nquillbrix-config.txt:\n" + config + "EOF\n\n";
    EXPECT_NE(text.find(echo), std::string::npos)
        << text.size() << " bytes arrived; " << count(text, "# line ") << " of " << count(config, "# line ")
        << " comment lines";
    EXPECT_EQ(text.find(" trace lines dropped"), std::string::npos) << text.substr(text.find(" trace lines dropped") - 20, 200);
    EXPECT_NE(text.find("eep=-99, idi=0, fn=out/cellar\n"), std::string::npos);
    EXPECT_EQ(read_file(logs.path + "/pty.err"), "");
}

// ---- the service manager's watchdog ---------------------------------------

// A datagram socket where the service manager's would be, and the daemon
// run with $NOTIFY_SOCKET naming it.
struct Notify : Stall {
    int sock = -1;
    std::vector<std::string> got;
    std::atomic<bool> stop{false};
    std::thread reader;

    // name: a path, or "@" and an abstract name.
    void listen(const std::string& name) {
        sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@') a.sun_path[0] = 0;
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
        reader = std::thread([this] {
            while (!stop) {
                pollfd p{sock, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                char buf[512];
                ssize_t n = recv(sock, buf, sizeof buf, 0);
                if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Notify() override {
        stop = true;
        if (reader.joinable()) reader.join();
        if (sock >= 0) close(sock);
        unsetenv("NOTIFY_SOCKET");
    }
};

TEST_F(Notify, ReadyAfterStartUpThenAliveEveryCycle) {
    for (const std::string& name :
         std::vector<std::string>{root.file("notify"), "@qbtest-notify-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        if (reader.joinable()) {
            stop = true;
            reader.join();
            close(sock);
            stop = false;
            got.clear();
        }
        listen(name);
        start(kSampleBus, kSampleConfig);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        ProcResult p = run("-em");
        unsetenv("NOTIFY_SOCKET");
        EXPECT_EQ(p.status, 0) << p.err;
        std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "READY=1");
        EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
        // At least one per cycle: the four restarts alone are 1.5 s apart.
        EXPECT_GE(std::count(got.begin(), got.end(), "WATCHDOG=1"), 4);
        EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1") + std::count(got.begin(), got.end(), "WATCHDOG=1"),
                  static_cast<long>(got.size()));
        EXPECT_EQ(p.out.find("NOTIFY_SOCKET"), std::string::npos);
    }
}

// READY=1 comes after start-up, with the configuration loaded: the opening
// exchange is over when it arrives.
TEST_F(Notify, ReadyOnlyOnceStartUpIsDone) {
    listen(root.file("notify"));
    start(kSampleBus, kSampleConfig);
    setenv("NOTIFY_SOCKET", root.file("notify").c_str(), 1);
    auto d = background("-m");
    unsetenv("NOTIFY_SOCKET");
    for (int i = 0; i < 1000 && got.empty(); ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> rx = received();
    ASSERT_FALSE(got.empty()) << d->why();
    ASSERT_GE(rx.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(rx.begin(), rx.begin() + 3), (std::vector<std::string>{"$??", "$L-", "$L-"}));
    EXPECT_NE(d->out().find("EOF\n"), std::string::npos);
}

TEST_F(Stall, UnusableNotifySocketIsSaidAndIgnored) {
    start(kSampleBus, kSampleConfig);
    setenv("NOTIFY_SOCKET", "relative/name", 1);
    ProcResult p = run("-em");
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.rfind("NOTIFY_SOCKET not usable, no notifications\nstart quillbrix", 0), 0u) << p.out.substr(0, 200);
}

// ---- two daemons, devices that are no terminal ----------------------------

TEST_F(Stall, SecondDaemonOnTheSameLineEndsAtOnce) {
    start(kSampleBus, kSampleConfig);
    auto first = background("-m");
    ASSERT_TRUE(wait_list_commands(*sim, 1, 30000, first.get())) << first->why();
    auto t0 = std::chrono::steady_clock::now();
    ProcResult second = run("-em", 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.err, sim->link + ": in use by another process, the line is taken exclusively\n");
    EXPECT_EQ(second.out, "");
    ASSERT_TRUE(wait_list_commands(*sim, 2, 30000, first.get())) << first->why();
    EXPECT_FALSE(first->ended()) << first->why();
    EXPECT_EQ(received_count(*sim, "$??"), 1);
    first->stop();
    EXPECT_EQ(first->err(), "");
}

// They ran empty cycles with status 0, or ended with a misleading
// "Input/output error".
TEST_F(Stall, DeviceThatIsNoTerminalEndsStartUp) {
    ASSERT_EQ(mkfifo(root.file("fifo").c_str(), 0644), 0);
    write_text(root.file("plain"), "$?;o;28FF3A017FFF0C10\n");
    write_text(work + "/quillbrix-config.txt", kSampleConfig);
    for (const std::string& dev :
         std::vector<std::string>{"/dev/zero", "/dev/full", "/dev/urandom", "/dev/null", root.file("fifo"), root.file("plain")}) {
        SCOPED_TRACE(dev);
        auto t0 = std::chrono::steady_clock::now();
        ProcResult p = run_program({QB_DAEMON, dev, "out/", "-em"}, work, 20000);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_EQ(p.status, 255);
        EXPECT_EQ(p.err, dev + ": not a terminal, so not a serial line\n");
        EXPECT_EQ(p.out, "");
    }
}

// ---- a full disk -----------------------------------------------------------

// RLIMIT_FSIZE stands in for a full file system: writes past 6 bytes fail
// (SIGXFSZ ignored, as the daemon's own reaction is what counts), and
// prlimit lifts and lowers the limit of the running daemon.
TEST_F(Stall, FullDiskIsSaidOncePerFileUntilAWriteSucceeds) {
    start(kSampleBus, kSampleConfig);
    int errpipe[2];
    ASSERT_EQ(pipe(errpipe), 0);
    std::vector<std::string> argv = args("-m");
    std::vector<char*> a;  // made before the fork, as nothing may allocate after it
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int n = open("/dev/null", O_RDWR);
        dup2(n, 0);
        dup2(n, 1);  // a trace file would be cut at 6 bytes too
        dup2(errpipe[1], 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (chdir(work.c_str()) != 0) _exit(127);
        signal(SIGXFSZ, SIG_IGN);
        rlimit l{6, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &l);
        execv(a[0], a.data());
        _exit(127);
    }
    close(errpipe[1]);
    fcntl(errpipe[0], F_SETFL, O_NONBLOCK);
    std::string err;
    auto read_err = [&] {
        char buf[4096];
        for (ssize_t n; (n = read(errpipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
        return err;
    };
    auto set_limit = [&](rlim_t v) {
        rlimit l{v, RLIM_INFINITY};
        return prlimit(pid, RLIMIT_FSIZE, &l, nullptr) == 0;
    };
    struct Ender {
        pid_t pid;
        ~Ender() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } ender{pid};

    const std::string k = "out/kitchenv.txt: short write, 6 of 8 bytes: File too large\n";
    ASSERT_TRUE(wait_list_commands(*sim, 3, 30000));
    read_err();
    EXPECT_EQ(count(err, k), 1u) << err;  // two cycles, said once
    EXPECT_EQ(read_file(out("kitchenv.txt")), "-10.12");  // written in place as far as it went
    EXPECT_EQ(read_file(out("cellarv.txt")), "21.5\n");   // fits
    EXPECT_EQ(err.find("cellarv.txt"), std::string::npos);

    ASSERT_TRUE(set_limit(RLIM_INFINITY));
    ASSERT_TRUE(wait_list_commands(*sim, 5, 30000));
    read_err();
    EXPECT_EQ(count(err, "out/kitchenv.txt: written again\n"), 1u) << err;
    EXPECT_EQ(read_file(out("kitchenv.txt")), "-10.125\n");

    ASSERT_TRUE(set_limit(6));
    ASSERT_TRUE(wait_list_commands(*sim, 7, 30000));
    read_err();
    EXPECT_EQ(count(err, k), 2u) << err;
    EXPECT_EQ(count(err, "out/kitchenv.txt: written again\n"), 1u);
    close(errpipe[0]);
}

}  // namespace
