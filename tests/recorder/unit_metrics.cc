// The Prometheus text file: every kind of the sample bus with its samples
// under the metric names users query, label values escaped, the bus's
// faults by kind, stale values left out; and the real promtool's verdict
// on the whole file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "recorder/bus_health.h"
#include "recorder/metrics.h"
#include "testutil.h"

using namespace recorder;

namespace {

constexpr double kNow = 1773144000;

DeviceStatus device(const std::string& id, const std::string& name, Kind kind, bool stale = false) {
    DeviceStatus st;
    st.device.id = id;
    st.device.name = name;
    st.device.kind = kind;
    st.has_reading = true;
    st.stale = stale;
    Reading& r = st.last;
    r.time = kNow - 30;
    switch (kind) {
    case Kind::DS18S20: r.temp = 21.5; break;
    case Kind::DS18B20: r.temp = -3.125; break;
    case Kind::EnvBoard:
        r.temp = 19.75, r.rlf = 45, r.rli = 50, r.rlq = 55, r.limit = 1;
        break;
    case Kind::PulseBoard: r.wh = 1234, r.cons = 56, r.limit = 0; break;
    case Kind::PulseInput: r.wh = 1843476; break;
    case Kind::None: break;
    }
    return st;
}

// The sample bus: one device of every kind, one name holding a quote, a
// backslash and a line end.
std::vector<DeviceStatus> sample_bus() {
    return {device("10A1B2C3D4000055", "hall", Kind::DS18S20),
            device("28FF4B5C0F000012", "cell\"ar\\1\nx", Kind::DS18B20),
            device("26AA00000000000F", "greenhouse", Kind::EnvBoard),
            device("1D0000000000AA01", "meter", Kind::PulseBoard),
            device("S01", "S01", Kind::PulseInput)};
}

// promtool's lint would have energy in joules, its base unit.
const char* kUnitNote = "quillbrix_energy_watt_hours_total use base unit \"seconds\" instead of \"hours\"\n";

struct PromtoolResult {
    int status;
    std::string out;
};

PromtoolResult promtool(const TempDir& dir, const std::string& text) {
    std::string f = dir.file("check.prom");
    write_text(f, text);
    ProcResult r = run_program({"/bin/sh", "-c", "promtool check metrics < '" + f + "' 2>&1"}, dir.path);
    return {r.status, r.out};
}

struct Metrics : ::testing::Test {
    TempDir dir;
    std::unique_ptr<BusHealth> health;
    std::string err;

