// The recorder's core in this process, with real value files, inotify and
// real RRD files: which writes it takes, what it skips, rejects and warns
// about, staleness, devices that appear or are renamed, and an output
// directory that goes away and comes back. Its clock is the test's: the
// readings' times (the files' mtimes) are set against it where they count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_clock.h"
#include "recorder/recorder.h"
#include "recorder/store.h"
#include "rrdutil.h"
#include "testutil.h"

using namespace recorder;

namespace {

// Writes a file the way the daemon does: truncating open, one write, close.
void daemon_write(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

void set_mtime(const std::string& path, double t) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - static_cast<double>(static_cast<time_t>(t))) * 1e9);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

size_t with(const std::vector<std::string>& v, const std::string& part) {
    size_t n = 0;
    for (const auto& s : v) n += s.find(part) != std::string::npos;
    return n;
}

// An output of the test's own, registered after the RRD store: what the
// core tells it, and what it answers when asked.
struct Witness : Output {
    const Store* store = nullptr;
    std::vector<std::vector<DeviceStatus>> device_sets;
    std::vector<DeviceStatus> readings, stale_changes;
    std::vector<size_t> kept;         // the store's readings kept when each reading is told
    std::vector<std::string> timers;  // "step", "flush" and "draw", in order
    std::vector<double> times;        // the `now` of each step and draw
    std::string refused;              // an ID it cannot take
    double end = 0;                   // where its history of every device ends

    bool can_take(const Device& d, std::string& why) override {
        if (d.id != refused) return true;
        why = "the witness refuses it";
        return false;
    }
    double history_end(const Device&) override { return end; }
    void devices_known(const std::vector<DeviceStatus>& all) override { device_sets.push_back(all); }
    void reading_taken(const DeviceStatus& st) override {
        readings.push_back(st);
        kept.push_back(store->pending());
    }
    void staleness_changed(const DeviceStatus& st) override { stale_changes.push_back(st); }
    void step(const std::vector<DeviceStatus>& all, double now) override {
        timers.push_back("step " + std::to_string(all.size()));
        times.push_back(now);
    }
    void flush() override { timers.push_back("flush"); }
    void draw(const std::vector<DeviceStatus>& all, double now) override {
        timers.push_back("draw " + std::to_string(all.size()));
        times.push_back(now);
    }
};

struct Core : ::testing::Test {
    TempDir dir;
    Settings s;
    FakeClock clock;
    std::vector<std::string> logged, notes;
    std::unique_ptr<Store> store;
    Witness told;
    std::vector<DeviceStatus>& readings = told.readings;
    std::vector<DeviceStatus>& stale_changes = told.stale_changes;
    std::vector<std::vector<DeviceStatus>>& device_sets = told.device_sets;
    std::unique_ptr<Recorder> rec;
    bool verbose = false;

    Core() {
        s.outdir = dir.file("out");
        s.daemon_config = dir.file("quillbrix-config.txt");
        s.rrd_dir = dir.file("rrd");
        s.www_dir = dir.file("www");
        s.step = 1;
        s.heartbeat = 5;
        s.stale_after = 30;
        mkdir(s.outdir.c_str(), 0755);
        mkdir(s.rrd_dir.c_str(), 0755);
        write_text(s.daemon_config, "28FF3A017FFF0C10;kitchen\n");
        // Files the test writes are dated now: so is the recorder's clock.
        clock.wall = file_system_now(dir.path);
    }
    std::string out(const std::string& name) const { return s.outdir + "/" + name; }
    void start() {
        Log log = [this](const std::string& m) { logged.push_back(m); };
        Log note;
        if (verbose) note = [this](const std::string& m) { notes.push_back(m); };
        rec = std::make_unique<Recorder>(s, clock, log, note);
        store = std::make_unique<Store>(s, log, true, &clock);
        told.store = store.get();
        rec->add_output(*store);
        rec->add_output(told);
        std::string err;
        ASSERT_TRUE(rec->start(err)) << err;
    }
    // Lets inotify's events in for a while, as the main loop does.
    void pump(int ms = 150) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{rec->fd(), POLLIN, 0};
            if (poll(&p, 1, 10) > 0) rec->events();
        }
    }
    DeviceStatus status_of(const std::string& id) const {
        for (const DeviceStatus& d : rec->status())
            if (d.device.id == id) return d;
        return DeviceStatus{};
    }
};

