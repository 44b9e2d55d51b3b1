// The whole chain: the adapter simulator, the real daemon and the real
// recorder. What the RRD files hold after a run matches the value files;
// special files at value paths neither hang nor mislead the recorder; the
// output directory removed and made again; SIGTERM writes what was kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "rrdutil.h"
#include "run_fixture.h"

namespace {

// What each value file of the sample bus holds, and the RRD's last values.
struct Expect {
    const char* id;
    const char* file;
    const char* content;
    std::map<std::string, std::string> last;
};

const std::vector<Expect> kSample = {
    {"10A1B2C3D4000008", "cellarv.txt", "21.5\n", {{"temp", "21.5"}}},
    {"28FF3A017FFF0C10", "kitchenv.txt", "-10.125\n", {{"temp", "-10.125"}}},
    {"1D00000000000001", "meterv.txt", "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n",
     {{"energy", "1000"}, {"wh", "1000"}, {"cons", "100"}, {"limit", "0"}}},
    {"28AA00000000000B", "climatev.txt", " 25.000;45;50;60;0\nT[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n",
     {{"temp", "25"}, {"rlf", "45"}, {"rli", "50"}, {"rlq", "60"}, {"limit", "0"}}},
    {"S01", "heatingv.txt", "153\n", {{"energy", "153"}, {"wh", "153"}}},
    {"S02", "waterv.txt", "456\n", {{"energy", "456"}, {"wh", "456"}}},
};

const char kKitchen[] = "kitchen (28FF3A017FFF0C10): temp -10.125 at ";

struct Chain : ::testing::Test, RecorderDir {
    TempDir dlogs;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Running> daemon, rec;

