// The recorder's MQTT client against a real Mosquitto broker, run in the
// mqtt-feed helper process and watched by a subscriber in the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "broker.h"
#include "testutil.h"
#include "recorder/mqtt_payload.h"

using namespace recorder;

namespace {

using namespace std::chrono;

const char* const kBus[] = {
    "dev 10A1B2C3D4000008 ds18s20 cellar",  "dev 28FF3A017FFF0C10 ds18b20 kitchen",
    "dev 1D00000000000001 pulse meter KX-PC", "dev 28AA00000000000B env climate KX-ENV",
    "dev S01 s0 heating",                    "dev S02 s0 water",
};

// Discovery topics per device of kBus on node n.
std::vector<std::string> discovery_topics(const std::string& n) {
    const std::string p = "homeassistant/";
    return {p + "sensor/quillbrix_10A1B2C3D4000008/temp/config",
            p + "sensor/quillbrix_28FF3A017FFF0C10/temp/config",
            p + "sensor/quillbrix_1D00000000000001/wh/config",
            p + "sensor/quillbrix_1D00000000000001/cons/config",
            p + "binary_sensor/quillbrix_1D00000000000001/limit/config",
            p + "sensor/quillbrix_1D00000000000001/power/config",
            p + "sensor/quillbrix_28AA00000000000B/temp/config",
            p + "sensor/quillbrix_28AA00000000000B/rlf/config",
            p + "sensor/quillbrix_28AA00000000000B/rli/config",
            p + "sensor/quillbrix_28AA00000000000B/rlq/config",
            p + "binary_sensor/quillbrix_28AA00000000000B/limit/config",
            p + "sensor/quillbrix_" + n + "_S01/wh/config",
            p + "sensor/quillbrix_" + n + "_S01/power/config",
            p + "sensor/quillbrix_" + n + "_S02/wh/config",
            p + "sensor/quillbrix_" + n + "_S02/power/config",
            p + "binary_sensor/quillbrix-rrd_" + n + "/status/config"};
}

// A fresh reading of every device of kBus: what makes a board claim them.
const char* const kReadBus[] = {
    "read 10A1B2C3D4000008 now-1 temp=21.5",
    "read 28FF3A017FFF0C10 now-1 temp=-10.125",
    "read 1D00000000000001 now-1 wh=1000 cons=100 limit=0",
    "read 28AA00000000000B now-1 temp=25 rlf=45 rli=50 rlq=60 limit=0",
    "read S01 now-1 wh=153",
    "read S02 now-1 wh=456",
};

const std::vector<std::string> kAll = {"homeassistant/#", "quillbrix/#"};

// What a subscriber saw, for failure messages.
std::string dump(const std::vector<Msg>& v) {
    std::string s;
    for (auto& m : v) s += m.topic + (m.retain ? " (retained) " : " ") + m.payload.substr(0, 80) + "\n";
    return s;
}

struct Mqtt : ::testing::Test {
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Sub> sub;
    std::unique_ptr<Feed> feed;

    void SetUp() override {
        broker = std::make_unique<Broker>();
        sub = std::make_unique<Sub>(broker->port, kAll);
        ASSERT_TRUE(sub->connected());
    }
    std::vector<std::string> settings(const std::string& node) const {
        return {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(broker->port), "mqtt_node_id=" + node};
    }
    // A feed on node n with the sample bus listed, and read once unless
    // `read` is false.
    std::unique_ptr<Feed> start_feed(const std::string& n, int stale_after = 3600, bool read = true,
                                     const std::vector<std::string>& more = {}) {
        std::vector<std::string> set = settings(n);
        set.insert(set.end(), more.begin(), more.end());
        auto f = std::make_unique<Feed>(stale_after, set);
        for (const char* l : kBus) EXPECT_EQ(f->cmd(l), "ok");
        EXPECT_EQ(f->cmd("devices"), "ok");
        if (read) {
            for (const char* l : kReadBus) EXPECT_EQ(f->cmd(l), "ok");
        }
        return f;
    }
    bool wait_discovery(const std::string& n, int ms = 10000) {
        return sub->wait(
            [&](const std::vector<Msg>& v) {
                std::set<std::string> seen;
                for (auto& m : v) seen.insert(m.topic);
                for (auto& t : discovery_topics(n))
                    if (!seen.count(t)) return false;
                return true;
            },
            ms);
    }
    size_t count_on(const std::string& topic) { return sub->on(topic).size(); }
};

TEST_F(Mqtt, DiscoveryOfEveryKindIsRetainedWithItsFields) {
    // Listed but not read yet (or read long ago): nothing of the devices,
    // the board alone.
    feed = start_feed("n1", 600, false);
    EXPECT_TRUE(sub->wait_topic("quillbrix/n1/status", "online"));
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now-700 temp=1"), "ok");
    std::this_thread::sleep_for(milliseconds(1500));
    for (const Msg& m : sub->msgs()) {
        EXPECT_TRUE(m.topic == "quillbrix/n1/status" || m.topic == "quillbrix/n1/sync" ||
                    m.topic.find("quillbrix-rrd_n1") != std::string::npos ||
                    m.topic == "quillbrix/n1/28FF3A017FFF0C10/availability")
            << m.topic;
    }
    EXPECT_EQ(retained(broker->port, kAll).count("quillbrix/n1/28FF3A017FFF0C10/availability"), 1u);
    EXPECT_EQ(retained(broker->port, kAll)["quillbrix/n1/28FF3A017FFF0C10/availability"], "offline");
    for (const char* l : kReadBus) EXPECT_EQ(feed->cmd(l), "ok");
    ASSERT_TRUE(wait_discovery("n1")) << feed->err();

    // A subscriber that comes later gets everything from the broker.
    auto kept = retained(broker->port, kAll);
    for (auto& t : discovery_topics("n1")) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(kept.count(t));
        Json j;
        ASSERT_TRUE(parse_json(kept[t], j)) << kept[t];
        EXPECT_FALSE(j["unique_id"].s.empty());
        if (t.find("quillbrix-rrd_") != std::string::npos) continue;
        EXPECT_EQ(j["expire_after"].n, 1800);  // three times stale_after
        EXPECT_EQ(j["availability_mode"].s, "all");
        EXPECT_EQ(j["device"]["via_device"].s, "quillbrix-rrd_n1");
        // The state topic it names is the one the states come on.
        EXPECT_EQ(j["state_topic"].s.rfind("quillbrix/n1/", 0), 0u);
    }
    Json j;
    ASSERT_TRUE(parse_json(kept["homeassistant/sensor/quillbrix_1D00000000000001/wh/config"], j));
    EXPECT_EQ(j["device_class"].s, "energy");
    EXPECT_EQ(j["state_class"].s, "total_increasing");
    EXPECT_EQ(j["unit_of_measurement"].s, "Wh");
    EXPECT_EQ(j["device"]["name"].s, "meter");
    EXPECT_EQ(j["device"]["model"].s, "KX-PC");
    ASSERT_TRUE(parse_json(kept["homeassistant/sensor/quillbrix_10A1B2C3D4000008/temp/config"], j));
    EXPECT_EQ(j["device_class"].s, "temperature");
    EXPECT_EQ(j["unit_of_measurement"].s, "\xC2\xB0" "C");
    EXPECT_EQ(kept["quillbrix/n1/status"], "online");
    // QoS 1 as sent: the subscription at QoS 1 gets it at 1.
    for (auto& m : sub->msgs())
        if (m.topic.find("/config") != std::string::npos) {
            EXPECT_EQ(m.qos, 1) << m.topic;
        }
}

