// The recorder executing its own program anew after a number of graphs
// (QB_RRD_REEXEC_DRAWINGS set small here): the same process and name, the
// lock held throughout, no descriptor carried over, and nothing it took lost,
// also when it is stopped right in the middle of it or the exec fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "broker.h"
#include "rrdutil.h"
#include "run_fixture.h"

namespace {

const char kKitchen[] = "28FF3A017FFF0C10";

std::string temp_text(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.3f\n", v);
    return b;
}

// What /proc says the process holds open, as the links read, sorted.
std::vector<std::string> fds_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> v;
    for (const std::string& n : list_files(dir)) {
        char b[PATH_MAX];
        ssize_t len = readlink((dir + "/" + n).c_str(), b, sizeof b - 1);
        if (len > 0) v.emplace_back(b, static_cast<size_t>(len));
    }
    std::sort(v.begin(), v.end());
    return v;
}

// Between two pieces of work (a graph or a page being written holds a file
// open for a moment): what most of several looks found.
std::vector<std::string> steady_fds(pid_t pid) {
    std::map<std::vector<std::string>, int> seen;
    for (int i = 0; i < 15; ++i) {
        ++seen[fds_of(pid)];
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    auto most = seen.begin();
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it->second > most->second) most = it;
    return most->first;
}

struct Anew : ::testing::Test, RecorderDir {
    std::string kitchen = outdir + "/kitchenv.txt";
    Anew() {
        mkdir(outdir.c_str(), 0755);
        write_text(daemon_config, kSampleConfig);
        setenv("QB_RRD_REEXEC_DRAWINGS", "1", 1);  // after every drawing
    }
    ~Anew() override { unsetenv("QB_RRD_REEXEC_DRAWINGS"); }

    static size_t anew(const Running& r) { return count(r.err(), "quillbrix-rrd: executing anew, pid "); }
    static size_t anew_as(const Running& r, pid_t pid) {
        return count(r.err(), "quillbrix-rrd: executing anew, pid " + std::to_string(pid) + ", after ");
    }
    static size_t starts(const Running& r) { return count(r.err(), "quillbrix-rrd: recording 6 devices from "); }
    // The descriptors a recorder without MQTT holds: the standard ones, the
    // lock, the signals, the watch (the batch and the hurried files) and the
    // output directory its files are opened in. Nothing more, however often
    // it started over.
    std::vector<std::string> expected_fds(const Running& r) const {
        std::vector<std::string> v = {"/dev/null", r.out_path, r.err_path, lock, "anon_inode:[signalfd]",
                                      "anon_inode:inotify", "anon_inode:inotify", outdir,
                                      // the value file, held open between readings
                                      outdir + "/kitchenv.txt"};
        std::sort(v.begin(), v.end());
        return v;
    }
    double kitchen_last(time_t* when = nullptr) {
        auto v = last_values(rrd(kKitchen), when);
        return v.count("temp") ? std::stod(v["temp"]) : NAN;
    }
    static time_t mtime(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
    }
};

// Writes the kitchen's value file as the daemon does, a rising temperature
// four times a second, until stopped.
struct Writer {
    explicit Writer(const std::string& path) : path_(path) {
        write_next();
        thread_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                write_next();
            }
        });
    }
    ~Writer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double first = 10, last = 10;
    time_t first_at = 0, last_at = 0;

  private:
    void write_next() {
        double v = 10 + 0.125 * n_++;
        write_text(path_, temp_text(v));
        std::lock_guard<std::mutex> lk(mu_);
        last = v;
        last_at = time(nullptr);
        if (!first_at) first_at = last_at;
    }
    std::string path_;
    int n_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::thread thread_;
};