TEST_F(Core, EachWriteTakenThroughInotifyOnce) {
    start();
    EXPECT_TRUE(readings.empty());
    for (const char* v : {"20.000\n", "20.500\n", "21.000\n"}) {
        daemon_write(out("kitchenv.txt"), v);
        pump();
    }
    // Moved into place, as a careful writer does.
    write_text(dir.file("tmp"), "21.500\n");
    ASSERT_EQ(rename(dir.file("tmp").c_str(), out("kitchenv.txt").c_str()), 0);
    pump();
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_EQ(readings[0].last.temp, 20);
    EXPECT_EQ(readings[3].last.temp, 21.5);
    EXPECT_EQ(readings[3].device.name, "kitchen");
    EXPECT_EQ(readings[3].value_file, out("kitchenv.txt"));
    // The store had each reading before the outputs after it were told.
    EXPECT_EQ(told.kept, (std::vector<size_t>{1, 2, 3, 4}));
    // The step's stat finds nothing new.
    rec->step();
    rec->step();
    EXPECT_EQ(readings.size(), 4u);

    rec->flush();
    EXPECT_EQ(list_files(s.rrd_dir), std::vector<std::string>{"28FF3A017FFF0C10.rrd"});
    time_t when = 0;
    auto last = last_values(s.rrd_dir + "/28FF3A017FFF0C10.rrd", &when);
    EXPECT_EQ(last["temp"], "21.5");
    struct stat st;
    ASSERT_EQ(stat(out("kitchenv.txt").c_str(), &st), 0);
    EXPECT_EQ(when, st.st_mtim.tv_sec);
}

TEST_F(Core, StepCatchesWhatInotifyDidNotTell) {
    start();
    daemon_write(out("kitchenv.txt"), "19.000\n");
    rec->step();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].last.temp, 19);
    pump();  // the event of that write comes late: the same file, not taken twice
    EXPECT_EQ(readings.size(), 1u);
}

TEST_F(Core, EmptyFileReadAgainAfterAShortWaitThenSkipped) {
    start();
    // Truncated and closed, then written during the recorder's pause
    // without a close event: only the second read after the short wait can
    // see the value.
    int fd = open(out("kitchenv.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    int late = open(out("kitchenv.txt").c_str(), O_WRONLY);
    ASSERT_GE(late, 0);
    bool written = false;
    clock.during_sleep = [&] {
        if (written) return;
        written = true;
        ASSERT_EQ(write(late, "22.000\n", 7), 7);
    };
    pump();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].last.temp, 22);
    EXPECT_EQ(clock.slept, std::vector<int>{Recorder::kRetryMs});
    close(late);
    pump();

    // Empty for good: read again once after the pause, then skipped, no error.
    daemon_write(out("kitchenv.txt"), "");
    pump();
    EXPECT_EQ(clock.slept.size(), 2u);
    EXPECT_EQ(readings.size(), 1u);
    EXPECT_EQ(status_of("28FF3A017FFF0C10").rejected, 0u);
    EXPECT_EQ(with(logged, "rejected"), 0u);
    daemon_write(out("kitchenv.txt"), "22.500\n");
    pump();
    ASSERT_EQ(readings.size(), 2u);
}

TEST_F(Core, GarbageCountedAndToldOnceInAWhile) {
    start();
    const std::vector<std::string> garbage = {"secret-one\n", "secret-two\n", std::string("21.5\0\n", 6), "130.000\n"};
    for (const std::string& g : garbage) {
        daemon_write(out("kitchenv.txt"), g);
        pump();
    }
    EXPECT_TRUE(readings.empty());
    EXPECT_EQ(status_of("28FF3A017FFF0C10").rejected, 4u);
    ASSERT_EQ(with(logged, "rejected"), 1u);
    // What the file held is not repeated: the directory is group-writable.
    EXPECT_EQ(with(logged, "secret"), 0u);
    EXPECT_EQ(with(logged, "kitchen (28FF3A017FFF0C10): " + out("kitchenv.txt") + " rejected: "), 1u);

    // The quiet period over, the next one is told with the count of those
    // that were not.
    clock.advance(Recorder::kQuietSeconds - 1);
    daemon_write(out("kitchenv.txt"), "still-quiet\n");
    pump();
    EXPECT_EQ(with(logged, "rejected"), 1u);
    clock.advance(1);
    daemon_write(out("kitchenv.txt"), "told-again\n");
    pump();
    EXPECT_EQ(status_of("28FF3A017FFF0C10").rejected, 6u);
    ASSERT_EQ(with(logged, "rejected"), 2u);
    EXPECT_EQ(with(logged, "rejected: not a temperature with 3 decimals (4 more rejected since the last message)"), 1u)
        << logged.back();
}