TEST_F(Mqtt, StatesCarryTheValuesNotRetainedAndPowerHasNoSpike) {
    feed = start_feed("n1", 3600, false);
    const std::string base = "quillbrix/n1/";
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now-2 temp=-10.125"), "ok");
    EXPECT_EQ(feed->cmd("read 28AA00000000000B now-2 temp=25 rlf=45 rli=50 rlq=60 limit=1"), "ok");
    EXPECT_EQ(feed->cmd("read S02 now-2 wh=456"), "ok");
    ASSERT_TRUE(sub->wait_topic(base + "S02/state")) << dump(sub->msgs()) << feed->err();
    ASSERT_TRUE(sub->wait_topic(base + "28AA00000000000B/state"));
    ASSERT_TRUE(sub->wait_topic(base + "28FF3A017FFF0C10/state"));
    Json j;
    auto k = sub->on(base + "28FF3A017FFF0C10/state");
    ASSERT_EQ(k.size(), 1u);
    EXPECT_FALSE(k[0].retain);
    EXPECT_EQ(k[0].qos, 0);
    ASSERT_TRUE(parse_json(k[0].payload, j)) << k[0].payload;
    EXPECT_EQ(j["temp"].n, -10.125);
    EXPECT_EQ(j["time"].s.size(), 20u);
    ASSERT_TRUE(parse_json(sub->on(base + "28AA00000000000B/state")[0].payload, j));
    EXPECT_EQ(j["temp"].n, 25);
    EXPECT_EQ(j["rlf"].n, 45);
    EXPECT_EQ(j["rli"].n, 50);
    EXPECT_EQ(j["rlq"].n, 60);
    EXPECT_EQ(j["limit"].n, 1);
    ASSERT_TRUE(parse_json(sub->on(base + "S02/state")[0].payload, j));
    EXPECT_EQ(j["wh"].n, 456);
    EXPECT_FALSE(j.has("power"));  // nothing to compare with yet
    // A fresh reading makes its device available.
    EXPECT_TRUE(sub->wait_topic(base + "S02/availability", "online"));

    // The counter over a step, a wrap and a reset. The reading times are
    // 36 s apart; each state waits for the one before.
    const std::string meter = base + "1D00000000000001/state";
    struct Step {
        int ago;
        const char* wh;
        bool power;
        double watts;
    } steps[] = {
        {200, "4294967000", false, 0},  // first: no power
        {164, "4294967100", true, 10000},
        {128, "20", false, 0},          // wrapped
        {92, "30", true, 1000},
        {56, "0", false, 0},            // reset
        {20, "0", true, 0},
    };
    const long t0 = static_cast<long>(time(nullptr));
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(feed->cmd("read 1D00000000000001 " + std::to_string(t0 - steps[i].ago) + " wh=" + steps[i].wh +
                            " cons=7 limit=0"),
                  "ok");
        ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(meter).size() == i + 1; }, 5000));
        auto v = sub->on(meter);
        ASSERT_TRUE(parse_json(v.back().payload, j)) << v.back().payload;
        EXPECT_EQ(j["wh"].n, atof(steps[i].wh));
        EXPECT_EQ(j["cons"].n, 7);
        EXPECT_EQ(j.has("power"), steps[i].power) << v.back().payload;
        if (steps[i].power) {
            EXPECT_NEAR(j["power"].n, steps[i].watts, 0.1);
        }
        if (i > 0) {
            EXPECT_GE(duration_cast<milliseconds>(v[i].at - v[i - 1].at).count(), 950);
        }
    }
    EXPECT_EQ(retained(broker->port, {base + "+/state"}).size(), 0u);
}