TEST_F(Anew, RecordsOnInPlaceWithTheLockAndNoMoreDescriptors) {
    configure("step = 1\nheartbeat = 5\nwrite_every = 2\n");
    Writer w(kitchen);
    Running rec(args({"-v"}), work.path, logs.path);
    ASSERT_TRUE(wait_for([&] { return starts(rec) >= 1 || rec.ended(); }, 10000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    EXPECT_EQ(read_file("/proc/" + std::to_string(rec.pid) + "/comm"), "quillbrix-rrd\n");
    EXPECT_EQ(steady_fds(rec.pid), expected_fds(rec));

    // A second recorder started at any moment, around the execs too, is
    // refused: the lock is never let go.
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (anew(rec) < 4 && !rec.ended() && std::chrono::steady_clock::now() < until) {
        ProcResult second = run_program(args({"--once"}), work.path, 20000);
        EXPECT_EQ(second.status, 1) << second.err;
        EXPECT_EQ(second.err, "quillbrix-rrd: another quillbrix-rrd runs already (it holds " + lock + ")\n");
        ++refused;
    }
    ASSERT_GE(anew(rec), 4u) << rec.why();
    EXPECT_GT(refused, 4);
    // The new image up and running.
    ASSERT_TRUE(wait_for([&] { return starts(rec) > anew(rec) || rec.ended(); }, 10000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    // The same process (the test's own child, still running), under its own
    // name, holding what it held at the start.
    EXPECT_EQ(read_file("/proc/" + std::to_string(rec.pid) + "/comm"), "quillbrix-rrd\n");
    EXPECT_EQ(steady_fds(rec.pid), expected_fds(rec));
    EXPECT_EQ(read_file(lock), std::to_string(rec.pid) + "\n");

    w.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const pid_t pid = rec.pid;
    kill(pid, SIGTERM);
    ASSERT_TRUE(rec.wait_end(20000)) << rec.why();
    EXPECT_EQ(rec.status, 0) << rec.why();
    const size_t execs = anew(rec);
    EXPECT_EQ(anew_as(rec, pid), execs) << rec.why();
    EXPECT_EQ(starts(rec), execs + 1) << rec.why();
    EXPECT_EQ(count(rec.err(), "not executed anew"), 0u) << rec.why();
    EXPECT_EQ(count(rec.err(), "put off"), 0u) << rec.why();

    // The history runs on through every exec: a value every second, rising
    // as the file did, up to the file's last version.
    time_t when = 0;
    EXPECT_DOUBLE_EQ(kitchen_last(&when), w.last);
    EXPECT_EQ(when, mtime(kitchen));
    Fetched k = fetch(rrd(kKitchen), "AVERAGE", w.first_at, when);
    ASSERT_TRUE(k.ok) << k.error;
    double prev = -INFINITY;
    int known = 0;
    for (time_t t = w.first_at + 2; t <= when; ++t) {
        double v = k.at("temp", t);
        EXPECT_FALSE(std::isnan(v)) << "a gap " << t - w.first_at << " s after the first reading";
        if (std::isnan(v)) continue;
        ++known;
        EXPECT_GE(v, prev - 1e-9) << t - w.first_at;
        EXPECT_GE(v, w.first - 1e-9);
        EXPECT_LE(v, w.last + 1e-9);
        prev = v;
    }
    EXPECT_GE(known, 6);
}

// SIGTERM at moments around the exec: in the old image after it said so, in
// the new one while it loads and starts, and once it runs. It ends in order
// every time, and a reading written right then is in the RRD file.
class AnewStopped : public Anew, public ::testing::WithParamInterface<int> {};

TEST_P(AnewStopped, EndsInOrderAndLosesNothing) {
    configure("step = 1\nheartbeat = 10\nwrite_every = 1\n");
    write_text(kitchen, temp_text(20));
    Running rec(args({"-v"}), work.path, logs.path);
    ASSERT_TRUE(wait_for([&] { return anew(rec) >= 1 || rec.ended(); }, 30000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    write_text(kitchen, temp_text(21.25));
    if (GetParam()) std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    kill(rec.pid, SIGTERM);
    ASSERT_TRUE(rec.wait_end(20000)) << rec.why();
    EXPECT_EQ(rec.status, 0) << rec.why();
    EXPECT_EQ(count(rec.err(), "quillbrix-rrd: ending on Terminated\n"), 1u) << rec.why();
    time_t when = 0;
    EXPECT_DOUBLE_EQ(kitchen_last(&when), 21.25) << rec.why();
    EXPECT_EQ(when, mtime(kitchen));
    // And the lock went with it.
    ProcResult after = run_program(args({"--once"}), work.path, 20000);
    EXPECT_EQ(after.status, 0) << after.err;
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, AnewStopped, ::testing::Values(0, 2, 5, 10, 20, 50, 100, 300),
                         [](const ::testing::TestParamInfo<int>& i) { return "after_" + std::to_string(i.param); });

// An exec that fails (here: the program's file no longer executable) leaves
// a working recorder: it says so, records on, and tries again later.
TEST_F(Anew, AFailedExecGoesOn) {
    const std::string bin = work.file("quillbrix-rrd");
    write_text(bin, read_file(QB_RECORDER));
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    configure("step = 1\nheartbeat = 10\nwrite_every = 2\n");
    write_text(kitchen, temp_text(20));
    std::vector<std::string> a = args({"-v"});
    a[0] = bin;
    Running rec(a, work.path, logs.path);
    ASSERT_TRUE(wait_for([&] { return starts(rec) >= 1 || rec.ended(); }, 10000)) << rec.why();
    ASSERT_EQ(chmod(bin.c_str(), 0644), 0);
    const std::string failed =
        "quillbrix-rrd: not executed anew: " + bin + ": Permission denied; going on, tried again after another 1 "
        "graphs\n";
    ASSERT_TRUE(wait_for([&] { return count(rec.err(), failed) >= 1 || rec.ended(); }, 20000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    EXPECT_EQ(anew(rec), 1u) << "it said what it was about to do";
    EXPECT_EQ(starts(rec), 1u);

    // Still recording, in the same image, with the lock and nothing more.
    write_text(kitchen, temp_text(22.5));
    ASSERT_TRUE(wait_for([&] { return count(rec.out(), "kitchen (28FF3A017FFF0C10): temp 22.5 at ") >= 1; }, 10000))
        << rec.why();
    ProcResult second = run_program(args({"--once"}), work.path, 20000);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_EQ(steady_fds(rec.pid), expected_fds(rec));

    // Executable again, and then replaced, as an upgrade does: the next try
    // runs the file the process runs (through /proc/self/exe), under the
    // program's own name all the same.
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    write_text(bin + ".new", read_file(QB_RECORDER));
    ASSERT_EQ(chmod((bin + ".new").c_str(), 0755), 0);
    ASSERT_EQ(rename((bin + ".new").c_str(), bin.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return starts(rec) >= 2 || rec.ended(); }, 20000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    EXPECT_EQ(read_file("/proc/" + std::to_string(rec.pid) + "/comm"), "quillbrix-rrd\n");
    char exe[PATH_MAX] = {};
    EXPECT_GT(readlink(("/proc/" + std::to_string(rec.pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(exe), bin + " (deleted)");
    kill(rec.pid, SIGTERM);
    ASSERT_TRUE(rec.wait_end(20000)) << rec.why();
    EXPECT_EQ(rec.status, 0) << rec.why();
    time_t when = 0;
    EXPECT_DOUBLE_EQ(kitchen_last(&when), 22.5);
    EXPECT_EQ(when, mtime(kitchen));
}

// A configuration that has gone bad since the start would end the new image:
// the exec waits, says why once, and goes ahead once it is mended.
TEST_F(Anew, PutOffWhileTheConfigurationHasAnError) {
    configure("step = 1\nheartbeat = 10\nwrite_every = 2\n");
    write_text(kitchen, temp_text(20));
    const std::string good = read_file(conf_path);
    Running rec(args({"-v"}), work.path, logs.path);
    ASSERT_TRUE(wait_for([&] { return starts(rec) >= 1 || rec.ended(); }, 10000)) << rec.why();
    // Edited while it runs, and wrong.
    write_text(conf_path, good + "stepp = 2\n");
    const std::string put_off = "quillbrix-rrd: executing anew put off: " + conf_path +
                                ":10: unknown key 'stepp' (did you mean 'step'?)\n";
    ASSERT_TRUE(wait_for([&] { return count(rec.err(), put_off) >= 1 || rec.ended(); }, 20000)) << rec.why();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // two more drawings
    ASSERT_FALSE(rec.ended()) << rec.why();
    const size_t execs = anew(rec);
    EXPECT_EQ(count(rec.err(), put_off), 1u) << rec.why();
    write_text(kitchen, temp_text(23.75));
    ASSERT_TRUE(wait_for([&] { return count(rec.out(), "kitchen (28FF3A017FFF0C10): temp 23.75 at ") >= 1; }, 10000))
        << rec.why();

    write_text(conf_path, good);
    ASSERT_TRUE(wait_for([&] { return anew(rec) > execs || rec.ended(); }, 20000)) << rec.why();
    ASSERT_TRUE(wait_for([&] { return starts(rec) > anew(rec) || rec.ended(); }, 10000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    kill(rec.pid, SIGTERM);
    ASSERT_TRUE(rec.wait_end(20000)) << rec.why();
    EXPECT_EQ(rec.status, 0) << rec.why();
    EXPECT_DOUBLE_EQ(kitchen_last(), 23.75);
}

// With MQTT on: the connection ends in order before every exec (no last
// will, and no "offline" either: the board is back at once) and the new
// image connects again, its readings going out as before, none twice; its
// sockets do not pile up either.
TEST_F(Anew, MqttStopsInOrderAndConnectsAgain) {
    Broker broker;
    broker.start();
    const std::string base = "quillbrix/anew/";
    Sub sub(broker.port, {base + "#"});
    configure("step = 1\nheartbeat = 5\nwrite_every = 2\nmqtt_host = 127.0.0.1\nmqtt_port = " +
              std::to_string(broker.port) + "\nmqtt_node_id = anew\n");
    Writer w(kitchen);
    Running rec(args(), work.path, logs.path);
    ASSERT_TRUE(sub.wait_topic(base + "status", "online", 20000)) << rec.why();
    // The descriptors with the socket's number taken out: another connection
    // is another socket.
    auto kinds = [&] {
        std::vector<std::string> v = steady_fds(rec.pid);
        for (std::string& f : v)
            if (f.compare(0, 7, "socket:") == 0) f = "socket";
        return v;
    };
    const std::vector<std::string> at_start = kinds();
    EXPECT_NE(std::find(at_start.begin(), at_start.end(), "socket"), at_start.end());

    ASSERT_TRUE(wait_for([&] { return anew(rec) >= 3 || rec.ended(); }, 60000)) << rec.why();
    ASSERT_TRUE(wait_for([&] { return starts(rec) > anew(rec) || rec.ended(); }, 10000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();
    const size_t execs = anew(rec);
    auto onlines = [&] {
        size_t n = 0;
        for (const Msg& m : sub.on(base + "status")) n += m.payload == "online";
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return onlines() >= execs + 1; }, 20000)) << rec.why();
    const size_t states_then = sub.on(base + "28FF3A017FFF0C10/state").size();
    ASSERT_TRUE(wait_for([&] { return sub.on(base + "28FF3A017FFF0C10/state").size() > states_then + 2; }, 10000))
        << rec.why();
    EXPECT_EQ(kinds(), at_start);

    // "online" after every connect, never "offline" between them.
    std::vector<Msg> status = sub.on(base + "status");
    ASSERT_GE(status.size(), execs + 1);
    for (size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i].payload, "online") << i;
    // One state per reading: none sent again by the new image.
    std::set<std::string> seen;
    for (const Msg& m : sub.on(base + "28FF3A017FFF0C10/state")) EXPECT_TRUE(seen.insert(m.payload).second) << m.payload;
    for (const Msg& m : sub.on(base + "28FF3A017FFF0C10/availability")) EXPECT_EQ(m.payload, "online");
    const std::string log = broker.log();
    EXPECT_GE(count(log, "Client quillbrix-rrd-anew disconnected."), execs) << log;
    EXPECT_EQ(count(log, "Client quillbrix-rrd-anew closed its connection"), 0u) << "a connection dropped\n" << log;
    EXPECT_EQ(count(log, "Socket error on client quillbrix-rrd-anew"), 0u) << log;
    EXPECT_EQ(count(rec.err(), "not executed anew"), 0u) << rec.why();

    w.stop();
    kill(rec.pid, SIGTERM);
    ASSERT_TRUE(rec.wait_end(20000)) << rec.why();
    EXPECT_EQ(rec.status, 0) << rec.why();
}

}  // namespace