    void start_all(const std::string& settings, const std::string& extra_config = "") {
        write_text(daemon_config, std::string(kSampleConfig) + extra_config);
        mkdir(outdir.c_str(), 0755);
        configure(settings);
        sim = std::make_unique<Sim>(work.path, kSampleBus);
        start_daemon();
        rec = std::make_unique<Running>(args({"-v"}), work.path, logs.path);
    }
    void start_daemon() {
        daemon = std::make_unique<Running>(std::vector<std::string>{QB_DAEMON, sim->link, "out/", "-m"}, work.path,
                                           dlogs.path);
    }
    size_t kitchen_readings() const { return count(rec->out(), kKitchen); }
    bool readings_at_least(size_t n, int timeout_ms) {
        return wait_for([&] { return kitchen_readings() >= n || rec->ended(); }, timeout_ms) && !rec->ended();
    }
    // SIGTERM and the status the recorder ends with.
    int stop_recorder() {
        kill(rec->pid, SIGTERM);
        if (!rec->wait_end(10000)) return -100;
        return rec->status;
    }
    static time_t mtime(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
    }
};

TEST_F(Chain, RrdFilesHoldWhatTheValueFilesSaid) {
    time_t t_start = time(nullptr);
    start_all("step = 1\nheartbeat = 10\nwrite_every = 2\n");
    ASSERT_TRUE(readings_at_least(4, 60000)) << rec->why() << daemon->why();
    // The daemon stops first, so the value files stand still and the
    // recorder has their last version.
    daemon->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(stop_recorder(), 0) << rec->why();

    for (const Expect& e : kSample) {
        const std::string value_file = outdir + "/" + e.file;
        ASSERT_EQ(read_file(value_file), e.content) << e.file;
        time_t when = 0;
        EXPECT_EQ(last_values(rrd(e.id), &when), e.last) << e.id;
        EXPECT_EQ(when, mtime(value_file)) << e.id << ": the last reading is the file's last version";
    }
    // Every row with a value holds the sensor's one temperature; the
    // constant counters give no energy.
    time_t t_end = time(nullptr);
    Fetched k = fetch(rrd("28FF3A017FFF0C10"), "AVERAGE", t_start, t_end);
    ASSERT_TRUE(k.ok) << k.error;
    int known = 0;
    for (double v : k.column("temp"))
        if (!std::isnan(v)) {
            ++known;
            EXPECT_DOUBLE_EQ(v, -10.125);
        }
    EXPECT_GE(known, 4);
    Fetched m = fetch(rrd("1D00000000000001"), "AVERAGE", t_start, t_end);
    ASSERT_TRUE(m.ok) << m.error;
    known = 0;
    for (size_t i = 0; i < m.rows.size(); ++i) {
        double e = m.column("energy")[i], w = m.column("wh")[i];
        if (std::isnan(e)) continue;
        ++known;
        EXPECT_EQ(e, 0);
        EXPECT_NEAR(w, 1000, 1e-9);
    }
    EXPECT_GE(known, 2);
}

TEST_F(Chain, SpecialFilesAtValuePathsNeitherHangNorMislead) {
    // Three configured devices that are not on the bus: the daemon never
    // writes their value files, and something else stands there.
    mkdir(outdir.c_str(), 0755);
    write_text(work.file("elsewhere"), "21.000\n");
    ASSERT_EQ(symlink(work.file("elsewhere").c_str(), (outdir + "/ghostlinkv.txt").c_str()), 0);
    ASSERT_EQ(mkdir((outdir + "/ghostdirv.txt").c_str(), 0755), 0);
    write_text(outdir + "/ghostdirv.txt/x", "21.000\n");
    start_all("step = 1\nheartbeat = 10\nwrite_every = 2\n",
              "28FF00000000DEAD;ghostfifo\n28FF00000000BEEF;ghostlink\n28FF0000000CAFE0;ghostdir\n");
    ASSERT_TRUE(readings_at_least(1, 60000)) << rec->why() << daemon->why();
    // A FIFO planted while it runs: it must not open it and wait for a writer.
    ASSERT_EQ(mkfifo((outdir + "/ghostfifov.txt").c_str(), 0644), 0);
    size_t before = kitchen_readings();
    ASSERT_TRUE(readings_at_least(before + 3, 60000)) << rec->why();
    EXPECT_EQ(stop_recorder(), 0) << rec->why();

    const std::string err = rec->err(), out = rec->out();
    EXPECT_EQ(count(err, "ghostfifo (28FF00000000DEAD): " + outdir + "/ghostfifov.txt rejected: is a FIFO, not a regular file"), 0u)
        << "-v tells every rejection on standard output";
    EXPECT_EQ(count(out, "ghostfifo (28FF00000000DEAD): " + outdir + "/ghostfifov.txt rejected: is a FIFO, not a regular file\n"), 1u) << out;
    EXPECT_EQ(count(out, "ghostlink (28FF00000000BEEF): " + outdir + "/ghostlinkv.txt rejected: is a symbolic link, not a regular file\n"), 1u) << out;
    EXPECT_EQ(count(out, "ghostdir (28FF0000000CAFE0): " + outdir + "/ghostdirv.txt rejected: is a directory, not a regular file\n"), 1u) << out;
    // No reading of them, no history.
    EXPECT_EQ(count(out, "ghostlink (28FF00000000BEEF): temp"), 0u);
    EXPECT_EQ(count(out, "ghostdir (28FF0000000CAFE0): temp"), 0u);
    for (const char* id : {"28FF00000000DEAD", "28FF00000000BEEF", "28FF0000000CAFE0"})
        EXPECT_FALSE(file_exists(rrd(id))) << id;
    EXPECT_EQ(last_values(rrd("28FF3A017FFF0C10"))["temp"], "-10.125");
}

TEST_F(Chain, OutputDirectoryRemovedAndMadeAgain) {
    // A step of a minute: all of this happens before the first one, through
    // inotify alone. Nothing is written before the end.
    start_all("step = 60\nwrite_every = 3600\n");
    ASSERT_TRUE(readings_at_least(1, 60000)) << rec->why() << daemon->why();
    // The daemon's service stops and takes its runtime directory along.
    daemon->stop();
    ASSERT_EQ(system(("rm -rf '" + outdir + "'").c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return rec->err().find(outdir + " is gone: waiting for it to come back") != std::string::npos; }, 10000))
        << rec->why();
    ASSERT_EQ(mkdir(outdir.c_str(), 0755), 0);
    ASSERT_TRUE(wait_for([&] { return rec->err().find("watching " + outdir + " again") != std::string::npos; }, 10000))
        << rec->why();
    const time_t restart = time(nullptr);
    const size_t before = kitchen_readings();
    start_daemon();
    ASSERT_TRUE(readings_at_least(before + 2, 60000)) << rec->why() << daemon->why();
    daemon->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(stop_recorder(), 0) << rec->why();
    time_t when = 0;
    EXPECT_EQ(last_values(rrd("28FF3A017FFF0C10"), &when)["temp"], "-10.125");
    EXPECT_GE(when, restart);
    EXPECT_EQ(when, mtime(outdir + "/kitchenv.txt"));
}