TEST_F(Mqtt, OneMessagePerNewReadingAndAtMostOnePerSecond) {
    feed = start_feed("n1", 3600, false);
    const std::string topic = "quillbrix/n1/10A1B2C3D4000008/state";
    // A reading goes out at once; of a burst right after it only the
    // latest, a second after the first.
    EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 now-10 temp=20"), "ok");
    ASSERT_TRUE(sub->wait_topic(topic));
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 now-" + std::to_string(10 - i) + " temp=2" + std::to_string(i)), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(topic).size() >= 2; }, 5000));
    std::this_thread::sleep_for(milliseconds(1500));
    auto v = sub->on(topic);
    ASSERT_EQ(v.size(), 2u);
    Json a, b;
    ASSERT_TRUE(parse_json(v[0].payload, a) && parse_json(v[1].payload, b));
    EXPECT_EQ(a["temp"].n, 20);
    EXPECT_EQ(b["temp"].n, 24);
    auto gap = duration_cast<milliseconds>(v[1].at - v[0].at).count();
    EXPECT_GE(gap, 950);
    EXPECT_LE(gap, 1500);
    // A reading with a file time of its own goes out; the same file time
    // again or an older one does not.
    const long t0 = static_cast<long>(time(nullptr)) - 3;
    EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 " + std::to_string(t0) + " temp=30"), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(topic).size() == 3; }, 3000));
    EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 " + std::to_string(t0) + " temp=31"), "ok");
    EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 " + std::to_string(t0 - 5) + " temp=32"), "ok");
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(sub->on(topic).size(), 3u);
    // Other devices are not held back by this one.
    EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 now temp=33"), "ok");
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=1"), "ok");
    EXPECT_TRUE(sub->wait_topic("quillbrix/n1/28FF3A017FFF0C10/state"));
    EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(topic).size() == 4; }, 3000));
    EXPECT_NE(sub->on(topic).back().payload.find("\"temp\":33"), std::string::npos);
}


// mqtt_interval 3, a reading every 0.8 s: the first reading after the
// interval goes out at once, those within it do not; the last one before
// the device went quiet goes out once the interval is over.
TEST_F(Mqtt, AnIntervalSendsTheFirstReadingAfterItAtOnceAndTheLastOneLate) {
    feed = start_feed("n1", 3600, false, {"mqtt_interval=3"});
    const std::string topic = "quillbrix/n1/10A1B2C3D4000008/state";
    auto read = [&](int v) {
        EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 now temp=" + std::to_string(v)), "ok");
        return steady_clock::now();
    };
    auto temps = [&] {
        std::vector<double> t;
        for (const Msg& m : sub->on(topic)) {
            Json j;
            EXPECT_TRUE(parse_json(m.payload, j)) << m.payload;
            t.push_back(j["temp"].n);
        }
        return t;
    };
    read(1);
    ASSERT_TRUE(sub->wait_topic(topic));
    const auto first = sub->on(topic)[0].at;
    for (int v = 2; v <= 4; ++v) {  // held, each newer one instead of the one before
        std::this_thread::sleep_until(first + milliseconds(800 * (v - 1)));
        read(v);
    }
    std::this_thread::sleep_until(first + milliseconds(3100));
    const auto fifth = read(5);  // the interval is over: at once, and 4 goes no more
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(topic).size() >= 2; }, 5000));
    EXPECT_LT(duration_cast<milliseconds>(sub->on(topic)[1].at - fifth).count(), 400);
    std::this_thread::sleep_for(milliseconds(800));
    read(6);  // and then no more readings
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(topic).size() >= 3; }, 8000));
    const auto after = duration_cast<milliseconds>(sub->on(topic)[2].at - sub->on(topic)[1].at).count();
    EXPECT_GE(after, 2900);
    EXPECT_LE(after, 4500);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(temps(), (std::vector<double>{1, 5, 6}));
}
TEST_F(Mqtt, AvailabilityGoesOfflineWhenStaleAndOnlineWithTheNextReading) {
    feed = start_feed("n1", 30, false);
    const std::string av = "quillbrix/n1/28FF3A017FFF0C10/availability";
    const std::string st = "quillbrix/n1/28FF3A017FFF0C10/state";
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now-28 temp=20"), "ok");
    ASSERT_TRUE(sub->wait_topic(av, "online"));
    EXPECT_EQ(feed->cmd("avail 28FF3A017FFF0C10 0"), "ok");
    ASSERT_TRUE(sub->wait_topic(av, "offline"));
    EXPECT_EQ(retained(broker->port, {av})[av], "offline");
    // A reading older than stale_after (a file left from long ago) is no
    // new state and leaves the device offline.
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now-40 temp=21"), "ok");
    EXPECT_EQ(feed->cmd("read 10A1B2C3D4000008 now-40 temp=21"), "ok");
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/10A1B2C3D4000008/availability", "offline"));
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(sub->on(st).size(), 1u);
    EXPECT_EQ(sub->on("quillbrix/n1/10A1B2C3D4000008/state").size(), 0u);
    const auto fresh_at = steady_clock::now();
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now-26 temp=22"), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(av).size() == 3; }));
    EXPECT_EQ(sub->on(av).back().payload, "online");
    EXPECT_EQ(retained(broker->port, {av})[av], "online");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(st).size() == 2; }));

    // A device that leaves the list stays online while its last reading
    // is fresh (it may come back under its ID at once), then goes offline;
    // its discovery stays.
    EXPECT_EQ(feed->cmd("clear"), "ok");
    EXPECT_EQ(feed->cmd("dev 10A1B2C3D4000008 ds18s20 cellar"), "ok");
    EXPECT_EQ(feed->cmd("devices"), "ok");
    EXPECT_EQ(feed->cmd("step"), "ok");
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(sub->on(av).size(), 3u);
    std::this_thread::sleep_until(fresh_at + seconds(5));
    EXPECT_EQ(feed->cmd("step"), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(av).size() == 4; }));
    EXPECT_EQ(sub->on(av).back().payload, "offline");
    EXPECT_EQ(retained(broker->port, {"homeassistant/#"}).count("homeassistant/sensor/quillbrix_28FF3A017FFF0C10/temp/config"),
              1u);
}

