// The recorder's loop in this process, on the test's clock: a descriptor it
// carries besides its own is polled and told, the timers fire as the clock
// moves, and a stop signal ends it in order, with what inotify told taken
// and everything kept written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_clock.h"
#include "recorder/graphs.h"
#include "recorder/loop.h"
#include "recorder/mqtt.h"
#include "recorder/recorder.h"
#include "recorder/site.h"
#include "recorder/store.h"
#include "rrdutil.h"
#include "testutil.h"

using namespace recorder;

namespace {

size_t with(const std::vector<std::string>& v, const std::string& part) {
    size_t n = 0;
    for (const auto& s : v) n += s.find(part) != std::string::npos;
    return n;
}

// A pipe the loop carries, and what the test does each time it is told
// the pipe is readable.
struct Pipe : Source {
    int ends[2] = {-1, -1};
    std::vector<short> told;
    std::vector<std::function<void()>> acts;  // the first time, the second...
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() override {
        close(ends[0]);
        close(ends[1]);
    }
    int fd() const override { return ends[0]; }
    void ready(short revents) override {
        told.push_back(revents);
        char b[16];
        while (read(ends[0], b, sizeof b) > 0) {
        }
        if (told.size() <= acts.size()) acts[told.size() - 1]();
    }
};

// The stop signals as the test found them, given back afterwards.
struct SignalMask {
    sigset_t old;
    SignalMask() { sigprocmask(SIG_SETMASK, nullptr, &old); }
    ~SignalMask() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

TEST(Loop, CarriesADescriptorTurnsOnTheClockAndEndsOnAStopSignal) {
    SignalMask mask;
    TempDir dir;
    Settings s;
    s.outdir = dir.file("out");
    s.daemon_config = dir.file("quillbrix-config.txt");
    s.rrd_dir = dir.file("rrd");
    s.www_dir = dir.file("www");
    s.step = 1;
    s.heartbeat = 5;
    s.write_every = 2;
    ASSERT_EQ(mkdir(s.outdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(s.rrd_dir.c_str(), 0755), 0);
    write_text(s.daemon_config, "28FF3A017FFF0C10;kitchen\n");
    write_text(s.outdir + "/kitchenv.txt", "20.000\n");

    FakeClock clock;
    clock.wall = file_system_now(dir.path);
    std::vector<std::string> logged;
    Log log = [&](const std::string& m) { logged.push_back(m); };
    Loop loop(s, clock, log);  // before any thread, as main has it
    Recorder rec(s, clock, log, Log{});
    Store store(s, log);
    Site site(s, log);
    MqttOutput mqtt(s.mqtt, s.stale_after, clock);  // off: no mqtt_host
    rec.add_output(store);
    rec.add_output(site);
    rec.add_output(mqtt);
    std::string err;
    ASSERT_TRUE(rec.start(err)) << err;
    ASSERT_EQ(store.pending(), 1u);

    Pipe p;
    loop.carry(p);
    auto more = [&] { ASSERT_EQ(write(p.ends[1], "x", 1), 1); };
    p.acts.push_back([&] {
        // Both timers due at this turn: the reading taken at the start is
        // written and drawn.
        clock.advance(s.write_every);
        more();
    });
    p.acts.push_back([&] {
        // A reading, then the stop signal: both come at the next turn.
        write_text(s.outdir + "/kitchenv.txt", "21.000\n");
        raise(SIGTERM);
    });
    more();
    LoopParts parts{rec, store, site, mqtt, dir.file("rrd.conf"), nullptr, -1};
    EXPECT_EQ(loop.run(parts), 0);

    EXPECT_EQ(p.told, (std::vector<short>{POLLIN, POLLIN}));
    EXPECT_EQ(with(logged, "ending on Terminated"), 1u);
    // The first reading went out at the write, the second, taken as the
    // signal came, at the end.
    EXPECT_EQ(with(logged, "kitchen (28FF3A017FFF0C10): 1 of 1 kept readings written"), 1u);
    EXPECT_EQ(with(logged, "wrote 1 kept readings"), 1u);
    EXPECT_EQ(store.pending(), 0u);
    EXPECT_EQ(last_values(s.rrd_dir + "/28FF3A017FFF0C10.rrd")["temp"], "21");
    // Drawn at the write, from the file written just before, and not at the
    // end.
    EXPECT_EQ(site.drawings(), graphs_of(rec.status()[0].device).size());
    EXPECT_NE(read_file(s.www_dir + "/index.html").find("28FF3A017FFF0C10-temp-day.svg?t="), std::string::npos);
    EXPECT_TRUE(file_exists(s.www_dir + "/28FF3A017FFF0C10-temp-day.svg"));
}

// MQTT off, inotify is taken at most once a tick: a file closed again
// right after a batch waits for the clock to move on, then comes in the
// next one.
TEST(Loop, TakesInotifyAtMostOnceATick) {
    SignalMask mask;
    TempDir dir;
    Settings s;
    s.outdir = dir.file("out");
    s.daemon_config = dir.file("quillbrix-config.txt");
    s.rrd_dir = dir.file("rrd");
    s.www_dir = dir.file("www");
    s.step = 60;  // no step in the test: its safety net would look at the file
    s.heartbeat = 300;
    s.write_every = 120;
    ASSERT_EQ(mkdir(s.outdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(s.rrd_dir.c_str(), 0755), 0);
    write_text(s.daemon_config, "28FF3A017FFF0C10;kitchen\n");
    write_text(s.outdir + "/kitchenv.txt", "20.000\n");

    FakeClock clock;
    clock.wall = file_system_now(dir.path);
    Log log = [](const std::string&) {};
    Loop loop(s, clock, log);
    Recorder rec(s, clock, log, Log{});
    Store store(s, log);
    Site site(s, log);
    MqttOutput mqtt(s.mqtt, s.stale_after, clock);
    rec.add_output(store);
    rec.add_output(site);
    rec.add_output(mqtt);
    std::string err;
    ASSERT_TRUE(rec.start(err)) << err;

    Pipe p;
    loop.carry(p);
    auto more = [&] { ASSERT_EQ(write(p.ends[1], "x", 1), 1); };
    auto temp = [&] { return rec.status()[0].last.temp; };
    std::vector<double> seen;
    p.acts.push_back([&] {
        clock.advance(1);
        write_text(s.outdir + "/kitchenv.txt", "21.000\n");
        more();
    });
    p.acts.push_back([&] {
        seen.push_back(temp());  // taken in this turn's batch
        clock.advance(0.1);
        write_text(s.outdir + "/kitchenv.txt", "22.000\n");
        more();
    });
    p.acts.push_back([&] {
        seen.push_back(temp());  // within the tick: not yet
        clock.advance(1);
        more();
    });
    p.acts.push_back([&] {
        seen.push_back(temp());  // the next tick's batch
        raise(SIGTERM);
    });
    more();
    LoopParts parts{rec, store, site, mqtt, dir.file("rrd.conf"), nullptr, -1};
    EXPECT_EQ(loop.run(parts), 0);
    EXPECT_EQ(seen, (std::vector<double>{21, 21, 22}));
    EXPECT_EQ(p.told.size(), 4u);
}

}  // namespace
