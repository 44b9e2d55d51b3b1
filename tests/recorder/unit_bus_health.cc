// The bus's health from err.txt: each line the daemon writes taken as its
// kind of fault under its device; the log followed as it grows, across a
// rotation by renaming and by truncation in place, and across a restart,
// with no line lost or counted twice; the hour and the day on the clock
// the caller gives; the state file written whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "recorder/bus_health.h"
#include "testutil.h"

using namespace recorder;

namespace {

constexpr double kNow = 1773144000;  // 2026-03-10 12:00:00 UTC

// The daemon's stamp of time t, as its time_stamp writes it.
std::string stamp(double t) {
    time_t v = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&v, &tm);
    char b[80];
    snprintf(b, sizeof b, "%02d.%02d.%d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900 - 2000,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

const char* kGoodField = "50 05 4B 46 7F FF 0C 10 1C 9D ";  // check byte does not match
const char* kBadCrc = "50 05 4B 46 7F FF 0C 10 1D ";
const char* kAllFF = "FF FF FF FF FF FF FF FF FF ";
const char* kAll00 = "00 00 00 00 00 00 00 00 00 ";

std::string entry(double t, const std::string& name, const std::string& marker, const std::string& field) {
    return stamp(t) + ";" + name + ";" + marker + ";" + field + ";\n";
}

void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

uint64_t of(const HealthCounts& c, Fault f) { return c.total[static_cast<int>(f)]; }

TEST(ErrLine, EveryEntryTheDaemonWritesByItsKind) {
    struct Case {
        std::string line;
        bool stamped;
        std::string name;
        Fault fault;
    } cases[] = {
        {entry(kNow, "kitchen", "err cnc ser", kGoodField), true, "kitchen", Fault::CheckByte},
        {entry(kNow, "28FF4B5C0F000012", "err crc bus", kBadCrc), true, "28FF4B5C0F000012", Fault::Crc},
        {entry(kNow, "kitchen", "err crc bus", kAllFF), true, "kitchen", Fault::SensorGone},
        {entry(kNow, "kitchen", "err crc bus", "ff ff ff ff ff ff ff ff ff "), true, "kitchen", Fault::SensorGone},
        {entry(kNow, "kitchen", "err crc bus", kAll00), true, "kitchen", Fault::BusShorted},
        // All FF but for one byte is a CRC fault, not a sensor gone.
        {entry(kNow, "kitchen", "err crc bus", "FF FF FF FF FF FF FF FF FE "), true, "kitchen", Fault::Crc},
        {entry(kNow, "kitchenv.txt", "err not a regular file", "symlink"), true, "kitchenv.txt", Fault::NotRegular},
        {entry(kNow, "S01", "err something new", "x"), true, "S01", Fault::Other},
        // The daemon's own line ends; a CR from an editor is no part of the field.
        {stamp(kNow) + ";kitchen;err cnc ser;" + kGoodField + ";\r\n", true, "kitchen", Fault::CheckByte},
        {"garbage without a stamp\n", false, "", Fault::Other},
        {"32.13.26 25:61:00;kitchen;err cnc ser;x;\n", false, "", Fault::Other},
        {stamp(kNow) + ";kitchen;err cnc ser\n", true, "", Fault::Other},
        {"\n", false, "", Fault::Other},
    };
    for (const Case& c : cases) {
        std::string l = c.line.substr(0, c.line.size() - 1);
        ErrLine e = parse_err_line(l);
        EXPECT_EQ(e.stamped, c.stamped) << l;
        EXPECT_EQ(std::string(e.name), c.name) << l;
        EXPECT_EQ(e.fault, c.fault) << l;
        if (c.stamped) {
            EXPECT_EQ(e.time, kNow) << l;
        }
    }
}

TEST(HealthText, ShareAndFaultsOfTheDay) {
    HealthCounts none;
    EXPECT_EQ(health_text(none), "no readings yet");
    HealthCounts c;
    c.readings_day = 997;
    c.day[static_cast<int>(Fault::Crc)] = 3;
    EXPECT_EQ(health_text(c), "99.7 % \xC2\xB7 3 faults in 24 h");
    c.readings_day = 100000;
    c.day[static_cast<int>(Fault::Crc)] = 1;
    EXPECT_EQ(health_text(c), "99.9 % \xC2\xB7 1 fault in 24 h") << "a failed poll never shows as 100 %";
    HealthCounts odd;
    odd.day[static_cast<int>(Fault::NotRegular)] = 2;
    EXPECT_EQ(health_text(odd), "2 faults in 24 h");
}

struct Health : ::testing::Test {
    TempDir dir;
    std::string log = dir.file("err.txt");
    HealthSettings s{log, dir.file("bus-health.state")};
    std::unique_ptr<BusHealth> h;
    double now = kNow;
    std::string err;

    void SetUp() override { restart(); }
    void restart() {
        h = std::make_unique<BusHealth>();
        ASSERT_TRUE(h->start(s, err)) << err;
        h->set_names({{"kitchen", "28FF4B5C0F000012"}, {"28FF4B5C0F000012", "28FF4B5C0F000012"}, {"S01", "S01"}});
    }
    void poll() { ASSERT_TRUE(h->poll(now, err)) << err; }
    // n check-byte entries of the kitchen sensor, numbered from first.
    void faults(const std::string& path, int first, int n) {
        std::string t;
        for (int i = first; i < first + n; ++i) t += entry(now, "kitchen", "err cnc ser", std::to_string(i));
        append(path, t);
    }
    uint64_t kitchen(Fault f = Fault::CheckByte) { return of(h->counts("28FF4B5C0F000012", now), f); }
};

TEST_F(Health, CountsPerDeviceAndKindUnderTheDevicesId) {
    append(log, entry(now, "kitchen", "err cnc ser", kGoodField) + entry(now, "kitchen", "err crc bus", kAllFF) +
                    entry(now, "28FF4B5C0F000012", "err crc bus", kBadCrc) +
                    entry(now, "kitchenv.txt", "err not a regular file", "FIFO") +
                    entry(now, "S01", "err cnc ser", kGoodField) + entry(now, "cellar", "err crc bus", kAll00) +
                    "noise\n");
    poll();
    HealthCounts k = h->counts("28FF4B5C0F000012", now);
    EXPECT_EQ(of(k, Fault::CheckByte), 1u);
    EXPECT_EQ(of(k, Fault::SensorGone), 1u);
    EXPECT_EQ(of(k, Fault::Crc), 1u);
    EXPECT_EQ(of(k, Fault::NotRegular), 1u);
    EXPECT_EQ(k.faults_total(), 4u);
    EXPECT_EQ(h->counts("S01", now).faults_total(), 1u);
    // A name the map does not know is counted as written; a line without one under "".
    EXPECT_EQ(of(h->counts("cellar", now), Fault::BusShorted), 1u);
    EXPECT_EQ(of(h->counts("", now), Fault::Other), 1u);
    EXPECT_EQ(h->keys(), (std::vector<std::string>{"", "28FF4B5C0F000012", "S01", "cellar"}));
}

TEST_F(Health, NoReadWhileTheLogStaysAndAPartialLineWaits) {
    faults(log, 0, 2);
    poll();
    const HealthStats before = h->stats();
    for (int i = 0; i < 5; ++i) poll();
    EXPECT_EQ(h->stats().reads, before.reads) << "read although err.txt did not change";
    EXPECT_EQ(h->stats().stats, before.stats + 5) << "one stat a step";

    std::string half = entry(now, "kitchen", "err cnc ser", "x");
    append(log, half.substr(0, 10));
    poll();
    EXPECT_EQ(kitchen(), 2u) << "half a line taken";
    append(log, half.substr(10));
    poll();
    EXPECT_EQ(kitchen(), 3u);
}

TEST_F(Health, RotationByRenameLosesNothingWrittenBeforeIt) {
    faults(log, 0, 3);
    poll();
    faults(log, 3, 2);  // after the last look, before the rotation
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    poll();  // the log not made anew yet
    faults(log, 5, 4);
    poll();
    poll();
    EXPECT_EQ(kitchen(), 9u);
    // And the new file made before the recorder looks again.
    faults(log, 9, 2);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    faults(log, 11, 1);
    poll();
    EXPECT_EQ(kitchen(), 12u);
    EXPECT_EQ(h->stats().rotations, 2u);
}

TEST_F(Health, TruncationInPlaceTakesTheRestFromTheCopy) {
    faults(log, 0, 3);
    poll();
    faults(log, 3, 2);
    // copytruncate: the copy first, then the same file emptied.
    {
        std::ifstream in(log, std::ios::binary);
        std::ofstream(log + ".1", std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    faults(log, 5, 1);
    poll();
    EXPECT_EQ(kitchen(), 6u);
    EXPECT_EQ(h->stats().truncations, 1u);
}

TEST_F(Health, TruncatedAndWrittenPastTheOldOffsetIsKnownByItsStart) {
    append(log, entry(now, "S01", "err cnc ser", "1"));
    poll();
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    faults(log, 0, 3);  // longer than what was there: the size alone would not tell
    poll();
    EXPECT_EQ(kitchen(), 3u);
    EXPECT_EQ(h->counts("S01", now).faults_total(), 1u);
}

TEST_F(Health, ARestartGoesOnWhereTheLastRunStopped) {
    faults(log, 0, 3);
    poll();
    ASSERT_TRUE(h->save(err)) << err;
    faults(log, 3, 2);
    restart();
    poll();
    EXPECT_EQ(kitchen(), 5u);

    // A crash: taken after the last save, lost with the counts, and so
    // counted once when read again.
    ASSERT_TRUE(h->save(err)) << err;
    faults(log, 5, 2);
    poll();
    EXPECT_EQ(kitchen(), 7u);
    h.reset();
    restart();
    EXPECT_EQ(kitchen(), 5u);
    poll();
    EXPECT_EQ(kitchen(), 7u);
    EXPECT_FALSE(file_exists(dir.file(".bus-health.state.tmp")));

    // Rotated by renaming while no recorder ran: the old file's rest first.
    ASSERT_TRUE(h->save(err)) << err;
    h.reset();
    faults(log, 7, 1);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    faults(log, 8, 2);
    restart();
    poll();
    EXPECT_EQ(kitchen(), 10u);
    EXPECT_EQ(h->stats().bridged, 1u);

    // Truncated in place while none ran.
    ASSERT_TRUE(h->save(err)) << err;
    h.reset();
    faults(log, 10, 1);
    {
        std::ifstream in(log, std::ios::binary);
        std::ofstream(log + ".1", std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    restart();
    poll();
    faults(log, 11, 1);
    poll();
    EXPECT_EQ(kitchen(), 12u);
}

TEST_F(Health, ADamagedStateIsToldAndTheLogReadAfresh) {
    faults(log, 0, 2);
    write_text(s.state_file, "quillbrix-rrd bus health 1\nlog 1 2 3\n");
    BusHealth fresh;
    EXPECT_FALSE(fresh.start(s, err));
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    fresh.set_names({{"kitchen", "K"}});
    ASSERT_TRUE(fresh.poll(now, err)) << err;
    EXPECT_EQ(of(fresh.counts("K", now), Fault::CheckByte), 2u);
}

TEST_F(Health, TheHourAndTheDayOnTheCallersClock) {
    append(log, entry(now - 30 * 60, "kitchen", "err cnc ser", "a") +   // this hour
                    entry(now - 2 * 3600, "kitchen", "err cnc ser", "b") +  // today
                    entry(now - 25 * 3600, "kitchen", "err cnc ser", "c") + // before
                    entry(now + 3600, "kitchen", "err crc bus", kBadCrc));  // later than now: now
    for (int i = 0; i < 97; ++i) h->reading("28FF4B5C0F000012", now - i * 60);
    poll();
    HealthCounts c = h->counts("28FF4B5C0F000012", now);
    EXPECT_EQ(c.faults_total(), 4u);
    EXPECT_EQ(c.faults_hour(), 2u);
    EXPECT_EQ(c.faults_day(), 3u);
    EXPECT_EQ(c.readings_hour, 60u);
    EXPECT_EQ(c.readings_day, 97u);
    EXPECT_DOUBLE_EQ(c.good_share_hour(), 60.0 / 62);
    EXPECT_DOUBLE_EQ(c.good_share_day(), 97.0 / 100);

    // An hour on, the half hour ago has left the hour but not the day; a
    // day on, everything has left both, and the totals stay.
    EXPECT_EQ(h->counts("28FF4B5C0F000012", now + 3600).faults_hour(), 0u);
    EXPECT_EQ(h->counts("28FF4B5C0F000012", now + 3600).faults_day(), 3u);
    HealthCounts later = h->counts("28FF4B5C0F000012", now + 25 * 3600);
    EXPECT_EQ(later.faults_day(), 0u);
    EXPECT_TRUE(std::isnan(later.good_share_day()));
    EXPECT_EQ(later.faults_total(), 4u);

    // The windows survive a restart too.
    ASSERT_TRUE(h->save(err)) << err;
    restart();
    HealthCounts again = h->counts("28FF4B5C0F000012", now);
    EXPECT_EQ(again.faults_day(), 3u);
    EXPECT_EQ(again.readings_hour, 60u);
    EXPECT_EQ(again.readings_total, 97u);
    EXPECT_EQ(again.last_reading, now);
}

// The bars of the device page: every kind summed per hour of the epoch,
// oldest first, the hour now is in last; an hour on, they move by one.
TEST_F(Health, FaultsPerHourOldestFirst) {
    const double hour = 3600;  // kNow is at the full hour
    append(log, entry(now + 60, "kitchen", "err cnc ser", "a") + entry(now + 120, "kitchen", "err crc bus", kBadCrc) +
                    entry(now - 60, "kitchen", "err cnc ser", "b") + entry(now - 1800, "kitchen", "err crc bus", kAllFF) +
                    entry(now - 3 * hour, "kitchen", "err cnc ser", "c") +
                    entry(now - 23 * hour, "kitchen", "err cnc ser", "d") +
                    entry(now - 24 * hour, "kitchen", "err cnc ser", "gone") +
                    entry(now + 60, "S01", "err cnc ser", "other device"));
    const double at = now + 600;
    poll();
    std::vector<uint64_t> want(kFaultHours, 0);
    want[23] = 2, want[22] = 2, want[20] = 1, want[0] = 1;
    EXPECT_EQ(h->faults_per_hour("28FF4B5C0F000012", at), want);

    std::vector<uint64_t> later(kFaultHours, 0);
    later[22] = 2, later[21] = 2, later[19] = 1;  // the oldest has left the day
    EXPECT_EQ(h->faults_per_hour("28FF4B5C0F000012", at + hour), later);
    EXPECT_EQ(h->faults_per_hour("28FF4B5C0F000012", at + 30 * hour), std::vector<uint64_t>(kFaultHours, 0));
    EXPECT_EQ(h->faults_per_hour("unknown", at), std::vector<uint64_t>(kFaultHours, 0));
}

TEST_F(Health, ALineTooLongIsOneOtherAndTheNextIsTaken) {
    append(log, std::string(3 * kMaxErrLine, 'x'));
    poll();
    append(log, std::string(70000, 'y') + "\n");  // across more than one read
    faults(log, 0, 1);
    poll();
    EXPECT_EQ(of(h->counts("", now), Fault::Other), 1u);
    EXPECT_EQ(h->stats().too_long, 1u);
    EXPECT_EQ(kitchen(), 1u);
    // The skip goes on across a restart as well.
    append(log, std::string(2 * kMaxErrLine, 'z'));
    poll();
    ASSERT_TRUE(h->save(err)) << err;
    restart();
    append(log, "zzz\n");
    faults(log, 1, 1);
    poll();
    EXPECT_EQ(of(h->counts("", now), Fault::Other), 2u);
    EXPECT_EQ(kitchen(), 2u);
}

TEST_F(Health, MadeUpNamesDoNotGrowTheCountsWithoutEnd) {
    std::string t;
    for (int i = 0; i < 1500; ++i) t += entry(now, "n" + std::to_string(i), "err cnc ser", "x");
    append(log, t);
    poll();
    EXPECT_LE(h->keys().size(), 1024u);
    uint64_t all = 0;
    for (const std::string& k : h->keys()) all += h->counts(k, now).faults_total();
    EXPECT_EQ(all, 1500u) << "every line counted somewhere";
    EXPECT_GT(h->counts("", now).faults_total(), 0u);
}

TEST_F(Health, ASymlinkAtTheLogsNameIsNotFollowed) {
    std::string other = dir.file("elsewhere");
    faults(other, 0, 2);
    ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
    poll();
    EXPECT_EQ(kitchen(), 0u);
}

}  // namespace