TEST_F(Mqtt, BrokerRestartBringsOnlineDiscoveryAndTheLatestStates) {
    // Without persistence the restarted broker has forgotten every retained
    // message: what comes back is sent again by the client.
    sub.reset();
    Broker::Options o;
    o.persistence = false;
    broker = std::make_unique<Broker>(o);
    sub = std::make_unique<Sub>(broker->port, kAll);
    feed = start_feed("n1");
    ASSERT_TRUE(wait_discovery("n1"));
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=20"), "ok");
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/28FF3A017FFF0C10/state"));

    sub.reset();
    broker->stop();
    ASSERT_TRUE(feed->wait_err("lost")) << feed->err();
    // While the broker is away: two readings of one device, one of another.
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now-1 temp=21"), "ok");
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=22"), "ok");
    EXPECT_EQ(feed->cmd("read S01 now wh=153"), "ok");
    broker->start();
    sub = std::make_unique<Sub>(broker->port, kAll);
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/status", "online", 20000)) << feed->err();
    ASSERT_TRUE(wait_discovery("n1"));
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/28FF3A017FFF0C10/state"));
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/S01/state"));
    std::this_thread::sleep_for(milliseconds(300));
    auto k = sub->on("quillbrix/n1/28FF3A017FFF0C10/state");
    ASSERT_EQ(k.size(), 1u);  // only the latest was kept
    Json j;
    ASSERT_TRUE(parse_json(k[0].payload, j));
    EXPECT_EQ(j["temp"].n, 22);
    EXPECT_TRUE(sub->wait_topic("quillbrix/n1/28FF3A017FFF0C10/availability", "online"));
    EXPECT_EQ(count(feed->err(), "connected to"), 2u) << feed->err();
    // The retained set is whole again for late subscribers.
    auto kept = retained(broker->port, kAll);
    for (auto& t : discovery_topics("n1")) EXPECT_TRUE(kept.count(t)) << t;
    EXPECT_EQ(kept["quillbrix/n1/status"], "online");
}

TEST_F(Mqtt, BrokerThatComesLaterIsFoundAndStopWhileAwayIsQuick) {
    sub.reset();
    broker->stop();
    feed = start_feed("n1");
    EXPECT_EQ(feed->cmd("read S02 now wh=1"), "ok");
    std::this_thread::sleep_for(milliseconds(500));
    broker->start();
    sub = std::make_unique<Sub>(broker->port, kAll);
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/status", "online", 20000)) << feed->err();
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/S02/state"));

    // Away for longer than the first retry: found again at the next.
    sub.reset();
    broker->stop();
    ASSERT_TRUE(feed->wait_err("lost"));
    std::this_thread::sleep_for(milliseconds(3000));
    broker->start();
    sub = std::make_unique<Sub>(broker->port, kAll);
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/status", "online", 20000)) << feed->err();

    // Stopped while the broker is away (in the back-off): it ends at once.
    sub.reset();
    broker->stop();
    ASSERT_TRUE(feed->wait_err("lost"));
    auto t0 = steady_clock::now();
    EXPECT_EQ(feed->stop(), 0);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 3000);
}

TEST_F(Mqtt, LastWillOnSigkillAndOfflineOnAnOrderlyStop) {
    feed = start_feed("n1");
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/status", "online"));
    feed->kill9();
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/status", "offline", 5000));
    EXPECT_EQ(retained(broker->port, {"quillbrix/n1/status"})["quillbrix/n1/status"], "offline");

    sub->clear();
    feed = start_feed("n1");
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/status", "online"));
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=5"), "ok");
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/28FF3A017FFF0C10/state"));
    // A state held back by the one-per-second rule still goes out at the stop.
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=6"), "ok");
    EXPECT_EQ(feed->stop(), 0);
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/status", "offline", 5000));
    auto v = sub->on("quillbrix/n1/28FF3A017FFF0C10/state");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NE(v[1].payload.find("\"temp\":6"), std::string::npos);
    EXPECT_EQ(retained(broker->port, {"quillbrix/n1/status"})["quillbrix/n1/status"], "offline");
}

TEST_F(Mqtt, HomeAssistantOnlineBringsDiscoveryAgainCoalesced) {
    feed = start_feed("n1");
    ASSERT_TRUE(wait_discovery("n1"));
    const auto connected = steady_clock::now();
    const std::string t = "homeassistant/sensor/quillbrix_28FF3A017FFF0C10/temp/config";
    const std::string av = "quillbrix/n1/28FF3A017FFF0C10/availability";
    ASSERT_TRUE(sub->wait_topic(av, "online"));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(count_on(t), 1u);
    // Something else on the status topic changes nothing.
    sub->publish("homeassistant/status", "offline");
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(count_on(t), 1u);
    // A flood of "online": one announcement, 15 s after the last (the
    // connect's), with every discovery topic and the availability.
    for (int i = 0; i < 100; ++i) sub->publish("homeassistant/status", "online");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return count_on(t) == 2; }, 20000));
    const auto again = steady_clock::now();
    EXPECT_GE(duration_cast<milliseconds>(again - connected).count(), 14500);
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) {
        for (auto& d : discovery_topics("n1"))
            if (count_on(d) < 2) return false;
        return count_on(av) >= 2;
    }));
    // The one that comes during the gap is not lost: it is answered at its end.
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_EQ(count_on(t), 2u);
    sub->publish("homeassistant/status", "online");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return count_on(t) == 3; }, 20000));
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - again).count(), 14500);
    std::this_thread::sleep_for(milliseconds(500));
    for (auto& d : discovery_topics("n1")) EXPECT_EQ(count_on(d), 3u) << d;
}

