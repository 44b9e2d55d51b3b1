// The RRD files written through a real RRD daemon (rrdcached, started here
// on a socket of its own): the updates go to the daemon, the files hold them
// once the daemon writes them out, a drawing writes them out first, and a
// daemon that is not there keeps the readings until it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "recorder/graphs.h"
#include "recorder/site.h"
#include "recorder/store.h"
#include "rrd_fixture.h"
#include "rrdutil.h"
#include "testutil.h"

extern "C" {
#include <rrd_client.h>
}

using namespace recorder;

namespace {

constexpr time_t kT0 = 1700000000;  // on a whole minute

// rrdcached in the foreground, writing only when told to flush (its write
// delay is longer than any test), so what reaches a file came either by a
// flush or not at all.
struct Cached {
    std::string sock;
    pid_t pid = -1;
    Cached(const std::string& dir, const std::string& socket) : sock(socket) {
        const std::string pidfile = dir + "/rrdcached.pid";
        pid = start_child({"/usr/bin/rrdcached", "-g", "-l", "unix:" + sock, "-p", pidfile, "-b", dir, "-w", "3600", "-F"},
                          "");
        for (int i = 0; i < 200 && !file_exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Cached() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

struct CachedStore : ::testing::Test {
    TempDir dir;
    Settings s;
    std::vector<std::string> logged;
    std::string sock;
    CachedStore() {
        signal(SIGPIPE, SIG_IGN);  // as the recorder's loop does: a daemon gone is an error, not an end
        s.rrd_dir = dir.path + "/rrd";
        mkdir(s.rrd_dir.c_str(), 0755);
        s.step = 1;
        s.heartbeat = 5;
        sock = dir.path + "/rrdcached.sock";
        s.rrdcached = "unix:" + sock;
    }
    Store make() {
        return Store(s, [this](const std::string& m) { logged.push_back(m); });
    }
    time_t last_update(const Device& d) {
        rrd_clear_error();
        time_t t = rrd_last_r(rrd_path(s, d.id).c_str());
        rrd_clear_error();
        return t;
    }
    bool said(const std::string& what) const {
        for (const std::string& m : logged)
            if (m.find(what) != std::string::npos) return true;
        return false;
    }
};

TEST_F(CachedStore, ReadingsGoThroughTheDaemonAndADrawingWritesThemOut) {
    if (access("/usr/bin/rrdcached", X_OK) != 0) GTEST_SKIP() << "rrdcached is not installed";
    Cached daemon(dir.path, sock);
    ASSERT_TRUE(file_exists(sock));
    Store st = make();
    const Device d = rrd_device(Kind::DS18B20, "28FF3A017FFF0C10", "kitchen");
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(st.add(d, temp_at(kT0 + i, 20 + i * 0.5)), Store::Added);
    st.flush();
    EXPECT_EQ(st.pending(), 0u);
    EXPECT_TRUE(logged.empty()) << logged.front();
    // Made here, updated by the daemon, which holds the updates for now.
    ASSERT_TRUE(file_exists(rrd_path(s, d.id)));
    EXPECT_LT(last_update(d), kT0 + 10);

    // A drawing asks the daemon to write the file out before reading it.
    GraphDrawer drawer;
    drawer.daemon = s.rrdcached;
    const std::string www = dir.path + "/www";
    mkdir(www.c_str(), 0755);
    GraphDrawer::Result r = drawer.draw(d, rrd_path(s, d.id), www, kT0 + 11);
    EXPECT_EQ(r.failed, 0) << r.error;
    EXPECT_GT(r.drawn, 0);
    EXPECT_EQ(last_update(d), kT0 + 10);
    Fetched f = fetch(rrd_path(s, d.id), "AVERAGE", kT0, kT0 + 10);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_NEAR(f.at("temp", kT0 + 10), 25.0, 1e-9);
    EXPECT_NEAR(f.at("temp", kT0 + 5), 22.5, 1e-9);
    for (const Graph& g : graphs_of(d)) EXPECT_TRUE(file_exists(www + "/" + g.file)) << g.file;

    // Started again (a new store, the file as the daemon left it): the next
    // readings follow on, none taken twice.
    Store again = make();
    EXPECT_EQ(again.add(d, temp_at(kT0 + 9, 99)), Store::Past);
    EXPECT_EQ(again.add(d, temp_at(kT0 + 10, 99)), Store::Duplicate);
    EXPECT_EQ(again.add(d, temp_at(kT0 + 11, 26)), Store::Added);
    again.flush();
    EXPECT_EQ(again.pending(), 0u);
}

TEST_F(CachedStore, ADaemonNotThereKeepsTheReadingsAndIsSaidOnce) {
    if (access("/usr/bin/rrdcached", X_OK) != 0) GTEST_SKIP() << "rrdcached is not installed";
    Store st = make();
    const Device d = rrd_device(Kind::DS18B20, "28FF3A017FFF0C10", "kitchen");
    for (int i = 1; i <= 5; ++i) st.add(d, temp_at(kT0 + i, 20));
    st.flush();
    EXPECT_EQ(st.pending(), 5u);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("the RRD daemon at " + s.rrdcached + " is not reached"), std::string::npos) << logged[0];
    st.add(d, temp_at(kT0 + 6, 21));
    st.flush();
    EXPECT_EQ(st.pending(), 6u);
    EXPECT_EQ(logged.size(), 1u) << "said once until it is back";

    Cached daemon(dir.path, sock);
    ASSERT_TRUE(file_exists(sock));
    st.flush();
    EXPECT_EQ(st.pending(), 0u);
    EXPECT_TRUE(said("is reached again"));
    rrd_clear_error();
    ASSERT_EQ(rrdc_flush_if_daemon(s.rrdcached.c_str(), rrd_path(s, d.id).c_str()), 0);
    EXPECT_EQ(last_update(d), kT0 + 6);
}

TEST_F(CachedStore, ADaemonThatGoesAwayKeepsWhatItDidNotTake) {
    if (access("/usr/bin/rrdcached", X_OK) != 0) GTEST_SKIP() << "rrdcached is not installed";
    Store st = make();
    const Device d = rrd_device(Kind::DS18B20, "28FF3A017FFF0C10", "kitchen");
    {
        Cached daemon(dir.path, sock);
        ASSERT_TRUE(file_exists(sock));
        st.add(d, temp_at(kT0 + 1, 20));
        st.flush();
        EXPECT_EQ(st.pending(), 0u);
    }  // ends, writing out what it held
    EXPECT_EQ(last_update(d), kT0 + 1);
    st.add(d, temp_at(kT0 + 2, 21));
    st.flush();
    EXPECT_EQ(st.pending(), 1u);
    Cached back(dir.path, sock);
    ASSERT_TRUE(file_exists(sock));
    st.flush();
    EXPECT_EQ(st.pending(), 0u);
}

// A young device through the daemon: the store sends its readings every
// step and the site draws it every step, which has the daemon write the
// file out; once its history spans write_every, a step does neither.
TEST_F(CachedStore, AYoungDeviceIsDrawnEveryStepThroughTheDaemon) {
    if (access("/usr/bin/rrdcached", X_OK) != 0) GTEST_SKIP() << "rrdcached is not installed";
    Cached daemon(dir.path, sock);
    ASSERT_TRUE(file_exists(sock));
    s.step = 60;
    s.heartbeat = 300;
    s.write_every = 1800;
    s.www_dir = dir.path + "/www";
    Store st = make();
    Site site(s, [this](const std::string& m) { logged.push_back(m); });
    const Device d = rrd_device(Kind::DS18B20, "28FF3A017FFF0C10", "kitchen");
    std::vector<DeviceStatus> all(1);
    all[0].device = d;
    all[0].has_reading = true;
    double t = kT0 + 5;
    // A step: a reading every 10 s before it, then the outputs in order.
    auto a_step = [&] {
        for (int i = 0; i < 6; ++i, t += 10) {
            all[0].last = temp_at(t, 20);
            st.reading_taken(all[0]);
        }
        st.step(all, t);
        site.step(all, t);
    };
    unsigned long drawn = 0;
    int steps = 0;
    for (; steps < 29; ++steps) {
        a_step();
        EXPECT_EQ(last_update(d), static_cast<time_t>(t - 10)) << "written out at step " << steps;
        EXPECT_GT(site.drawings(), drawn) << "drawn at step " << steps;
        drawn = site.drawings();
    }
    EXPECT_TRUE(file_exists(s.www_dir + "/28FF3A017FFF0C10-temp-day.svg"));
    // Grown up: the readings wait for write_every, the graphs with them.
    for (int i = 0; i < 4; ++i) a_step();  // the 30th step the last one written
    EXPECT_EQ(st.pending(), 18u);
    drawn = site.drawings();
    a_step();
    EXPECT_EQ(site.drawings(), drawn) << "drawn at a step when grown up";
    EXPECT_TRUE(logged.empty()) << logged.front();
}

}  // namespace