    // A health with faults of two kinds for the DS18B20, one for a name no
    // device has, and readings.
    void SetUp() override {
        std::string log = dir.file("err.txt");
        std::ofstream(log) << "10.03.26 12:00:00;cell\"ar\\1\nx\n"  // the line end in the name splits it
                           << "10.03.26 12:00:00;28FF4B5C0F000012;err crc bus;FF FF FF FF FF FF FF FF FF ;\n"
                           << "10.03.26 12:00:00;28FF4B5C0F000012;err cnc ser;00 11;\n"
                           << "10.03.26 12:00:00;28FF4B5C0F000012;err cnc ser;00 12;\n"
                           << "10.03.26 12:00:00;attic;err cnc ser;00 12;\n";
        health = std::make_unique<BusHealth>();
        ASSERT_TRUE(health->start({log, dir.file("state")}, err)) << err;
        health->set_names({{"28FF4B5C0F000012", "28FF4B5C0F000012"}});
        ASSERT_TRUE(health->poll(kNow, err)) << err;
        for (int i = 0; i < 7; ++i) health->reading("28FF4B5C0F000012", kNow - i);
    }
};

TEST_F(Metrics, EveryKindUnderItsNamesWithEscapedLabels) {
    std::string t = metrics_text(sample_bus(), {{"1D0000000000AA01", 1200}}, health.get(), kNow);
    const std::string cellar = "id=\"28FF4B5C0F000012\",name=\"cell\\\"ar\\\\1\\nx\"";
    for (const std::string& want : {
             std::string("quillbrix_temperature_celsius{id=\"10A1B2C3D4000055\",name=\"hall\"} 21.5\n"),
             "quillbrix_temperature_celsius{" + cellar + "} -3.125\n",
             std::string("quillbrix_temperature_celsius{id=\"26AA00000000000F\",name=\"greenhouse\"} 19.75\n"),
             std::string("quillbrix_level_percent{id=\"26AA00000000000F\",name=\"greenhouse\",level=\"rlf\"} 45\n"),
             std::string("quillbrix_level_percent{id=\"26AA00000000000F\",name=\"greenhouse\",level=\"rli\"} 50\n"),
             std::string("quillbrix_level_percent{id=\"26AA00000000000F\",name=\"greenhouse\",level=\"rlq\"} 55\n"),
             std::string("quillbrix_limit{id=\"26AA00000000000F\",name=\"greenhouse\"} 1\n"),
             std::string("quillbrix_limit{id=\"1D0000000000AA01\",name=\"meter\"} 0\n"),
             std::string("quillbrix_energy_watt_hours_total{id=\"1D0000000000AA01\",name=\"meter\"} 1234\n"),
             std::string("quillbrix_energy_watt_hours_total{id=\"S01\",name=\"S01\"} 1843476\n"),
             std::string("quillbrix_power_watts{id=\"1D0000000000AA01\",name=\"meter\"} 1200\n"),
             std::string("quillbrix_last_reading_timestamp_seconds{id=\"S01\",name=\"S01\"} 1773143970\n"),
             "quillbrix_readings_total{" + cellar + "} 7\n",
             "quillbrix_bus_errors_total{" + cellar + ",fault=\"check_byte\"} 2\n",
             "quillbrix_bus_errors_total{" + cellar + ",fault=\"sensor_gone\"} 1\n",
             "quillbrix_bus_errors_total{" + cellar + ",fault=\"crc\"} 0\n",
             std::string("quillbrix_bus_errors_total{id=\"S01\",name=\"S01\",fault=\"other\"} 0\n"),
             // Entries under a name no device has, and lines of no shape.
             std::string("quillbrix_bus_errors_total{id=\"\",name=\"attic\",fault=\"check_byte\"} 1\n"),
             std::string("quillbrix_bus_errors_total{id=\"\",name=\"\",fault=\"other\"} 2\n"),
         })
        EXPECT_NE(t.find(want), std::string::npos) << "missing: " << want << "in\n" << t;
    // Kinds only where the kind has them.
    EXPECT_EQ(t.find("quillbrix_temperature_celsius{id=\"S01\""), std::string::npos);
    EXPECT_EQ(t.find("quillbrix_level_percent{id=\"10A1B2C3D4000055\""), std::string::npos);
    EXPECT_EQ(t.find("quillbrix_power_watts{id=\"S01\""), std::string::npos) << "no power before two readings";
    for (const char* family : {"quillbrix_temperature_celsius", "quillbrix_level_percent",
                               "quillbrix_energy_watt_hours_total", "quillbrix_power_watts", "quillbrix_limit",
                               "quillbrix_last_reading_timestamp_seconds", "quillbrix_readings_total",
                               "quillbrix_bus_errors_total"}) {
        EXPECT_NE(t.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
        EXPECT_NE(t.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
    }
}

TEST_F(Metrics, AStaleDeviceKeepsOnlyItsLastReadingsTime) {
    std::vector<DeviceStatus> all = {device("26AA00000000000F", "greenhouse", Kind::EnvBoard, true)};
    std::string t = metrics_text(all, {}, nullptr, kNow);
    EXPECT_EQ(t.find("quillbrix_temperature_celsius{"), std::string::npos) << t;
    EXPECT_EQ(t.find("quillbrix_level_percent{"), std::string::npos) << t;
    EXPECT_NE(t.find("quillbrix_last_reading_timestamp_seconds{id=\"26AA00000000000F\",name=\"greenhouse\"} "
                     "1773143970\n"),
              std::string::npos)
        << t;
}

TEST_F(Metrics, PromtoolPassesTheFileOfTheSampleBus) {
    for (bool with_health : {true, false}) {
        std::vector<DeviceStatus> all = sample_bus();
        all.push_back(device("28000000000000AB", "old", Kind::DS18B20, true));
        PromtoolResult r = promtool(dir, metrics_text(all, {{"1D0000000000AA01", 1200}},
                                                      with_health ? health.get() : nullptr, kNow));
        // The file parses, and the lint finds nothing but the one name it
        // would have in joules: the counter keeps the unit its users read
        // off their meters (exit status 3: lint problems only).
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_EQ(r.out, kUnitNote) << "promtool found fault with the file";
    }
    // The check itself tells a broken file (a label value not escaped), and
    // a file without the energy counter passes clean.
    PromtoolResult bad = promtool(dir, "# HELP quillbrix_limit x\n# TYPE quillbrix_limit gauge\n"
                                       "quillbrix_limit{id=\"a\"b\"} 1\n");
    EXPECT_EQ(bad.status, 1) << "promtool passed a broken file; is it promtool? " << bad.out;
    std::vector<DeviceStatus> sensors = {sample_bus()[0], sample_bus()[1], sample_bus()[2]};
    PromtoolResult clean = promtool(dir, metrics_text(sensors, {}, health.get(), kNow));
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_EQ(clean.out, "");
}

TEST_F(Metrics, TheOutputWritesTheFileWholeWithPowerFromTwoReadings) {
    std::string path = dir.file("quillbrix.prom");
    MetricsOutput out(path, 180, health.get(), [](const std::string& m) { ADD_FAILURE() << m; });
    DeviceStatus meter = device("1D0000000000AA01", "meter", Kind::PulseBoard);
    out.reading_taken(meter);
    meter.last.wh += 20, meter.last.time += 60;  // 20 Wh in a minute: 1200 W
    out.reading_taken(meter);
    out.step({meter}, kNow);
    std::string t = read_file(path);
    EXPECT_NE(t.find("quillbrix_power_watts{id=\"1D0000000000AA01\",name=\"meter\"} 1200\n"), std::string::npos) << t;
    EXPECT_FALSE(file_exists(dir.file(".quillbrix.prom.tmp")));
    // A counter that went back (a reset) gives no power.
    meter.last.wh = 5, meter.last.time += 60;
    out.reading_taken(meter);
    out.draw({meter}, kNow + 120);
    EXPECT_EQ(read_file(path).find("quillbrix_power_watts{"), std::string::npos);
    // Off: nothing written.
    MetricsOutput off("", 180, nullptr, nullptr);
    off.step({meter}, kNow);
    EXPECT_EQ(list_files(dir.path), (std::vector<std::string>{"err.txt", "quillbrix.prom"}));
}

TEST_F(Metrics, AFailedWriteIsToldOnceUntilItWorks) {
    std::string sub = dir.file("sub"), path = sub + "/q.prom";
    std::vector<std::string> told;
    MetricsOutput out(path, 180, nullptr, [&](const std::string& m) { told.push_back(m); });
    out.step(sample_bus(), kNow);
    out.step(sample_bus(), kNow);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("metrics_file: ", 0), 0u) << told[0];
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    out.step(sample_bus(), kNow);
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
