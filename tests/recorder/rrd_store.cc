// The RRD files as the recorder writes them, read back through librrd:
// their layout, the values, the energy rate over a wrap and a reset, a clock
// that steps back, files of another layout, a write that fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include "fake_clock.h"

#include "recorder/store.h"
#include "rrd_fixture.h"
#include "rrdutil.h"
#include "testutil.h"

using namespace recorder;

namespace {

// Tests Store against real RRD files in a temporary directory: readings go in through add(), stay
// in memory until flush() writes them, and are read back with fetch(), info() and last_values(),
// which ask librrd directly. StoreTest holds the settings and make() builds a Store from them, so
// a test changes s first and calls make() again to play a restart. Times are fixed offsets from
// kT0. Where rows are checked, the step is 1 s and readings come one second apart, so reading i
// has the row ending at kT0 + i to itself.
constexpr time_t kT0 = 1700000000;  // on a whole minute

struct StoreTest : ::testing::Test {
    TempDir dir;
    Settings s;
    std::vector<std::string> logged;
    StoreTest() {
        s.rrd_dir = dir.path;
        s.step = 1;
        s.heartbeat = 5;
    }
    Store make(const Clock* clock = nullptr) {
        return Store(s, [this](const std::string& m) { logged.push_back(m); }, true, clock);
    }
    size_t told(const std::string& part) const {
        size_t n = 0;
        for (const std::string& l : logged) n += l.find(part) != std::string::npos;
        return n;
    }
};

// The ds texts must be spelled as info() prints them: bounds with six decimals, and NaN where a
// source has no bound.
struct LayoutCase {
    const char* name;
    Kind kind;
    std::vector<std::string> ds;   // "name TYPE min max"
    bool last;                     // LAST archives
};

class Layout : public StoreTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, DataSourcesAndArchives) {
    const LayoutCase& c = GetParam();
    s.step = 60;
    s.heartbeat = 300;
    Store st = make();
    Device d = rrd_device(c.kind);
    Reading r;
    r.time = kT0 + 0.5;
    r.temp = 20;
    r.rlf = r.rli = r.rlq = 1;
    r.limit = 0;
    r.wh = 100;
    r.cons = 5;
    ASSERT_EQ(st.add(d, r), Store::Added);
    st.flush();
    auto in = info(st.path(d));
    ASSERT_FALSE(in.empty()) << (logged.empty() ? "" : logged[0]);
    EXPECT_EQ(in["step"], "60");
    std::vector<std::string> ds;
    for (const auto& kv : in) {
        const std::string& k = kv.first;
        if (k.rfind("ds[", 0) == 0 && k.size() > 5 && k.compare(k.size() - 6, 6, "].type") == 0) {
            std::string n = k.substr(3, k.size() - 9);
            EXPECT_EQ(in["ds[" + n + "].minimal_heartbeat"], "300");
            ds.push_back(n + " " + kv.second + " " + in["ds[" + n + "].min"] + " " + in["ds[" + n + "].max"]);
        }
    }
    std::vector<std::string> want = c.ds;
    std::sort(want.begin(), want.end());
    std::sort(ds.begin(), ds.end());
    EXPECT_EQ(ds, want);
    // The data sources stand in the file in this order: other programs
    // read them by index too.
    EXPECT_EQ(in["ds[" + ds_names(c.kind)[0] + "].index"], "0");