TEST_F(Mqtt, TwoNodeIdsOnOneBrokerStayApart) {
    feed = start_feed("north");
    // The second board has other sensors but the same two pulse inputs.
    auto other = std::make_unique<Feed>(3600, settings("south"));
    for (const char* l : {"dev 28000000000000A1 ds18b20 attic", "dev S01 s0 heating", "dev S02 s0 water", "devices",
                          "read 28000000000000A1 now-1 temp=3", "read S01 now-1 wh=199", "read S02 now-1 wh=1"})
        EXPECT_EQ(other->cmd(l), "ok");
    ASSERT_TRUE(wait_discovery("north"));
    ASSERT_TRUE(sub->wait_topic("homeassistant/sensor/quillbrix_south_S02/power/config"));
    EXPECT_EQ(feed->cmd("read S01 now wh=100"), "ok");
    EXPECT_EQ(other->cmd("read S01 now wh=200"), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on("quillbrix/north/S01/state").size() == 2; }));
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on("quillbrix/south/S01/state").size() == 2; }));
    EXPECT_NE(sub->on("quillbrix/north/S01/state")[1].payload.find("\"wh\":100"), std::string::npos);
    EXPECT_NE(sub->on("quillbrix/south/S01/state")[1].payload.find("\"wh\":200"), std::string::npos);
    EXPECT_TRUE(sub->wait_topic("quillbrix/south/status", "online"));

    auto kept = retained(broker->port, {"homeassistant/#"});
    // 16 of north's, 1 sensor + 4 pulse + 1 bridge of south's: none overwritten.
    EXPECT_EQ(kept.size(), discovery_topics("north").size() + 6) << kept.size();
    std::set<std::string> ids, devices;
    for (auto& kv : kept) {
        Json j;
        ASSERT_TRUE(parse_json(kv.second, j)) << kv.first;
        EXPECT_TRUE(ids.insert(j["unique_id"].s).second) << "unique_id twice: " << j["unique_id"].s;
        devices.insert(j["device"]["identifiers"][0].s);
        std::string node = kv.first.find("south") != std::string::npos || kv.first.find("A1/") != std::string::npos
                               ? "south" : "north";
        if (j["device"].has("via_device")) {
            EXPECT_EQ(j["device"]["via_device"].s, "quillbrix-rrd_" + node);
        }
    }
    EXPECT_EQ(devices.size(), 6u + 1 + 4u);  // six and a bridge, three and a bridge
    other->stop();
}

// The bus's health: two diagnostic entities per device, announced with its
// first health, the health retained and sent only when it changes, shown
// while the device itself is offline; --forget clears it all.
TEST_F(Mqtt, HealthGoesOutRetainedWithItsDiagnosticEntities) {
    feed = start_feed("n1");
    ASSERT_TRUE(wait_discovery("n1"));
    const std::string topic = "quillbrix/n1/28FF3A017FFF0C10/health";
    const std::string faults = "homeassistant/sensor/quillbrix_28FF3A017FFF0C10/faults_24h/config";
    const std::string last = "homeassistant/sensor/quillbrix_28FF3A017FFF0C10/last_reading/config";
    EXPECT_EQ(count_on(faults), 0u) << "announced before any health";
    EXPECT_EQ(feed->cmd("health 28FF3A017FFF0C10 3 1741183629"), "ok");
    ASSERT_TRUE(sub->wait_topic(topic));
    ASSERT_TRUE(sub->wait_topic(faults));
    ASSERT_TRUE(sub->wait_topic(last));
    EXPECT_EQ(feed->cmd("health 28FF3A017FFF0C10 3 1741183629"), "ok");  // the same: nothing
    EXPECT_EQ(feed->cmd("health 28FF3A017FFF0C10 4 1741183629"), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return count_on(topic) == 2; }, 5000)) << dump(sub->msgs());
    std::vector<Msg> h = sub->on(topic);
    EXPECT_EQ(h[0].payload, "{\"faults_24h\":3,\"last_reading\":\"2025-03-05T14:07:09Z\"}");
    EXPECT_EQ(h[1].payload, "{\"faults_24h\":4,\"last_reading\":\"2025-03-05T14:07:09Z\"}");
    EXPECT_EQ(h[0].qos, 1);
    EXPECT_EQ(count_on(faults), 1u) << "announced again without a cause";

    auto kept = retained(broker->port, kAll);
    EXPECT_EQ(kept[topic], h[1].payload);
    for (const std::string& t : {faults, last}) {
        Json j;
        ASSERT_TRUE(parse_json(kept[t], j)) << kept[t];
        EXPECT_EQ(j["entity_category"].s, "diagnostic");
        EXPECT_EQ(j["state_topic"].s, topic);
        EXPECT_EQ(j["device"]["identifiers"][0].s, "quillbrix_28FF3A017FFF0C10");
        EXPECT_EQ(j["availability"].a.size(), 1u) << "shown while the device is offline";
        EXPECT_EQ(j["availability"][0]["topic"].s, "quillbrix/n1/status");
    }
    Json j;
    ASSERT_TRUE(parse_json(kept[last], j));
    EXPECT_EQ(j["device_class"].s, "timestamp");
    EXPECT_NE(j["value_template"].s.find("value_json.last_reading"), std::string::npos);
    ASSERT_TRUE(parse_json(kept[faults], j));
    EXPECT_EQ(j["state_class"].s, "measurement");
    EXPECT_NE(j["value_template"].s.find("value_json.faults_24h"), std::string::npos);

    EXPECT_EQ(feed->stop(), 0);
    ProcResult p = forget("28FF3A017FFF0C10", settings("n1"));
    EXPECT_EQ(p.status, 0) << p.err;
    kept = retained(broker->port, kAll);
    EXPECT_EQ(kept.count(topic), 0u);
    EXPECT_EQ(kept.count(faults), 0u);
    EXPECT_EQ(kept.count(last), 0u);
}

