// The recorder's loop in this process, on the test's clock: a descriptor it
// carries besides its own is polled and told, the timers fire as the clock
// moves, and a stop signal ends it in order, with what inotify told taken
// and everything kept written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>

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

// A value file the daemon wrote at time t of the test's clock.
void write_reading(const std::string& path, const std::string& text, double t) {
    write_text(path, text);
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// With the shipped step and write_every, a device without history has its
// graphs within two steps of its first reading, while the readings of a
// device with a history from before wait in memory for write_every.
TEST(Loop, ANewDevicesGraphsWithinTwoStepsOfItsFirstReading) {
    SignalMask mask;
    TempDir dir;
    Settings s;  // step 60, write_every 1800
    s.outdir = dir.file("out");
    s.daemon_config = dir.file("quillbrix-config.txt");
    s.rrd_dir = dir.file("rrd");
    s.www_dir = dir.file("www");
    ASSERT_EQ(s.step, 60);
    ASSERT_EQ(s.write_every, 1800);
    ASSERT_EQ(mkdir(s.outdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(s.rrd_dir.c_str(), 0755), 0);
    write_text(s.daemon_config, "28FF3A017FFF0C10;kitchen\n10A1B2C3D4000008;cellar\n");
    const std::string kitchen = s.outdir + "/kitchenv.txt", cellar = s.outdir + "/cellarv.txt";
    const std::string kitchen_rrd = s.rrd_dir + "/28FF3A017FFF0C10.rrd", cellar_rrd = s.rrd_dir + "/10A1B2C3D4000008.rrd";

    FakeClock clock;
    std::vector<std::string> logged;
    Log log = [&](const std::string& m) { logged.push_back(m); };
    {
        // The cellar's history, from an earlier run.
        Store before(s, log);
        Device cellar_dev{"10A1B2C3D4000008", "cellar", Kind::DS18S20, "", 1000};
        Reading r;
        r.time = clock.wall - 3600;
        r.temp = 12;
        ASSERT_EQ(before.add(cellar_dev, r), Store::Added);
        before.flush();
    }
    const std::string cellar_stored = info(cellar_rrd)["last_update"];
    ASSERT_NE(cellar_stored, "");
    write_reading(kitchen, "20.000\n", clock.wall - 1);
    write_reading(cellar, "13.0\n", clock.wall - 1);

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
    ASSERT_EQ(store.pending(), 2u) << (logged.empty() ? "" : logged[0]);

    const std::vector<Graph> kitchen_graphs = graphs_of(rec.status()[0].device);
    auto graphs_there = [&] {
        size_t n = 0;
        for (const Graph& g : kitchen_graphs) n += file_exists(s.www_dir + "/" + g.file);
        return n;
    };
    const std::string kitchen_day = s.www_dir + "/28FF3A017FFF0C10-temp-day.svg";
    std::vector<size_t> graphs_after;      // kitchen's graph files after each step
    std::vector<std::string> pages_after;  // the index after each step
    std::vector<size_t> known_after;       // steps of the kitchen's file with a value, after each step
    const double start = clock.wall;
    auto known = [&] {
        if (!file_exists(kitchen_rrd)) return size_t{0};
        Fetched f = fetch(kitchen_rrd, "AVERAGE", static_cast<time_t>(start) - 120,
                          static_cast<time_t>(start) + 240, 60);
        size_t n = 0;
        for (double v : f.column("temp")) n += !std::isnan(v);
        return n;
    };
    Pipe p;
    loop.carry(p);
    auto more = [&] { ASSERT_EQ(write(p.ends[1], "x", 1), 1); };
    auto a_step = [&] {
        graphs_after.push_back(graphs_there());
        pages_after.push_back(read_file(s.www_dir + "/index.html"));
        known_after.push_back(known());
        // A minute on, and a reading of each, taken at the step.
        clock.advance(s.step);
        write_reading(kitchen, "21.000\n", clock.wall - 1);
        write_reading(cellar, "14.0\n", clock.wall - 1);
        more();
    };
    for (int i = 0; i < 3; ++i) p.acts.push_back(a_step);
    p.acts.push_back([&] {
        graphs_after.push_back(graphs_there());
        pages_after.push_back(read_file(s.www_dir + "/index.html"));
        known_after.push_back(known());
        raise(SIGTERM);
    });
    more();
    LoopParts parts{rec, store, site, mqtt, dir.file("rrd.conf"), nullptr, -1};
    EXPECT_EQ(loop.run(parts), 0);

    // Before the first step: the page, no graph of the kitchen; after it,
    // every graph, and the page shows them.
    ASSERT_EQ(graphs_after.size(), 4u);
    EXPECT_EQ(graphs_after[0], 0u);
    EXPECT_NE(pages_after[0].find("no graph yet"), std::string::npos);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(graphs_after[i], kitchen_graphs.size()) << "after step " << i;
        EXPECT_NE(pages_after[i].find("<img src=\"28FF3A017FFF0C10-temp-day.svg?t="), std::string::npos) << i;
        EXPECT_EQ(pages_after[i].find("no graph yet"), std::string::npos) << i;
    }
    // From the second step on the kitchen's file holds a whole minute with
    // its value: a line to draw. (At the first one, a reading late in the
    // minute before leaves that minute unknown.)
    EXPECT_EQ(known_after[0], 0u);
    EXPECT_GE(known_after[2], 1u);
    EXPECT_GE(known_after[3], 2u);
    // The cellar's file was written only at the end.
    EXPECT_EQ(with(logged, "wrote 4 kept readings"), 1u) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(last_values(cellar_rrd)["temp"], "14");
    EXPECT_EQ(last_values(kitchen_rrd)["temp"], "21");
}

// One device (kitchen) and the whole wiring on the test's clock, with a
// pipe the loop carries for the test's acts and, last, an output of the
// test's own.
struct OneDevice {
    struct Eager : Output {
        long long want = -1;  // what wants_next_in answers for kitchen
        long long wants_next_in(const Device& d) override { return d.name == "kitchen" ? want : -1; }
    };
    SignalMask mask;
    TempDir dir;
    Settings s;
    FakeClock clock;
    Log log = [](const std::string&) {};
    std::unique_ptr<Loop> loop;
    std::unique_ptr<Recorder> rec;
    std::unique_ptr<Store> store;
    std::unique_ptr<Site> site;
    std::unique_ptr<MqttOutput> mqtt;
    Eager eager;
    Pipe p;
    // more_conf: further lines of the daemon's configuration.
    explicit OneDevice(const std::string& more_conf = "") {
        s.outdir = dir.file("out");
        s.daemon_config = dir.file("quillbrix-config.txt");
        s.rrd_dir = dir.file("rrd");
        s.www_dir = dir.file("www");
        s.step = 60;  // no step in the test: its safety net would look at the file
        s.heartbeat = 300;
        s.write_every = 120;
        EXPECT_EQ(mkdir(s.outdir.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(s.rrd_dir.c_str(), 0755), 0);
        write_text(s.daemon_config, "28FF3A017FFF0C10;kitchen\n" + more_conf);
        write("20.000");
        clock.wall = file_system_now(dir.path);
        loop = std::make_unique<Loop>(s, clock, log);
        rec = std::make_unique<Recorder>(s, clock, log, Log{});
        store = std::make_unique<Store>(s, log);
        site = std::make_unique<Site>(s, log);
        mqtt = std::make_unique<MqttOutput>(s.mqtt, s.stale_after, clock);
        rec->add_output(*store);
        rec->add_output(*site);
        rec->add_output(*mqtt);
        rec->add_output(eager);
        std::string err;
        EXPECT_TRUE(rec->start(err)) << err;
        loop->carry(p);
    }
    void write(const std::string& value) { write_text(s.outdir + "/kitchenv.txt", value + "\n"); }
    void more() { ASSERT_EQ(::write(p.ends[1], "x", 1), 1); }
    // The first act: a second on, kitchen written, taken by the next
    // turn's batch.
    void batch_of(const std::string& value) {
        p.acts.push_back([this, value] {
            clock.advance(1);
            write(value);
            more();
        });
    }
    double temp() const { return rec->status()[0].last.temp; }
    int run() {
        more();
        LoopParts parts{*rec, *store, *site, *mqtt, dir.file("rrd.conf"), nullptr, -1};
        return loop->run(parts);
    }
};

// Inotify is taken at most once a tick: a file closed again right after a
// batch waits for the clock to move on, then comes in the next one.
TEST(Loop, TakesInotifyAtMostOnceATick) {
    OneDevice t;
    std::vector<double> seen;
    t.batch_of("21.000");
    t.p.acts.push_back([&] {
        seen.push_back(t.temp());  // taken in this turn's batch
        t.clock.advance(0.1);
        t.write("22.000");
        t.more();
    });
    t.p.acts.push_back([&] {
        seen.push_back(t.temp());  // within the tick: not yet
        t.clock.advance(1);
        t.more();
    });
    t.p.acts.push_back([&] {
        seen.push_back(t.temp());  // the next tick's batch
        raise(SIGTERM);
    });
    EXPECT_EQ(t.run(), 0);
    EXPECT_EQ(seen, (std::vector<double>{21, 21, 22}));
    EXPECT_EQ(t.p.told.size(), 4u);
}

// A device whose next reading an output wants as it comes is taken at once
// within a tick, once; after that its readings wait for the batch again.
TEST(Loop, AReadingAnOutputWantsAtOnceIsTakenWithinTheTick) {
    OneDevice t;
    std::vector<double> seen;
    t.batch_of("21.000");
    t.p.acts.push_back([&] {
        seen.push_back(t.temp());  // the batch
        t.clock.advance(0.1);
        t.eager.want = 0;  // from the next turn on
        t.more();
    });
    t.p.acts.push_back([&] {
        t.write("22.000");  // within the tick
        t.more();
    });
    t.p.acts.push_back([&] {
        seen.push_back(t.temp());  // taken as it came
        t.eager.want = -1;
        t.write("23.000");
        t.more();
    });
    t.p.acts.push_back([&] {
        seen.push_back(t.temp());  // wanted no more: waits for the tick
        t.clock.advance(1);
        t.more();
    });
    t.p.acts.push_back([&] {
        seen.push_back(t.temp());
        raise(SIGTERM);
    });
    EXPECT_EQ(t.run(), 0);
    EXPECT_EQ(seen, (std::vector<double>{21, 22, 22, 23}));
}

// Whether a close within the tick is taken as it comes, by how soon the
// output wants the device's next reading: a reading wanted before the tick
// is over is watched for ahead of time, without a wake-up of its own; one
// wanted later waits for the batch (the first close after the tick wakes
// the loop anyway).
TEST(Loop, AFileIsWatchedAheadWhenItsReadingIsWantedWithinTheTick) {
    struct Case {
        long long want;
        double seen;  // kitchen's temperature right after the close
    } cases[] = {{0, 22}, {500, 22}, {5000, 21}, {-1, 21}};
    for (const Case& c : cases) {
        OneDevice t;
        double seen = 0;
        t.batch_of("21.000");
        t.p.acts.push_back([&] {
            t.clock.advance(0.1);  // the batch took 21; the tick goes on for 0.9 s
            t.eager.want = c.want;
            t.more();
        });
        t.p.acts.push_back([&] {
            t.write("22.000");
            t.more();
        });
        t.p.acts.push_back([&] {
            seen = t.temp();
            raise(SIGTERM);
        });
        EXPECT_EQ(t.run(), 0);
        EXPECT_EQ(seen, c.seen) << "wanted in " << c.want << " ms";
    }
}

// A batch comes with a wake-up for a file wanted at once when half the
// tick is over: the other files closed meanwhile are taken with it; before
// that, they wait for the tick.
TEST(Loop, TheBatchComesWithAWakeUpInTheSecondHalfOfTheTick) {
    struct Case {
        double after;   // seconds since the last batch
        double cellar;  // its temperature once kitchen's close was taken
    } cases[] = {{0.2, 10}, {0.6, 11}};
    for (const Case& c : cases) {
        OneDevice t("28FF3A017FFF0C22;cellar\n");
        write_text(t.s.outdir + "/cellarv.txt", "10.000\n");
        double cellar = 0, kitchen = 0;
        t.batch_of("21.000");
        t.p.acts.push_back([&] {
            t.eager.want = 0;  // the batch took 21; kitchen is watched from the next turn on
            t.more();
        });
        t.p.acts.push_back([&] {
            t.clock.advance(c.after);
            write_text(t.s.outdir + "/cellarv.txt", "11.000\n");
            t.write("22.000");
            t.more();
        });
        t.p.acts.push_back([&] {
            for (const DeviceStatus& st : t.rec->status())
                (st.device.name == "kitchen" ? kitchen : cellar) = st.last.temp;
            raise(SIGTERM);
        });
        EXPECT_EQ(t.run(), 0);
        EXPECT_EQ(kitchen, 22) << c.after;
        EXPECT_EQ(cellar, c.cellar) << c.after;
    }
}

}  // namespace