    std::vector<std::string> rras;
    for (int i = 0; in.count("rra[" + std::to_string(i) + "].cf"); ++i) {
        std::string p = "rra[" + std::to_string(i) + "].";
        rras.push_back(in[p + "cf"] + " " + in[p + "pdp_per_row"] + " " + in[p + "rows"]);
    }
    std::vector<std::string> want_rras = {"AVERAGE 1 2880"};
    for (const char* cf : {"AVERAGE", "MIN", "MAX"})
        for (const char* a : {" 5 4032", " 60 1488", " 1440 3653"}) want_rras.push_back(std::string(cf) + a);
    if (c.last) {
        want_rras.push_back("LAST 60 1488");
        want_rras.push_back("LAST 1440 3653");
    }
    EXPECT_EQ(rras, want_rras);
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Layout,
    ::testing::Values(
        LayoutCase{"ds18s20", Kind::DS18S20, {"temp GAUGE -55.000000 125.000000"}, false},
        LayoutCase{"ds18b20", Kind::DS18B20, {"temp GAUGE -55.000000 125.000000"}, false},
        LayoutCase{"env_board",
                   Kind::EnvBoard,
                   {"temp GAUGE -55.000000 125.000000", "rlf GAUGE 0.000000 255.000000", "rli GAUGE 0.000000 255.000000",
                    "rlq GAUGE 0.000000 255.000000", "limit GAUGE 0.000000 1.000000"},
                   false},
        LayoutCase{"pulse_board",
                   Kind::PulseBoard,
                   {"energy DERIVE 0.000000 NaN", "wh GAUGE 0.000000 NaN", "cons GAUGE 0.000000 NaN",
                    "limit GAUGE 0.000000 1.000000"},
                   true},
        LayoutCase{"pulse_input", Kind::PulseInput, {"energy DERIVE 0.000000 NaN", "wh GAUGE 0.000000 NaN"}, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return i.param.name; });

TEST_F(StoreTest, KeptInMemoryUntilFlushThenFetchedAsRead) {
    Store st = make();
    Device d = rrd_device(Kind::DS18B20);
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(st.add(d, temp_at(kT0 + i, 20 + i * 0.125)), Store::Added);
    EXPECT_EQ(st.pending(), 20u);
    EXPECT_FALSE(file_exists(st.path(d))) << "written before the flush";
    st.flush();
    EXPECT_EQ(st.pending(), 0u);
    Fetched f = fetch(st.path(d), "AVERAGE", kT0, kT0 + 20);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.step, 1u);
    for (int i = 1; i <= 20; ++i) EXPECT_DOUBLE_EQ(f.at("temp", kT0 + i), 20 + i * 0.125) << i;
    // Nothing made up before the first reading.
    Fetched before = fetch(st.path(d), "AVERAGE", kT0 - 5, kT0 + 1);
    ASSERT_TRUE(before.ok) << before.error;
    for (time_t t = kT0 - 4; t <= kT0; ++t) EXPECT_TRUE(std::isnan(before.at("temp", t))) << t - kT0;
    EXPECT_DOUBLE_EQ(before.at("temp", kT0 + 1), 20.125);
    EXPECT_EQ(last_values(st.path(d))["temp"], "22.5");
}

TEST_F(StoreTest, MultiSensorBoardValuesAndUnknownTemperature) {
    Store st = make();
    Device d = rrd_device(Kind::EnvBoard, "28AA00000000000B");
    for (int i = 1; i <= 6; ++i) {
        Reading r;
        r.time = kT0 + i;
        r.temp = i == 3 ? NAN : 25;  // a board without a temperature source
        r.rlf = 45;
        r.rli = 50;
        r.rlq = 60;
        r.limit = i % 2;
        ASSERT_EQ(st.add(d, r), Store::Added);
    }
    st.flush();
    Fetched f = fetch(st.path(d), "AVERAGE", kT0, kT0 + 6);
    ASSERT_TRUE(f.ok) << f.error;
    for (int i = 1; i <= 6; ++i) {
        if (i == 3)
            EXPECT_TRUE(std::isnan(f.at("temp", kT0 + i)));
        else
            EXPECT_EQ(f.at("temp", kT0 + i), 25);
        EXPECT_EQ(f.at("rlf", kT0 + i), 45);
        EXPECT_EQ(f.at("rli", kT0 + i), 50);
        EXPECT_EQ(f.at("rlq", kT0 + i), 60);
        EXPECT_EQ(f.at("limit", kT0 + i), i % 2);
    }
}

