// The status file the running recorder writes and --status prints: every
// device with its kind, value, age, state and health, fields that cannot
// break the lines, and a file that is none told as such.
#include <gtest/gtest.h>

#include "recorder/status.h"

using namespace recorder;

namespace {

constexpr double kNow = 1773144000;

TEST(Status, ALinePerDeviceWithItsAgeAndHealth) {
    std::vector<DeviceStatus> all(3);
    all[0].device = {"28FF3A017FFF0C10", "kitchen", Kind::DS18B20, "", 1000};
    all[0].has_reading = true;
    all[0].stale = false;
    all[0].last.time = kNow - 42;
    all[0].last.temp = -10.125;
    all[1].device = {"S01", "heat\ting\nx", Kind::PulseInput, "", 800};
    all[1].has_reading = false;
    all[2].device = {"10A1B2C3D4000008", "10A1B2C3D4000008", Kind::DS18S20, "", 1000};
    all[2].recorded = false;
    all[2].has_reading = false;

    std::string text = status_text(all, nullptr, kNow);
    std::vector<std::string> lines;
    std::string err;
    ASSERT_TRUE(status_lines(text, kNow + 18, lines, err)) << err;
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0].rfind("written ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("running"), std::string::npos) << "fresh: no warning";
    EXPECT_EQ(lines[1], "kitchen (28FF3A017FFF0C10): DS18B20 temperature sensor, -10.1\u202F°C, 60 s, ok");
    EXPECT_EQ(lines[2], "heat ing x (S01): S0 input, 800 imp/kWh, —, —, no reading") << "a tab or line end in a name";
    EXPECT_EQ(lines[3], "10A1B2C3D4000008: DS18S20 temperature sensor, —, —, not recorded");

    // With the bus's health; an old file says so.
    BusHealth h;
    h.reading("28FF3A017FFF0C10", kNow - 42);
    ASSERT_TRUE(status_lines(status_text(all, &h, kNow), kNow + 3600, lines, err)) << err;
    EXPECT_NE(lines[0].find("60 min ago: is the recorder running?"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(lines[1].rfind(", ") + 2), "100.0 % \u00B7 0 faults in 24 h") << lines[1];

    EXPECT_FALSE(status_lines("something else\n", kNow, lines, err));
    EXPECT_EQ(err, "not a status file of quillbrix-rrd");
    EXPECT_FALSE(status_lines(text + "half a line\n", kNow, lines, err));
}

TEST(Status, TheFileLiesBesideTheLock) {
    Settings s;
    EXPECT_EQ(status_path(s), "/run/quillbrix-rrd/status");
    s.lock_file = "lock";
    EXPECT_EQ(status_path(s), "./status");
}

}  // namespace
