// The bus's health through the whole chain: the simulator spoils one
// sensor's replies, the real daemon writes err.txt, the real recorder
// counts the faults by kind under that sensor alone and shows them in the
// metrics file, on the page, in its diagnostic entity over MQTT and in
// --status; a rotation of err.txt and a restart of the recorder count
// nothing twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "broker.h"
#include "run_fixture.h"

namespace {

const char kKitchenId[] = "28FF3A017FFF0C10";

struct HealthChain : ::testing::Test, RecorderDir {
    TempDir dlogs;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Running> daemon, rec;
    std::string metrics = work.file("node/quillbrix.prom");
    std::unique_ptr<Broker> broker;

    void SetUp() override {
        mkdir(work.file("node").c_str(), 0755);
        mkdir(outdir.c_str(), 0755);
        write_text(daemon_config, kSampleConfig);
        broker = std::make_unique<Broker>();
        configure("step = 1\nheartbeat = 10\nwrite_every = 2\nmetrics_file = " + metrics +
                  "\nmqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(broker->port) + "\nmqtt_node_id = hc\n");
    }
    void start_recorder() { rec = std::make_unique<Running>(args(), work.path, logs.path); }

    // A sample from the metrics file; -1 while it is not there.
    long sample(const std::string& id, const std::string& name, const std::string& fault) {
        std::string text = read_file(metrics);
        std::string head = "quillbrix_bus_errors_total{id=\"" + id + "\",name=\"" + name + "\",fault=\"" + fault + "\"} ";
        size_t at = text.find(head);
        if (at == std::string::npos) return -1;
        return strtol(text.c_str() + at + head.size(), nullptr, 10);
    }
    long kitchen(const std::string& fault) { return sample(kKitchenId, "kitchen", fault); }
    bool kitchen_reaches(long check, long crc, long gone, int timeout_ms) {
        return wait_for([&] { return (kitchen("check_byte") >= check && kitchen("crc") >= crc &&
                                      kitchen("sensor_gone") >= gone) || rec->ended(); },
                        timeout_ms) &&
               !rec->ended();
    }
    // Every device of the sample bus but the kitchen sensor, with no fault.
    void others_clean() {
        const char* others[][2] = {{"10A1B2C3D4000008", "cellar"}, {"1D00000000000001", "meter"},
                                   {"28AA00000000000B", "climate"}, {"S01", "heating"}, {"S02", "water"}};
        for (auto& o : others)
            for (const char* f : {"check_byte", "crc", "sensor_gone", "bus_shorted", "not_regular_file", "other"})
                EXPECT_EQ(sample(o[0], o[1], f), 0) << o[1] << " " << f << "\n" << read_file(metrics);
    }
};

TEST_F(HealthChain, OneSensorsBadRepliesCountedUnderItAloneAcrossRotationAndRestart) {
    sim = std::make_unique<Sim>(work.path, kSampleBus,
                                std::vector<std::string>{std::string(kKitchenId) + " badcrc 3",
                                                         std::string(kKitchenId) + " badcrc8 2",
                                                         std::string(kKitchenId) + " vanished 2"});
    start_recorder();
    daemon = std::make_unique<Running>(std::vector<std::string>{QB_DAEMON, sim->link, "out/", "-m"}, work.path,
                                       dlogs.path);
    ASSERT_TRUE(kitchen_reaches(3, 2, 2, 60000)) << rec->why() << daemon->why() << read_file(metrics);
    // The faults are spent: the daemon's log and the counts stand still.
    const std::string log = outdir + "/err.txt";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(kitchen("check_byte"), 3) << read_file(log);
    EXPECT_EQ(kitchen("crc"), 2) << read_file(log);
    EXPECT_EQ(kitchen("sensor_gone"), 2) << read_file(log);
    EXPECT_EQ(kitchen("bus_shorted"), 0);
    EXPECT_EQ(kitchen("other"), 0);
    others_clean();
    // The page marks the kitchen sensor alone.
    auto row = [&](const std::string& id) {
        std::string html = read_file(work.file("www/index.html"));
        size_t at = html.find("data-id=\"" + id + "\"");
        return at == std::string::npos ? std::string() : html.substr(at, html.find("</tr>", at) - at);
    };
    ASSERT_TRUE(wait_for([&] { return row(kKitchenId).find("faults in 24 h") != std::string::npos; }, 5000));
    EXPECT_NE(row(kKitchenId).find("<td class=\"health poor\">"), std::string::npos) << row(kKitchenId);
    EXPECT_NE(row(kKitchenId).find(" 7 faults in 24 h</td>"), std::string::npos) << row(kKitchenId);
    EXPECT_NE(row("10A1B2C3D4000008").find("<td class=\"health\">100.0 % \u00B7 0 faults in 24 h</td>"),
              std::string::npos)
        << row("10A1B2C3D4000008");
    // Each device's page has them as bars per hour: all seven the kitchen's.
    auto bars = [&](const std::string& id) {
        std::string html = read_file(work.file("www/" + id + ".html"));
        size_t at = html.find("aria-label=\"Faults per hour, last 24 hours: ");
        return at == std::string::npos ? std::string() : html.substr(at, html.find("\"", at + 12) - at);
    };
    EXPECT_TRUE(wait_for([&] { return bars(kKitchenId).find(": 7 in all") != std::string::npos; }, 5000))
        << bars(kKitchenId);
    EXPECT_NE(bars("10A1B2C3D4000008").find(": 0 in all"), std::string::npos) << bars("10A1B2C3D4000008");
    // Home Assistant's diagnostic entity carries the count; the cellar's none.
    const std::string kitchen_health = std::string("quillbrix/hc/") + kKitchenId + "/health";
    std::map<std::string, std::string> kept;
    ASSERT_TRUE(wait_for([&] {
        kept = retained(broker->port, {"quillbrix/#", "homeassistant/#"});
        return kept[kitchen_health].find("\"faults_24h\":7") != std::string::npos;
    }, 10000)) << kept[kitchen_health];
    EXPECT_EQ(kept["quillbrix/hc/10A1B2C3D4000008/health"].rfind("{\"faults_24h\":0,\"last_reading\":\"", 0), 0u)
        << kept["quillbrix/hc/10A1B2C3D4000008/health"];
    EXPECT_EQ(kept.count(std::string("homeassistant/sensor/quillbrix_") + kKitchenId + "/faults_24h/config"), 1u);
    // --status beside the running recorder: the same, a line per device.
    ProcResult st = run_program(args({"--status"}), work.path);
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find(std::string("kitchen (") + kKitchenId + "): DS18B20 temperature sensor, "), std::string::npos)
        << st.out;
    EXPECT_NE(st.out.find(" 7 faults in 24 h\n"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("cellar (10A1B2C3D4000008): DS18S20 temperature sensor, 21.5\u202F°C, "), std::string::npos)
        << st.out;
    // Good readings go on and are counted.
    ASSERT_TRUE(wait_for([&] {
        std::string t = read_file(metrics);
        std::string head = std::string("quillbrix_readings_total{id=\"") + kKitchenId + "\",name=\"kitchen\"} ";
        size_t at = t.find(head);
        return at != std::string::npos && strtol(t.c_str() + at + head.size(), nullptr, 10) > 0;
    }, 10000));

    // logrotate's way: renamed, and the daemon makes a new one with its next
    // entry. A line appended to the old file after the recorder last
    // looked is still taken, once.
    std::string rotated = log + ".1";
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    FILE* f = fopen(rotated.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fprintf(f, "01.01.27 00:00:00;kitchen;err cnc ser;00;\n");
    fclose(f);
    f = fopen(log.c_str(), "a");
    fprintf(f, "01.01.27 00:00:01;kitchen;err crc bus;FF FF FF FF FF FF FF FF FF ;\n");
    fclose(f);
    ASSERT_TRUE(kitchen_reaches(4, 2, 3, 10000)) << read_file(metrics);

    // A restart of the recorder: where it was reading is kept, nothing is
    // counted again; what came in meanwhile is counted.
    kill(rec->pid, SIGTERM);
    ASSERT_TRUE(rec->wait_end(10000));
    EXPECT_EQ(rec->status, 0) << rec->why();
    f = fopen(log.c_str(), "a");
    fprintf(f, "01.01.27 00:00:02;kitchen;err cnc ser;00;\n");
    fclose(f);
    start_recorder();
    ASSERT_TRUE(wait_for([&] { return kitchen("check_byte") == 5 || rec->ended(); }, 10000)) << read_file(metrics);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(kitchen("check_byte"), 5);
    EXPECT_EQ(kitchen("crc"), 2);
    EXPECT_EQ(kitchen("sensor_gone"), 3);
    others_clean();
    daemon->stop();
}

}  // namespace