TEST_F(StoreTest, EnergyOverWrapAndResetHasNoSpike) {
    Store st = make();
    Device wrap = rrd_device(Kind::PulseInput, "S01"), reset = rrd_device(Kind::PulseBoard, "1D00000000000001");
    // 10 Wh a second. The first counter wraps at 2^32 after 11 s, the
    // second is reset to 0 then.
    for (int i = 1; i <= 20; ++i) {
        double w = std::fmod(4294967190.0 + 10.0 * i, 4294967296.0);
        ASSERT_EQ(st.add(wrap, wh_at(kT0 + i, w)), Store::Added);
        Reading r = wh_at(kT0 + i, i <= 10 ? 1000 + 10 * i : 10 * (i - 11));
        r.cons = 3;
        r.limit = 0;
        ASSERT_EQ(st.add(reset, r), Store::Added);
    }
    st.flush();
    for (const Device& d : {wrap, reset}) {
        Fetched f = fetch(st.path(d), "AVERAGE", kT0 + 1, kT0 + 20);
        ASSERT_TRUE(f.ok) << f.error;
        int known = 0;
        for (time_t t = kT0 + 2; t <= kT0 + 20; ++t) {
            double e = f.at("energy", t);
            if (std::isnan(e)) continue;
            ++known;
            EXPECT_DOUBLE_EQ(e, 10) << d.id << " at +" << t - kT0;
        }
        // Only the interval of the wrap or the reset is lost.
        EXPECT_EQ(known, 18) << d.id;
        EXPECT_TRUE(std::isnan(f.at("energy", kT0 + 11))) << d.id;
    }
    // The counter itself is there for exact kWh from LAST values.
    EXPECT_EQ(last_values(st.path(wrap))["wh"], "94");
}

TEST_F(StoreTest, ClockSteppingBackLosesNothingStored) {
    Device d = rrd_device(Kind::DS18S20, "10A1B2C3D4000008");
    {
        Store st = make();
        for (int i = 1; i <= 10; ++i) ASSERT_EQ(st.add(d, temp_at(kT0 + i, i)), Store::Added);
        st.flush();
        // The clock went back 5 s: those readings would write into the past.
        EXPECT_EQ(st.add(d, temp_at(kT0 + 5.5, 99)), Store::Past);
        EXPECT_EQ(st.add(d, temp_at(kT0 + 10, 98)), Store::Duplicate);
        ASSERT_EQ(st.add(d, temp_at(kT0 + 11, 11)), Store::Added);
        st.flush();
    }
    // A new start finds the file's last update and keeps to it.
    Store st = make();
    EXPECT_EQ(st.add(d, temp_at(kT0 + 3, 97)), Store::Past);
    ASSERT_EQ(st.add(d, temp_at(kT0 + 12, 12)), Store::Added);
    st.flush();
    EXPECT_TRUE(logged.empty()) << logged[0];
    Fetched f = fetch(st.path(d), "AVERAGE", kT0, kT0 + 12);
    ASSERT_TRUE(f.ok) << f.error;
    for (int i = 1; i <= 12; ++i) EXPECT_DOUBLE_EQ(f.at("temp", kT0 + i), i) << i;
}