TEST_F(Mqtt, ForgetClearsOneDevicesRetainedDiscovery) {
    feed = start_feed("n1");
    ASSERT_TRUE(wait_discovery("n1"));
    EXPECT_EQ(feed->cmd("read 1D00000000000001 now wh=1 cons=1 limit=0"), "ok");
    ASSERT_TRUE(sub->wait_topic("quillbrix/n1/1D00000000000001/availability", "online"));
    EXPECT_EQ(feed->stop(), 0);
    ProcResult p = forget("1D00000000000001", settings("n1"));
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("cleared"), std::string::npos) << p.err;
    p = forget("S01", settings("n1"));
    EXPECT_EQ(p.status, 0) << p.err;
    auto kept = retained(broker->port, kAll);
    for (auto& t : discovery_topics("n1")) {
        bool gone = t.find("1D00000000000001") != std::string::npos || t.find("_S01/") != std::string::npos;
        EXPECT_EQ(kept.count(t), gone ? 0u : 1u) << t;
    }
    EXPECT_EQ(kept.count("quillbrix/n1/1D00000000000001/availability"), 0u);

    p = forget("not-an-id", settings("n1"));
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("is no device ID"), std::string::npos) << p.err;
    broker->stop();
    p = forget("S02", settings("n1"));
    EXPECT_EQ(p.status, 1);
    EXPECT_FALSE(p.err.empty());
}

// Many boards, one broker: each claims what it reads.
struct Boards : Mqtt {
    TempDir state_n, state_s;
    std::unique_ptr<Feed> south;
    std::vector<std::string> with_state(const TempDir& d) const { return {"state_dir=" + d.path}; }
    // Whose the retained discovery of the 1-Wire devices of kBus is: the
    // node its state topic names, per topic.
    std::map<std::string, std::string> owners() {
        std::map<std::string, std::string> o;
        for (auto& kv : retained(broker->port, {"homeassistant/#"})) {
            if (kv.first.find("quillbrix_") == std::string::npos || kv.first.find("_S0") != std::string::npos) continue;
            Json j;
            EXPECT_TRUE(parse_json(kv.second, j)) << kv.first;
            std::string st = j["state_topic"].s;
            o[kv.first] = st.substr(10, st.find('/', 10) - 10);  // quillbrix/<node>/...
            std::string av = j["availability"][1]["topic"].s;
            EXPECT_EQ(av.substr(10, av.find('/', 10) - 10), o[kv.first]) << kv.first;
        }
        return o;
    }
    static bool all(const std::map<std::string, std::string>& o, const std::string& node) {
        for (auto& kv : o)
            if (kv.second != node) return false;
        return !o.empty();
    }
    size_t onlines_of(const std::string& node) {
        size_t n = 0;
        for (auto& m : sub->msgs())
            n += m.topic.rfind("quillbrix/" + node + "/", 0) == 0 && m.topic.find("/availability") != std::string::npos &&
                 m.payload == "online";
        return n;
    }
    size_t discovery_by(const std::string& node) {
        size_t n = 0;
        for (auto& m : sub->msgs())
            n += m.topic.find("/config") != std::string::npos && m.topic.find("/quillbrix_") != std::string::npos &&
                 m.topic.find("_S0") == std::string::npos &&
                 m.payload.find("\"state_topic\":\"quillbrix/" + node + "/") != std::string::npos;
        return n;
    }
    // Home Assistant starts: each board answers within the 15-s gap.
    void home_assistant_starts() {
        const size_t before = discovery_by("north") + discovery_by("south");
        sub->publish("homeassistant/status", "online");
        EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) { return discovery_by("north") + discovery_by("south") > before; },
                              20000));
        std::this_thread::sleep_for(milliseconds(1500));
    }
};

TEST_F(Boards, EachClaimsOnlyWhatItReadsAndNeitherTakesTheOthersBack) {
    feed = start_feed("north", 3600, true, with_state(state_n));
    ASSERT_TRUE(wait_discovery("north")) << feed->err();
    // The clone: the same devices listed, its bus empty.
    south = start_feed("south", 3600, false, with_state(state_s));
    ASSERT_TRUE(sub->wait_topic("quillbrix/south/status", "online"));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_TRUE(all(owners(), "north"));
    EXPECT_EQ(owners().size(), 11u);
    EXPECT_EQ(onlines_of("south"), 0u);
    EXPECT_EQ(discovery_by("south"), 0u);
    home_assistant_starts();
    EXPECT_TRUE(all(owners(), "north"));
    EXPECT_EQ(onlines_of("south"), 0u);
    EXPECT_EQ(discovery_by("south"), 0u);

    // The sensors move: north stops, south reads them.
    EXPECT_EQ(feed->stop(), 0);
    for (const char* l : kReadBus) EXPECT_EQ(south->cmd(l), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return all(owners(), "south"); })) << dump(sub->msgs());
    // North back, its old value files (read a moment ago) still there:
    // they are no claim against south's newer one.
    feed = start_feed("north", 3600, true, with_state(state_n));
    ASSERT_TRUE(sub->wait_topic("quillbrix/north/status", "online"));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_TRUE(all(owners(), "south"));
    const size_t north_before = discovery_by("north"), south_before = discovery_by("south");
    home_assistant_starts();
    EXPECT_TRUE(all(owners(), "south"));
    // North announces only what is its own (its board and its pulse
    // inputs), south its sensors again.
    EXPECT_EQ(discovery_by("north"), north_before);
    EXPECT_GT(discovery_by("south"), south_before);
    EXPECT_NE(feed->err().find("announced by another board (quillbrix/south/"), std::string::npos) << feed->err();

    // A forget on north leaves south's discovery alone.
    ProcResult p = forget("28FF3A017FFF0C10", {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(broker->port),
                                               "mqtt_node_id=north", "state_dir=" + state_n.path});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("left 1 of another board (quillbrix/south/28FF3A017FFF0C10/state)"), std::string::npos)
        << p.err;
    EXPECT_TRUE(all(owners(), "south"));
    EXPECT_EQ(owners().size(), 11u);
}