TEST_F(Core, VerboseTellsEveryReadingTakenOrRejected) {
    verbose = true;
    start();
    daemon_write(out("kitchenv.txt"), "20.000\n");
    pump();
    daemon_write(out("kitchenv.txt"), "garbage\n");
    pump();
    daemon_write(out("kitchenv.txt"), "garbage!\n");
    pump();
    EXPECT_EQ(with(notes, "kitchen (28FF3A017FFF0C10): temp 20 at "), 1u);
    EXPECT_EQ(with(notes, "rejected"), 2u);
}

TEST_F(Core, StaleAfterNoReadingAndFreshAgain) {
    s.stale_after = 1;
    // A reading from an hour ago is taken, and is stale from the start.
    daemon_write(out("kitchenv.txt"), "18.000\n");
    set_mtime(out("kitchenv.txt"), clock.now() - 3600);
    start();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_TRUE(readings[0].stale);
    EXPECT_TRUE(stale_changes.empty());

    daemon_write(out("kitchenv.txt"), "18.500\n");
    set_mtime(out("kitchenv.txt"), clock.now());
    pump();
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_FALSE(readings[1].stale);
    ASSERT_EQ(stale_changes.size(), 1u);
    EXPECT_FALSE(stale_changes[0].stale);

    // Exactly stale_after old: not stale yet.
    clock.advance(1);
    rec->step();
    EXPECT_EQ(stale_changes.size(), 1u);
    clock.advance(0.3);
    rec->step();
    ASSERT_EQ(stale_changes.size(), 2u);
    EXPECT_TRUE(stale_changes[1].stale);
    EXPECT_TRUE(status_of("28FF3A017FFF0C10").stale);
    // Nothing is repeated or made up for the stale device.
    EXPECT_EQ(readings.size(), 2u);
    EXPECT_EQ(with(logged, "kitchen (28FF3A017FFF0C10): stale, no reading since"), 1u);

    daemon_write(out("kitchenv.txt"), "19.000\n");
    set_mtime(out("kitchenv.txt"), clock.now());
    pump();
    ASSERT_EQ(stale_changes.size(), 3u);
    EXPECT_FALSE(stale_changes[2].stale);
    EXPECT_EQ(with(logged, "readings again"), 1u);
}

TEST_F(Core, ReadingOlderThanTheLastIsSkippedWithAMessage) {
    start();
    const double now = clock.now();
    daemon_write(out("kitchenv.txt"), "20.000\n");
    set_mtime(out("kitchenv.txt"), now);
    pump();
    // The clock stepped back a minute.
    daemon_write(out("kitchenv.txt"), "20.500\n");
    set_mtime(out("kitchenv.txt"), now - 60);
    pump();
    daemon_write(out("kitchenv.txt"), "20.750\n");
    set_mtime(out("kitchenv.txt"), now - 59);
    pump();
    EXPECT_EQ(readings.size(), 1u);
    EXPECT_EQ(with(logged, "is older than the last one"), 1u);
    daemon_write(out("kitchenv.txt"), "21.000\n");
    set_mtime(out("kitchenv.txt"), now + 1);
    pump();
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[1].last.temp, 21);
    EXPECT_EQ(with(logged, "2 older ones skipped"), 1u);
}