TEST_F(StoreTest, FileOfAnotherLayoutIsLeftAlone) {
    Device d = rrd_device(Kind::DS18B20);
    {
        Store st = make();
        ASSERT_EQ(st.add(d, temp_at(kT0 + 1, 20)), Store::Added);
        st.flush();
    }
    struct stat before;
    ASSERT_EQ(stat(make().path(d).c_str(), &before), 0);

    // The device is a board now.
    Store st = make();
    Device board = rrd_device(Kind::EnvBoard);
    std::string why;
    EXPECT_FALSE(st.usable(board, why));
    EXPECT_NE(why.find("other data sources"), std::string::npos) << why;
    Reading r = temp_at(kT0 + 2, 21);
    r.rlf = r.rli = r.rlq = 1;
    r.limit = 0;
    EXPECT_EQ(st.add(board, r), Store::Unusable);
    st.flush();

    // Another step.
    s.step = 2;
    s.heartbeat = 10;
    Store other = make();
    EXPECT_FALSE(other.usable(d, why));
    EXPECT_NE(why.find("step of 1 s, not 2 s"), std::string::npos) << why;
    other.flush();

    struct stat after;
    ASSERT_EQ(stat(st.path(d).c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(info(st.path(d))["ds[temp].type"], "GAUGE");
}

TEST_F(StoreTest, HeartbeatFollowsTheConfiguration) {
    Device d = rrd_device(Kind::PulseInput, "S02");
    {
        Store st = make();
        ASSERT_EQ(st.add(d, wh_at(kT0 + 1, 5)), Store::Added);
        st.flush();
    }
    s.heartbeat = 9;
    Store st = make();
    std::string why;
    EXPECT_TRUE(st.usable(d, why)) << why;
    auto in = info(st.path(d));
    EXPECT_EQ(in["ds[energy].minimal_heartbeat"], "9");
    EXPECT_EQ(in["ds[wh].minimal_heartbeat"], "9");
}

TEST_F(StoreTest, FailedWriteKeepsTheReadings) {
    Store st = make();
    Device d = rrd_device(Kind::DS18B20);
    ASSERT_EQ(st.add(d, temp_at(kT0 + 1, 1)), Store::Added);
    st.flush();
    const std::string p = st.path(d), aside = p + ".aside";
    for (int i = 2; i <= 5; ++i) ASSERT_EQ(st.add(d, temp_at(kT0 + i, i)), Store::Added);
    // Something else stands in the file's place for one write.
    ASSERT_EQ(rename(p.c_str(), aside.c_str()), 0);
    write_text(p, "not an RRD file");
    st.flush();
    EXPECT_EQ(st.pending(), 4u);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("readings kept for the next write"), std::string::npos) << logged.back();
    ASSERT_EQ(rename(aside.c_str(), p.c_str()), 0);
    st.flush();
    EXPECT_EQ(st.pending(), 0u);
    Fetched f = fetch(p, "AVERAGE", kT0, kT0 + 5);
    ASSERT_TRUE(f.ok) << f.error;
    for (int i = 1; i <= 5; ++i) EXPECT_DOUBLE_EQ(f.at("temp", kT0 + i), i) << i;
}

// A device without history: with the shipped step and write_every its file
// is made at the first step after its first reading and written every step
// until its readings span write_every; from then on, and for a file made
// before this store, only a flush writes.
TEST_F(StoreTest, AYoungFileIsWrittenEveryStepUntilItsReadingsSpanWriteEvery) {
    s.step = 60;
    s.heartbeat = 300;
    s.write_every = 1800;
    Device old_dev = rrd_device(Kind::DS18B20, "28FF3A017FFF0C99");
    {
        Store before = make();
        ASSERT_EQ(before.add(old_dev, temp_at(kT0 - 600, 5)), Store::Added);
        before.flush();
    }
    const std::string old_path = s.rrd_dir + "/28FF3A017FFF0C99.rrd";
    const std::string old_stored = info(old_path)["last_update"];
    ASSERT_NE(old_stored, "");

    Store st = make();
    Output& out = st;
    Device d = rrd_device(Kind::DS18B20);
    // A reading every 10 s, as the daemon gives them; a step after each six.
    double t = kT0 + 5;
    auto a_step = [&] {
        for (int i = 0; i < 6; ++i, t += 10) {
            ASSERT_EQ(st.add(d, temp_at(t, 20)), Store::Added);
            ASSERT_EQ(st.add(old_dev, temp_at(t, 6)), Store::Added);
        }
        out.step({}, t);
    };
    a_step();
    ASSERT_TRUE(file_exists(st.path(d))) << (logged.empty() ? "" : logged[0]);
    EXPECT_EQ(last_values(st.path(d))["temp"], "20");
    int steps = 1;
    for (; st.young(d.id); ++steps) {
        ASSERT_LT(steps, 40) << "still young after write_every";
        EXPECT_EQ(st.pending(), 6u * steps) << "only the old file's readings wait, step " << steps;
        a_step();
    }
    // Young while its readings span less than 1800 s: the 31st step's
    // reach past it and wait, like the old file's, for the flush.
    EXPECT_EQ(steps, 31);
    EXPECT_EQ(st.pending(), 6u * steps + 6u);
    a_step();
    a_step();
    EXPECT_EQ(st.pending(), 6u * (steps + 2) + 18u);
    EXPECT_EQ(info(old_path)["last_update"], old_stored) << "a step wrote into a file from before";
    st.flush();
    EXPECT_EQ(st.pending(), 0u);
    Fetched f = fetch(st.path(d), "AVERAGE", kT0 + 60, static_cast<time_t>(t) - 60, 60);
    ASSERT_TRUE(f.ok) << f.error;
    for (double v : f.column("temp")) EXPECT_DOUBLE_EQ(v, 20);
    EXPECT_EQ(last_values(old_path)["temp"], "6");
}

// A young file that cannot be made is tried again at every step and told
// once, as every failed write; mended, the next step makes it.
TEST_F(StoreTest, AYoungFileThatFailsIsToldOnce) {
    s.write_every = 1800;
    Store st = make();
    Device d = rrd_device(Kind::DS18B20);
    // A directory where the file is made before it is renamed into place.
    const std::string in_the_way = st.path(d) + ".new";
    ASSERT_EQ(mkdir(in_the_way.c_str(), 0755), 0);
    write_text(in_the_way + "/x", "x");
    ASSERT_EQ(st.add(d, temp_at(kT0 + 1, 1)), Store::Added);
    st.write_young();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("not made"), std::string::npos) << logged[0];
    ASSERT_EQ(st.add(d, temp_at(kT0 + 2, 2)), Store::Added);
    st.write_young();
    st.flush();
    st.write_young();
    EXPECT_EQ(logged.size(), 1u) << logged.back();
    EXPECT_EQ(st.pending(), 2u);
    // Mended: the next step makes it, and it is young still.
    ASSERT_EQ(system(("rm -r '" + in_the_way + "'").c_str()), 0);
    st.write_young();
    EXPECT_EQ(st.pending(), 0u);
    EXPECT_TRUE(st.young(d.id));
    ASSERT_EQ(st.add(d, temp_at(kT0 + 3, 3)), Store::Added);
    st.write_young();
    EXPECT_EQ(st.pending(), 0u);
    EXPECT_EQ(last_values(st.path(d))["temp"], "3");
}