// Devices with a history from before: their readings wait in memory for
// write_every (a device without one is written every step while young).
TEST_F(Chain, SigtermWritesWhatWasKept) {
    const std::string settings = "step = 1\nheartbeat = 10\nwrite_every = 3600\n";
    write_text(daemon_config, kSampleConfig);
    ASSERT_EQ(mkdir(outdir.c_str(), 0755), 0);
    configure(settings);
    const time_t t_rec = time(nullptr);
    for (const Expect& e : kSample) {
        const std::string f = outdir + "/" + e.file;
        write_text(f, e.content);
        struct timespec ts[2] = {{t_rec - 60, 0}, {t_rec - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
    }
    ProcResult once = run_program(args({"--once"}), work.path, 20000);
    ASSERT_EQ(once.status, 0) << once.err;
    std::map<std::string, std::string> stored;
    for (const Expect& e : kSample) stored[e.id] = info(rrd(e.id))["last_update"];
    ASSERT_EQ(stored["28FF3A017FFF0C10"], std::to_string(t_rec - 60));

    start_all(settings);
    // Seven readings: however fast the daemon's cycles come, they span more
    // than the first steps after the gap.
    ASSERT_TRUE(readings_at_least(7, 60000)) << rec->why() << daemon->why();
    // Kept in memory so far: nothing written since.
    for (const Expect& e : kSample) EXPECT_EQ(info(rrd(e.id))["last_update"], stored[e.id]) << e.id;
    daemon->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(stop_recorder(), 0) << rec->why();
    EXPECT_NE(rec->err().find("ending on Terminated"), std::string::npos) << rec->why();
    EXPECT_NE(rec->err().find(" kept readings"), std::string::npos) << rec->why();
    for (const Expect& e : kSample) {
        time_t when = 0;
        EXPECT_EQ(last_values(rrd(e.id), &when), e.last) << e.id;
        EXPECT_EQ(when, mtime(outdir + "/" + e.file)) << e.id;
    }
    // Every step from the first reading kept to the last has its value.
    time_t last = mtime(outdir + "/kitchenv.txt");
    Fetched k = fetch(rrd("28FF3A017FFF0C10"), "AVERAGE", t_rec - 5, last);
    ASSERT_TRUE(k.ok) << k.error;
    // librrd counts the unknown stretch of a step in whole seconds: the
    // interval that follows a gap longer than the heartbeat (from the history
    // before to the second reading) comes out a little off its value, at a
    // step of 1 s by up to half, at the shipped 60 s by a second's share
    // (20 °C reads 19.77).
    time_t first = 0;
    for (time_t t = t_rec - 4; t <= last && !first; ++t)
        if (k.at("temp", t) == -10.125) first = t;
    ASSERT_NE(first, 0);
    EXPECT_GE(last - first, 3) << "seven readings span several seconds, the first two after the gap";
    for (time_t t = first; t <= last; ++t) EXPECT_DOUBLE_EQ(k.at("temp", t), -10.125) << t - first;
}

}  // namespace