// A value file dated ahead of the recorder's clock (a writer whose clock was
// wrong) is not taken: the history would stand still behind it until then.
// Rejected as other bad files are, told once in a while; within the slack
// it is a reading.
TEST_F(Core, ReadingDatedAheadOfTheClockIsNotTaken) {
    start();
    const double now = clock.now();
    struct Case {
        const char* text;
        double ahead;  // seconds after the clock
        size_t readings;
    } cases[] = {
        {"20.000\n", 5 * 365 * 86400.0, 0},
        {"20.250\n", ahead_slack(s) + 1, 0},
        {"20.500\n", ahead_slack(s) - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        daemon_write(out("kitchenv.txt"), c.text);
        set_mtime(out("kitchenv.txt"), now + c.ahead);
        pump();
        EXPECT_EQ(readings.size(), c.readings);
    }
    EXPECT_EQ(readings.back().last.temp, 20.5);
    EXPECT_EQ(status_of("28FF3A017FFF0C10").rejected, 2u);
    EXPECT_EQ(with(logged, "ahead of this machine's clock"), 1u) << "told once in a while";
    EXPECT_EQ(with(logged, "not taken; is the clock of the writer wrong?"), 1u);
    EXPECT_EQ(store->history_end(readings.back().device), now + ahead_slack(s) - 1);
}

// An RRD file whose last update lies years ahead: the device is not
// recorded, with the reason and what to do (told at the start, shown on
// the page), and recorded from the next step on once the file is moved away.
TEST_F(Core, DeviceWhoseRrdFileLiesAheadIsMarkedUntilTheFileIsMovedAway) {
    const std::string rrd = s.rrd_dir + "/28FF3A017FFF0C10.rrd";
    {
        FakeClock wrong;
        wrong.wall = clock.wall + 5 * 365 * 86400.0;
        Store st(s, [](const std::string&) {}, true, &wrong);
        Device d;
        d.id = "28FF3A017FFF0C10";
        Reading r;
        r.time = wrong.wall;
        r.temp = 30;
        ASSERT_EQ(st.add(d, r), Store::Added);
        st.flush();
        ASSERT_TRUE(file_exists(rrd));
    }
    daemon_write(out("kitchenv.txt"), "20.000\n");
    start();
    DeviceStatus k = status_of("28FF3A017FFF0C10");
    EXPECT_FALSE(k.recorded);
    EXPECT_NE(k.why.find("lies ahead of this machine's clock"), std::string::npos) << k.why;
    EXPECT_NE(k.why.find("mv " + rrd + " " + rrd + ".ahead"), std::string::npos) << k.why;
    EXPECT_EQ(with(logged, "kitchen (28FF3A017FFF0C10): DS18B20, not recorded: " + rrd + ": its last update"), 1u);
    EXPECT_TRUE(readings.empty());
    rec->step();
    EXPECT_FALSE(status_of("28FF3A017FFF0C10").recorded);
    EXPECT_EQ(with(logged, "not recorded"), 1u) << "told once";

    ASSERT_EQ(rename(rrd.c_str(), (rrd + ".ahead").c_str()), 0);
    rec->step();
    EXPECT_TRUE(status_of("28FF3A017FFF0C10").recorded);
    EXPECT_EQ(with(logged, "kitchen (28FF3A017FFF0C10): DS18B20, now recorded from " + out("kitchenv.txt")), 1u);
    ASSERT_EQ(readings.size(), 1u) << "the file there is taken at once";
    EXPECT_EQ(readings[0].last.temp, 20);
}

TEST_F(Core, UnnamedDeviceLearnedWhenItsFileAppears) {
    start();
    ASSERT_EQ(device_sets.size(), 1u);
    // A leftover under the ID of the named kitchen is not a device.
    daemon_write(out("28FF3A017FFF0C10v.txt"), "5.000\n");
    pump();
    EXPECT_EQ(device_sets.size(), 1u);
    EXPECT_TRUE(readings.empty());

    daemon_write(out("2800000000000001v.txt"), "23.250\n");
    pump();
    ASSERT_EQ(device_sets.size(), 2u);
    EXPECT_EQ(device_sets[1].size(), 2u);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].device.id, "2800000000000001");
    EXPECT_EQ(readings[0].device.name, "2800000000000001");
    EXPECT_EQ(readings[0].last.temp, 23.25);
}

TEST_F(Core, FileOfADeviceNotRecordedLearnsNothingNew) {
    write_text(s.daemon_config, "28FF3A017FFF0C10;kitchen\n1D00000000000009;;KX-ZZZ\n");
    start();
    ASSERT_EQ(device_sets.size(), 1u);
    EXPECT_FALSE(status_of("1D00000000000009").recorded);
    for (int i = 0; i < 3; ++i) {
        daemon_write(out("1D00000000000009v.txt"), "1;2;0\n");
        pump(50);
    }
    EXPECT_EQ(device_sets.size(), 1u);
    EXPECT_TRUE(readings.empty());
}