TEST_F(Boards, ForgetSticksAcrossRestartsAndHomeAssistantUntilRemembered) {
    const std::vector<std::string> set = {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(broker->port),
                                          "mqtt_node_id=north", "state_dir=" + state_n.path};
    feed = start_feed("north", 3600, true, with_state(state_n));
    ASSERT_TRUE(wait_discovery("north")) << feed->err();
    const std::string t = "homeassistant/sensor/quillbrix_28FF3A017FFF0C10/temp/config";
    const std::string st = "quillbrix/north/28FF3A017FFF0C10/state";
    ProcResult p = forget("28FF3A017FFF0C10", set);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("not announced again until --remember 28FF3A017FFF0C10"), std::string::npos) << p.err;
    EXPECT_EQ(read_file(state_n.file("mqtt-forgotten.txt")), "28FF3A017FFF0C10\n");
    EXPECT_EQ(retained(broker->port, {t}).count(t), 0u);
    // The running board: no discovery at Home Assistant's start, no state.
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=3"), "ok");
    feed->cmd("step");
    const size_t states = sub->on(st).size();
    home_assistant_starts();
    EXPECT_EQ(retained(broker->port, {t}).count(t), 0u);
    EXPECT_EQ(sub->on(st).size(), states);
    // Started again: still forgotten.
    EXPECT_EQ(feed->stop(), 0);
    feed = start_feed("north", 3600, true, with_state(state_n));
    const std::string cellar = "homeassistant/sensor/quillbrix_10A1B2C3D4000008/temp/config";
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(cellar).size() >= 2; }));
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(retained(broker->port, {t}).count(t), 0u);

    // Remembered: announced from its next reading on, by the running board.
    ProcResult r = run_program({QB_FEED, "--remember", "28FF3A017FFF0C10", set[0], set[1], set[2], set[3]}, "/", 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(state_n.file("mqtt-forgotten.txt")), "");
    EXPECT_EQ(feed->cmd("step"), "ok");
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=4"), "ok");
    EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) { return retained(broker->port, {t}).count(t) == 1; }, 5000));
    EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(st).size() > states; }));
}

// A device taken out of the daemon's configuration that the daemon still
// reads is recorded under its ID: it stays online and keeps the name Home
// Assistant knows it by, across a restart too. One never announced under a
// name is announced under its ID.
TEST_F(Boards, ADeviceOutOfTheConfigurationKeepsItsNameAndStaysOnline) {
    feed = start_feed("north", 30, true, with_state(state_n));
    ASSERT_TRUE(wait_discovery("north")) << feed->err();
    const std::string t = "homeassistant/sensor/quillbrix_28FF3A017FFF0C10/temp/config";
    const std::string av = "quillbrix/north/28FF3A017FFF0C10/availability";
    ASSERT_TRUE(sub->wait_topic(av, "online"));
    auto name_now = [&] {
        Json j;
        auto kept = retained(broker->port, {t});
        return kept.count(t) && parse_json(kept[t], j) ? j["device"]["name"].s : std::string("(none)");
    };
    EXPECT_EQ(name_now(), "kitchen");
    // The name line goes; the daemon's file is the ID's now.
    EXPECT_EQ(feed->cmd("dev 28FF3A017FFF0C10 ds18b20 28FF3A017FFF0C10"), "ok");
    EXPECT_EQ(feed->cmd("devices"), "ok");
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=1"), "ok");
    EXPECT_EQ(feed->cmd("step"), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(t).size() >= 2; }));
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(name_now(), "kitchen");
    for (const Msg& m : sub->on(av)) EXPECT_EQ(m.payload, "online");
    // Started again with it named by its ID alone.
    EXPECT_EQ(feed->stop(), 0);
    feed = std::make_unique<Feed>(30, [&] {
        auto v = settings("north");
        v.push_back("state_dir=" + state_n.path);
        return v;
    }());
    for (const char* l : {"dev 28FF3A017FFF0C10 ds18b20 28FF3A017FFF0C10", "dev 28FF3A017FFF0C99 ds18b20 28FF3A017FFF0C99",
                          "devices", "read 28FF3A017FFF0C10 now temp=2", "read 28FF3A017FFF0C99 now temp=3"})
        EXPECT_EQ(feed->cmd(l), "ok");
    const std::string t99 = "homeassistant/sensor/quillbrix_28FF3A017FFF0C99/temp/config";
    ASSERT_TRUE(sub->wait_topic(t99));
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(t).size() >= 3; }));
    EXPECT_EQ(name_now(), "kitchen");
    Json j;
    ASSERT_TRUE(parse_json(sub->on(t99)[0].payload, j));
    EXPECT_EQ(j["device"]["name"].s, "28FF3A017FFF0C99");
}

TEST_F(Boards, ForgottenAndRememberedWhileItRuns) {
    const std::vector<std::string> set = {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(broker->port),
                                          "mqtt_node_id=north", "state_dir=" + state_n.path};
    feed = start_feed("north", 3600, true, with_state(state_n));
    ASSERT_TRUE(wait_discovery("north")) << feed->err();
    const std::string t = "homeassistant/sensor/quillbrix_28FF3A017FFF0C10/temp/config";
    ProcResult p = forget("28FF3A017FFF0C10", set);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(feed->cmd("step"), "ok");
    ProcResult r = run_program({QB_FEED, "--remember", "28FF3A017FFF0C10", set[0], set[1], set[2], set[3]}, "/", 10000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(feed->cmd("step"), "ok");
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 now temp=4"), "ok");
    EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) { return retained(broker->port, {t}).count(t) == 1; }, 5000));
    EXPECT_TRUE(sub->wait_topic("quillbrix/north/28FF3A017FFF0C10/availability", "online"));
    EXPECT_EQ(retained(broker->port, {"quillbrix/north/28FF3A017FFF0C10/availability"})
                  ["quillbrix/north/28FF3A017FFF0C10/availability"], "online");
}