// A file whose last update lies years ahead (written while the clock was
// wrong) would take no reading before then: refused with what to do, and
// taken again once it is moved away or the clock has caught up with it.
TEST_F(StoreTest, AFileWhoseLastUpdateLiesAheadIsRefusedUntilMovedOrCaughtUp) {
    FakeClock clock;
    const double ahead = kT0 + 5 * 365 * 86400.0;
    clock.wall = ahead;
    Device d = rrd_device(Kind::DS18B20);
    {
        Store wrong = make(&clock);
        ASSERT_EQ(wrong.add(d, temp_at(ahead, 20)), Store::Added);
        wrong.flush();
    }
    const std::string p = s.rrd_dir + "/28FF3A017FFF0C10.rrd";
    ASSERT_TRUE(file_exists(p));

    struct Case {
        const char* name;
        double now;   // the clock when asked
        bool usable;
    } cases[] = {
        {"five years behind", kT0, false},
        {"a step more than the slack behind", ahead - ahead_slack(s) - 1, false},
        {"within the slack", ahead - ahead_slack(s) + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.wall = c.now;
        Store st = make(&clock);
        std::string why;
        EXPECT_EQ(st.usable(d, why), c.usable) << why;
        if (c.usable) continue;
        EXPECT_NE(why.find("lies ahead of this machine's clock"), std::string::npos) << why;
        EXPECT_NE(why.find("mv " + p + " " + p + ".ahead"), std::string::npos) << why;
        EXPECT_EQ(st.add(d, temp_at(c.now, 21)), Store::Unusable);
    }

    // Asked again by the same store: the clock caught up, or the file went.
    clock.wall = kT0;
    Store st = make(&clock);
    std::string why;
    ASSERT_FALSE(st.usable(d, why));
    clock.wall = ahead;
    EXPECT_TRUE(st.usable(d, why)) << why;
    clock.wall = kT0;
    Store again = make(&clock);
    ASSERT_FALSE(again.usable(d, why));
    ASSERT_EQ(rename(p.c_str(), (p + ".ahead").c_str()), 0);
    EXPECT_TRUE(again.usable(d, why)) << why;
    EXPECT_EQ(again.add(d, temp_at(kT0, 21)), Store::Added);
}

// Writes that fail name their reason, also where librrd gives none; what
// they could not write stays kept, the failure is told once, and the end's
// account names each device's loss.
struct WriteFault {
    const char* name;
    bool made_first;                                 // the file written once before the fault
    std::function<void(const std::string&)> fault;  // given the file's path
    const char* reason;                              // in the message
};

void PrintTo(const WriteFault& f, std::ostream* os) { *os << f.name; }

class WriteFaults : public StoreTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaults, ToldWithTheReasonOnceAndCountedAsLost) {
    const WriteFault& f = GetParam();
    Store st = make();
    Device d = rrd_device(Kind::DS18B20);
    const std::string p = st.path(d);
    if (f.made_first) {
        ASSERT_EQ(st.add(d, temp_at(kT0 + 1, 1)), Store::Added);
        st.flush();
        ASSERT_EQ(st.pending(), 0u) << ::testing::PrintToString(logged);
    }
    // A file-size limit is lifted again whatever the outcome.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    auto old_xfsz = signal(SIGXFSZ, SIG_IGN);
    f.fault(p);
    ASSERT_EQ(st.add(d, temp_at(kT0 + 2, 2)), Store::Added);
    st.flush();
    st.flush();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_xfsz);

    EXPECT_EQ(st.pending(), 1u);
    EXPECT_EQ(told(f.reason), 1u) << ::testing::PrintToString(logged);
    EXPECT_EQ(told(" readings kept for the next write"), 1u) << ::testing::PrintToString(logged);
    for (const std::string& l : logged) EXPECT_EQ(l.find(": (1 readings"), std::string::npos) << "no reason: " << l;
    logged.clear();
    EXPECT_EQ(st.report_end(), 1u);
    ASSERT_EQ(logged.size(), 2u) << ::testing::PrintToString(logged);
    EXPECT_EQ(logged[0].rfind("x (28FF3A017FFF0C10): 0 of 1 kept readings written, 1 lost: ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find(f.reason), std::string::npos) << logged[0];
    EXPECT_EQ(logged[1], "wrote 0 of 1 kept readings; 1 readings lost");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaults,
    ::testing::Values(
        // librrd says nothing about a file it could not make: the reason is
        // found by writing as much.
        WriteFault{"file_size_limit", false,
                   [](const std::string&) {
                       struct rlimit l;
                       getrlimit(RLIMIT_FSIZE, &l);
                       l.rlim_cur = 4096;
                       setrlimit(RLIMIT_FSIZE, &l);
                   },
                   "28FF3A017FFF0C10.rrd: not made: File too large"},
        WriteFault{"directory_in_its_place", true,
                   [](const std::string& p) {
                       unlink(p.c_str());
                       mkdir(p.c_str(), 0755);
                   },
                   "28FF3A017FFF0C10.rrd: a directory, not a regular file: left alone"},
        WriteFault{"fifo_in_its_place", true,
                   [](const std::string& p) {
                       unlink(p.c_str());
                       mkfifo(p.c_str(), 0644);
                   },
                   "28FF3A017FFF0C10.rrd: a FIFO, not a regular file: left alone"},
        WriteFault{"garbage_in_its_place", true,
                   [](const std::string& p) { write_text(p, std::string(4096, 'x')); },
                   "28FF3A017FFF0C10.rrd: write failed: "}),
    [](const ::testing::TestParamInfo<WriteFault>& i) { return i.param.name; });

}  // namespace