TEST_F(Core, DaemonConfigurationChangeRenamesTheFile) {
    start();
    daemon_write(out("kitchenv.txt"), "20.000\n");
    pump();
    ASSERT_EQ(readings.size(), 1u);
    write_text(s.daemon_config, "28FF3A017FFF0C10;cuisine\n");
    set_mtime(s.daemon_config, clock.now() + 5);
    rec->step();
    EXPECT_EQ(status_of("28FF3A017FFF0C10").device.name, "cuisine");
    EXPECT_EQ(with(logged, "cuisine (28FF3A017FFF0C10): DS18B20, now recorded from " + out("cuisinev.txt")), 1u);
    daemon_write(out("kitchenv.txt"), "1.000\n");
    pump();
    EXPECT_EQ(readings.size(), 1u);
    daemon_write(out("cuisinev.txt"), "20.250\n");
    pump();
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[1].last.temp, 20.25);
    // The same ID keeps the same history.
    rec->flush();
    EXPECT_EQ(list_files(s.rrd_dir), std::vector<std::string>{"28FF3A017FFF0C10.rrd"});
    EXPECT_EQ(last_values(s.rrd_dir + "/28FF3A017FFF0C10.rrd")["temp"], "20.25");
}

TEST_F(Core, OutputDirectoryRemovedAndMadeAgain) {
    start();
    daemon_write(out("kitchenv.txt"), "20.000\n");
    pump();
    ASSERT_EQ(readings.size(), 1u);
    // Without a step: inotify alone tells when it is gone and when it is back.
    ASSERT_EQ(system(("rm -rf '" + s.outdir + "'").c_str()), 0);
    pump();
    EXPECT_EQ(with(logged, "is gone: waiting for it to come back"), 1u);
    ASSERT_EQ(mkdir(s.outdir.c_str(), 0755), 0);
    pump();
    EXPECT_EQ(with(logged, "watching " + s.outdir + " again"), 1u);
    daemon_write(out("kitchenv.txt"), "20.500\n");
    pump();
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[1].last.temp, 20.5);

    // Moved away and replaced by another directory.
    ASSERT_EQ(rename(s.outdir.c_str(), (s.outdir + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(s.outdir.c_str(), 0755), 0);
    pump();
    daemon_write(out("kitchenv.txt"), "21.000\n");
    pump();
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_EQ(readings[2].last.temp, 21);
    // Writes into the old one are no readings of the device.
    daemon_write(s.outdir + ".old/kitchenv.txt", "1.000\n");
    pump();
    rec->step();
    EXPECT_EQ(readings.size(), 3u);
}

// The outputs answer for themselves: one that cannot take a device leaves
// it unrecorded, and the latest end of their histories is where readings
// must begin.
TEST_F(Core, OutputsAreAskedWhatTheyTakeAndWhereTheirHistoryEnds) {
    write_text(s.daemon_config, "28FF3A017FFF0C10;kitchen\n2800000000000001;hall\n");
    told.refused = "2800000000000001";
    told.end = clock.now() - 10;
    start();
    EXPECT_FALSE(status_of("2800000000000001").recorded);
    EXPECT_EQ(status_of("2800000000000001").why, "the witness refuses it");
    EXPECT_EQ(with(logged, "hall (2800000000000001): DS18B20, not recorded: the witness refuses it"), 1u);
    EXPECT_TRUE(status_of("28FF3A017FFF0C10").recorded);
    daemon_write(out("hallv.txt"), "18.000\n");
    pump();
    EXPECT_TRUE(readings.empty());

    daemon_write(out("kitchenv.txt"), "20.000\n");
    set_mtime(out("kitchenv.txt"), told.end - 1);
    pump();
    EXPECT_TRUE(readings.empty());
    EXPECT_EQ(with(logged, "kitchen (28FF3A017FFF0C10): reading of " + local_time(told.end - 1) +
                               " is older than the last one (" + local_time(told.end) + ")"),
              1u);
    daemon_write(out("kitchenv.txt"), "20.500\n");
    set_mtime(out("kitchenv.txt"), told.end);
    pump();
    EXPECT_TRUE(readings.empty()) << "the same time as the history's end is no new reading";
    daemon_write(out("kitchenv.txt"), "21.000\n");
    set_mtime(out("kitchenv.txt"), told.end + 1);
    pump();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].last.temp, 21);
}

// The loop's timers reach every output through the core, with the status of
// every device as of the clock's now; a step that a drawing follows at once
// leaves the outputs' step out.
TEST_F(Core, TimersReachTheOutputsWithTheClocksNow) {
    start();
    rec->step();
    clock.advance(60);
    rec->step(true);
    rec->flush();
    rec->draw();
    EXPECT_EQ(told.timers, (std::vector<std::string>{"step 1", "flush", "draw 1"}));
    EXPECT_EQ(told.times, (std::vector<double>{clock.now() - 60, clock.now()}));
}

}  // namespace