TEST_F(Boards, NoReadingIsSentTwiceAcrossARestart) {
    feed = start_feed("north", 3600, false, with_state(state_n));
    const long t0 = static_cast<long>(time(nullptr)) - 5;
    const std::string st = "quillbrix/north/28FF3A017FFF0C10/state";
    const std::string first = "read 28FF3A017FFF0C10 " + std::to_string(t0) + ".123456789 temp=3";  // as a file time: no round number
    EXPECT_EQ(feed->cmd(first), "ok");
    ASSERT_TRUE(sub->wait_topic(st));
    EXPECT_EQ(feed->stop(), 0);
    // The new process finds the same file: it claims the device but sends
    // the reading no second time; the next one goes out.
    feed = start_feed("north", 3600, false, with_state(state_n));
    EXPECT_EQ(feed->cmd(first), "ok");
    ASSERT_TRUE(sub->wait_topic("quillbrix/north/28FF3A017FFF0C10/availability", "online"));
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(sub->on(st).size(), 1u);
    EXPECT_EQ(feed->cmd("read 28FF3A017FFF0C10 " + std::to_string(t0 + 1) + " temp=4"), "ok");
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(st).size() == 2; }));
    EXPECT_NE(sub->on(st)[1].payload.find("\"temp\":4"), std::string::npos);
}

// A listener that takes the connection and closes it before any CONNACK
// (a port that is no broker's, a proxy whose broker is down): why is said,
// once, though the client keeps trying.
TEST(NoBroker, AConnectionEndedBeforeTheConnackIsSaidOnce) {
    int port = free_port();
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 8), 0);
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        while (!done) {
            pollfd p{ls, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(ls, nullptr, nullptr);
            if (c >= 0) {
                ++accepted;
                close(c);
            }
        }
    });
    Feed feed(60, {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(port), "mqtt_node_id=n1"});
    const std::string where = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": no answer to the connect (";
    EXPECT_TRUE(feed.wait_err(where)) << feed.state() << "\n" << feed.err();
    // Tried again after the back-off's first 2 s: said no more.
    for (int i = 0; i < 200 && accepted < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(accepted, 2) << "tried again";
    EXPECT_EQ(count(feed.err(), "cannot connect to"), 1u) << feed.err();
    EXPECT_EQ(feed.stop(), 0);
    done = true;
    closer.join();
    close(ls);
}

struct Password : ::testing::Test {
    std::unique_ptr<Broker> broker;
    TempDir dir;
    void SetUp() override {
        Broker::Options o;
        o.user = "rec";
        o.password = "right-Pa55";
        broker = std::make_unique<Broker>(o);
    }
    std::vector<std::string> settings(const std::string& pw) {
        write_text(dir.file("pw"), pw + "\n");
        return {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(broker->port), "mqtt_node_id=n1",
                "mqtt_username=rec", "mqtt_password_file=" + dir.file("pw")};
    }
};

TEST_F(Password, AcceptedWithTheRightOne) {
    Sub sub(broker->port, kAll, "rec", "right-Pa55");
    Feed feed(60, settings("right-Pa55"));
    EXPECT_TRUE(sub.wait_topic("quillbrix/n1/status", "online")) << feed.err();
    EXPECT_TRUE(sub.wait_topic("homeassistant/binary_sensor/quillbrix-rrd_n1/status/config"));
    EXPECT_EQ(feed.err().find("right-Pa55"), std::string::npos);
    EXPECT_EQ(forget("S01", settings("right-Pa55")).status, 0);
}

TEST_F(Password, AWrongOneIsSaidOnceAndRetriedWithoutBusyLooping) {
    Feed feed(60, settings("wrong-Pa55"));
    ASSERT_TRUE(feed.wait_err("refused")) << feed.err();
    std::this_thread::sleep_for(seconds(11));
    std::string err = feed.err();
    EXPECT_NE(err.find("not authorised"), std::string::npos) << err;
    EXPECT_NE(err.find("mqtt_username and the password file"), std::string::npos) << err;
    EXPECT_EQ(count(err, "refused"), 1u) << err;
    EXPECT_EQ(err.find("wrong-Pa55"), std::string::npos);
    EXPECT_EQ(broker->log().find("wrong-Pa55"), std::string::npos);
    // Tried again after 2 s and after 8 s more, no more than that.
    size_t tries = count(broker->log(), "disconnected, not authorised");
    EXPECT_GE(tries, 2u) << broker->log();
    EXPECT_LE(tries, 4u) << broker->log();
    EXPECT_LT(feed.cpu_seconds(), 0.2);
    ProcResult p = forget("S01", settings("wrong-Pa55"));
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("not authorised"), std::string::npos) << p.err;
}

TEST(Tls, ConnectsWithTheTestCaAndNotWithAnother) {
    Broker::Options o;
    o.tls = true;
    Broker broker(o);
    Sub sub(broker.port, kAll);
    Feed feed(60, {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(broker.tls_port), "mqtt_node_id=tls1",
                   "mqtt_tls_ca=" + broker.ca});
    EXPECT_EQ(feed.cmd("dev S01 s0 heating"), "ok");
    EXPECT_EQ(feed.cmd("read S01 now wh=10"), "ok");
    EXPECT_TRUE(sub.wait_topic("quillbrix/tls1/status", "online")) << feed.err() << broker.log();
    EXPECT_TRUE(sub.wait_topic("quillbrix/tls1/S01/state"));
    EXPECT_NE(feed.err().find("(TLS)"), std::string::npos);

    // A CA that did not sign the broker's certificate: no connection.
    Broker::Options o2;
    o2.tls = true;
    Broker other(o2);
    Feed wrong(60, {"mqtt_host=127.0.0.1", "mqtt_port=" + std::to_string(broker.tls_port), "mqtt_node_id=tls2",
                    "mqtt_tls_ca=" + other.ca});
    EXPECT_FALSE(sub.wait_topic("quillbrix/tls2/status", "online", 4000));
    EXPECT_LT(wrong.cpu_seconds(), 0.2);
    // And it says why, once.
    EXPECT_EQ(count(wrong.err(), "certificate verify failed"), 1u) << wrong.err();
}

}  // namespace
