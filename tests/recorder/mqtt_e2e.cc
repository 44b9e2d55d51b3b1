// The recorder program forwarding over MQTT: the adapter simulator, the
// real daemon, the real recorder and a real broker, watched by a subscriber.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "broker.h"
#include "recorder/mqtt_payload.h"
#include "rrdutil.h"
#include "run_fixture.h"

using namespace recorder;

namespace {

using namespace std::chrono;

// The sample bus: what each device's state carries.
struct Want {
    // The id is the topic segment and the name is the label in the value file and the -v lines.
    // The fields are the JSON keys to compare; a state may carry others, such as time and power,
    // which the tests check on their own.
    const char* id;
    const char* name;
    std::map<std::string, double> fields;
};
// The tests compare these numbers with == against the parsed JSON. That holds because fractions
// such as 21.5 and -10.125 are exact in binary; a value like 0.1 would depend on how both sides
// round.
const std::vector<Want> kWant = {
    {"10A1B2C3D4000008", "cellar", {{"temp", 21.5}}},
    {"28FF3A017FFF0C10", "kitchen", {{"temp", -10.125}}},
    {"1D00000000000001", "meter", {{"wh", 1000}, {"cons", 100}, {"limit", 0}}},
    {"28AA00000000000B", "climate", {{"temp", 25}, {"rlf", 45}, {"rli", 50}, {"rlq", 60}, {"limit", 0}}},
    {"S01", "heating", {{"wh", 153}}},
    {"S02", "water", {{"wh", 456}}},
};

const std::vector<std::string> kAll = {"homeassistant/#", "quillbrix/#"};
// The node appears again inside kBase, so change the two together. mqtt_lines() hands this one to
// the recorder, while the expected topics are built from kBase.
const char kNode[] = "e2e";
const std::string kBase = "quillbrix/e2e/";

std::string state_topic(const std::string& id) { return kBase + id + "/state"; }
std::string avail_topic(const std::string& id) { return kBase + id + "/availability"; }

// Every discovery topic of the sample bus on node e2e.
std::vector<std::string> discovery_topics() {
    // The topics come from the recorder's own functions with everything but the node left at its
    // defaults. A test that configured another discovery prefix would wait here for topics that
    // never come.
    MqttSettings s;
    s.node_id = kNode;
    std::vector<std::string> v = {mqtt_bridge_discovery(s).topic};
    const std::pair<const char*, Kind> bus[] = {{"10A1B2C3D4000008", Kind::DS18S20}, {"28FF3A017FFF0C10", Kind::DS18B20},
                                                {"1D00000000000001", Kind::PulseBoard}, {"28AA00000000000B", Kind::EnvBoard},
                                                {"S01", Kind::PulseInput}, {"S02", Kind::PulseInput}};
    for (auto& b : bus) {
        Device d;
        d.id = b.first;
        d.kind = b.second;
        for (auto& m : mqtt_discovery(s, d, 1)) v.push_back(m.topic);
    }
    return v;
}

struct MqttChain : ::testing::Test, RecorderDir {
    TempDir dlogs;
    // Members are destroyed in reverse order: the recorder first, then the daemon, the simulator,
    // the subscriber and the broker. When a test returns early from a failed ASSERT, the programs
    // thus go before what they are connected to.
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Sub> sub;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Running> daemon, rec;

    void SetUp() override { start_broker(Broker::Options{}); }
    void start_broker(const Broker::Options& o) {
        // The subscriber belongs to the old broker, so it goes first. SetUp has already started a
        // default broker; a test that needs other options calls this again before it configures
        // the recorder.
        sub.reset();
        broker = std::make_unique<Broker>(o);
        sub = std::make_unique<Sub>(broker->port, kAll, o.user, o.password);
    }
    std::string mqtt_lines() const {
        // The port is read when this is called, so settings built before a second start_broker()
        // would point at the broker that was replaced.
        return "mqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(broker->port) + "\nmqtt_node_id = " + kNode + "\n";
    }
    void start_daemon(const std::vector<std::string>& faults = {}) {
        // The simulator has to exist before the daemon, which gets its link as an argument. The
        // daemon writes to "out/" relative to the work directory and logs to dlogs, apart from the
        // recorder's logs.
        sim = std::make_unique<Sim>(work.path, kSampleBus, faults);
        daemon = std::make_unique<Running>(std::vector<std::string>{QB_DAEMON, sim->link, "out/", "-m"}, work.path,
                                           dlogs.path);
    }
    void stop_daemon() {
        // The daemon goes before the simulator, so it does not see its adapter vanish while it is
        // still polling.
        daemon.reset();
        sim.reset();
    }
    // The daemon on the simulator and the recorder with these settings.
    void start_all(const std::string& settings) {
        // The configuration and the output directory must be there before either program starts.
        // The recorder starts without waiting for the daemon's first value files, so callers have
        // to wait for states instead of expecting them at once.
        write_text(daemon_config, kSampleConfig);
        mkdir(outdir.c_str(), 0755);
        configure(settings + mqtt_lines());
        start_daemon();
        rec = std::make_unique<Running>(args({"-v"}), work.path, logs.path);
    }
    bool have_discovery(int ms = 20000) {
        // True once each expected topic has been seen at least once, whatever its payload, order
        // or repetition. To prove that something was announced again, count the messages or start
        // with a new subscriber.
        return sub->wait(
            [&](const std::vector<Msg>& v) {
                std::set<std::string> seen;
                for (auto& m : v) seen.insert(m.topic);
                for (auto& t : discovery_topics())
                    if (!seen.count(t)) return false;
                return true;
            },
            ms);
    }
    bool states_of_all(int ms = 30000) {
        // States are not retained, so this works only with a subscriber that was connected before
        // they were sent.
        return sub->wait(
            [&](const std::vector<Msg>& v) {
                std::set<std::string> seen;
                for (auto& m : v) seen.insert(m.topic);
                for (auto& w : kWant)
                    if (!seen.count(state_topic(w.id))) return false;
                return true;
            },
            ms);
    }
    // Readings the recorder took, from its -v lines ("kitchen (28FF...): temp -10.125 at ...").
    size_t readings_of(const std::string& label) const {
        // The label is the name and the ID, as in "kitchen (28FF3A017FFF0C10)", and has to stand
        // at the start of the line. The count covers the recorder's whole output so far, so a test
        // interested in a period takes the difference of two calls.
        std::istringstream in(rec->out());
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            if (l.rfind(label + ": ", 0) == 0 && l.find(" at ") != std::string::npos &&
                l.find("skipped") == std::string::npos && l.find("rejected") == std::string::npos)
                ++n;
        return n;
    }
};

TEST_F(MqttChain, DiscoveryStatesAndHomeAssistantRestart) {
    start_all("step = 1\nheartbeat = 10\nstale_after = 10\nwrite_every = 2\n");
    ASSERT_TRUE(have_discovery()) << rec->why();
    ASSERT_TRUE(states_of_all()) << rec->why() << daemon->why();
    // A few cycles, then the daemon stops so the files stand still.
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(state_topic("28FF3A017FFF0C10")).size() >= 3; },
                          30000));
    stop_daemon();
    // Longer than the step of 1 s, so the recorder can still take up the last files and send their
    // states. Without the pause, the counts and file times compared below could be one reading
    // apart.
    std::this_thread::sleep_for(milliseconds(1500));

    auto kept = retained(broker->port, kAll);
    for (auto& t : discovery_topics()) EXPECT_TRUE(kept.count(t)) << t;
    // Looking up a missing topic with [] yields an empty payload, so the comparison fails without
    // a crash. It also inserts the topic, which is why presence is tested with count().
    EXPECT_EQ(kept[kBase + "status"], "online");
    for (const Want& w : kWant) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(kept[avail_topic(w.id)], "online");
        EXPECT_EQ(kept.count(state_topic(w.id)), 0u);  // states are never retained
        // The subscriber was connected before the recorder started, so this holds the states from
        // the first one on and can be compared with the number of readings.
        auto v = sub->on(state_topic(w.id));
        ASSERT_FALSE(v.empty());
        // One state per reading the recorder took.
        EXPECT_EQ(v.size(), readings_of(std::string(w.name) + " (" + w.id + ")")) << rec->out().substr(0, 2000);
        for (auto& m : v) {
            Json j;
            ASSERT_TRUE(parse_json(m.payload, j)) << m.payload;
            for (auto& f : w.fields) EXPECT_EQ(j[f.first].n, f.second) << f.first << " in " << m.payload;
            // Constant counters: no power at first, then 0 W.
            if (j.has("power")) {
                EXPECT_EQ(j["power"].n, 0) << m.payload;
            }
        }
        Json last;
        ASSERT_TRUE(parse_json(v.back().payload, last));
        struct stat st;
        ASSERT_EQ(stat((outdir + "/" + w.name + "v.txt").c_str(), &st), 0);
        // A state carries the time of the value file it was read from, not the time it was sent.
        // With the daemon stopped, the file's modification time still belongs to the last state.
        EXPECT_EQ(last["time"].s, iso_time(static_cast<double>(st.st_mtim.tv_sec))) << "the value file's time";
        if (std::string(w.id) == "1D00000000000001" || w.id[0] == 'S') {
            EXPECT_TRUE(last.has("power"));
        }
    }

    // Home Assistant comes up: everything is announced again.
    const std::string t = "homeassistant/sensor/quillbrix_28FF3A017FFF0C10/temp/config";
    // Taken before the publish; afterwards the new announcement might already be included and the
    // wait for one more would fail.
    size_t before = sub->on(t).size();
    sub->publish("homeassistant/status", "online");
    EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(t).size() == before + 1; })) << rec->why();
    EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) {
        for (auto& d : discovery_topics())
            if (sub->on(d).size() < 2) return false;
        return true;
    }));

    // SIGTERM: "offline" for the board, and the recorder ends well.
    kill(rec->pid, SIGTERM);
    ASSERT_TRUE(rec->wait_end(10000));
    EXPECT_EQ(rec->status, 0) << rec->why();
    EXPECT_TRUE(sub->wait_topic(kBase + "status", "offline"));
}

// A water meter on S02 (the daemon's line gives its impulses per m³): its
// counter counts litres, announced as Home Assistant's water.
TEST_F(MqttChain, AWaterMeterOnAPulseInput) {
    start_all("step = 1\nstale_after = 10\nwrite_every = 2\nmeter_S02 = water\n");
    const std::string water = "homeassistant/sensor/quillbrix_e2e_S02/water/config";
    const std::string flow = "homeassistant/sensor/quillbrix_e2e_S02/flow/config";
    ASSERT_TRUE(sub->wait_topic(water, "", 30000)) << rec->why();
    ASSERT_TRUE(sub->wait_topic(flow));
    Json j;
    ASSERT_TRUE(parse_json(sub->on(water)[0].payload, j));
    EXPECT_EQ(j["device_class"].s, "water");
    EXPECT_EQ(j["unit_of_measurement"].s, "L");
    EXPECT_EQ(j["state_class"].s, "total_increasing");
    EXPECT_EQ(j["value_template"].s, "{{ value_json.water }}");
    ASSERT_TRUE(parse_json(sub->on(flow)[0].payload, j));
    EXPECT_EQ(j["device_class"].s, "volume_flow_rate");
    EXPECT_EQ(j["unit_of_measurement"].s, "L/min");
    // No energy entity for it; S01 stays energy.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(sub->on("homeassistant/sensor/quillbrix_e2e_S02/wh/config").size(), 0u);
    EXPECT_EQ(sub->on("homeassistant/sensor/quillbrix_e2e_S02/power/config").size(), 0u);
    EXPECT_EQ(sub->on("homeassistant/sensor/quillbrix_e2e_S01/wh/config").size(), 1u);
    // The state: the counter's 456 as litres, the flow once there are two.
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(state_topic("S02")).size() >= 2; }, 30000));
    for (const Msg& m : sub->on(state_topic("S02"))) {
        ASSERT_TRUE(parse_json(m.payload, j)) << m.payload;
        EXPECT_EQ(j["water"].n, 456) << m.payload;
        EXPECT_FALSE(j.has("wh")) << m.payload;
    }
    EXPECT_EQ(j["flow"].n, 0) << sub->on(state_topic("S02")).back().payload;
    // The page shows litres.
    ASSERT_TRUE(wait_for([&] { return read_file(work.file("www/S02.html")).find("456\u202FL") != std::string::npos; },
                         20000))
        << read_file(work.file("www/S02.html")).substr(0, 3000);
    const std::string page = read_file(work.file("www/S02.html"));
    EXPECT_NE(page.find("water meter, 1000 imp/m\u00B3"), std::string::npos);
    EXPECT_NE(page.find("Flow, "), std::string::npos);
    EXPECT_NE(page.find("Water per day"), std::string::npos);
    for (const char* energy : {"kWh", "\u202FWh", "Energy per", "Power, "})
        EXPECT_EQ(page.find(energy), std::string::npos) << energy;
    EXPECT_NE(read_file(work.file("www/index.html")).find("456\u202FL"), std::string::npos);
}

TEST_F(MqttChain, PowerOverACounterStepAndNoSpikeOverAWrapOrAReset) {
    // The test writes the meter's value file itself, each version renamed
    // into place with the time it stands for, as the daemon's files are.
    write_text(daemon_config, kSampleConfig);
    mkdir(outdir.c_str(), 0755);
    configure("step = 1\nstale_after = 3600\nwrite_every = 2\n" + mqtt_lines());
    rec = std::make_unique<Running>(args({"-v"}), work.path, logs.path);
    ASSERT_TRUE(sub->wait_topic(kBase + "status", "online")) << rec->why();
    const time_t t0 = time(nullptr);
    struct Step {
        int ago;
        unsigned long wh;
        bool power;
        double watts;
    } steps[] = {
        {200, 4294967000UL, false, 0},  // nothing to compare with
        {164, 4294967100UL, true, 10000},
        {128, 20, false, 0},  // the counter wrapped
        {92, 30, true, 1000},
        {56, 0, false, 0},    // the board was reset
        {20, 0, true, 0},
    };
    const std::string topic = state_topic("1D00000000000001");
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const std::string tmp = work.file("meter.tmp");
        write_text(tmp, std::to_string(steps[i].wh) + ";7;0\ncounter [Wh]; consumption[Wh]; limit/LED\n");
        timespec ts[2] = {{t0 - steps[i].ago, 0}, {t0 - steps[i].ago, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), ts, 0), 0);
        ASSERT_EQ(rename(tmp.c_str(), (outdir + "/meterv.txt").c_str()), 0);
        ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(topic).size() == i + 1; }, 10000))
            << rec->why();
        Json j;
        ASSERT_TRUE(parse_json(sub->on(topic).back().payload, j));
        EXPECT_EQ(j["wh"].n, static_cast<double>(steps[i].wh));
        EXPECT_EQ(j["time"].s, iso_time(static_cast<double>(t0 - steps[i].ago)));
        EXPECT_EQ(j.has("power"), steps[i].power) << sub->on(topic).back().payload;
        if (steps[i].power) {
            EXPECT_NEAR(j["power"].n, steps[i].watts, 0.05);
        }
    }
    kill(rec->pid, SIGTERM);
    ASSERT_TRUE(rec->wait_end(10000));
    EXPECT_EQ(rec->status, 0) << rec->why();
}

TEST_F(MqttChain, OnceSendsWhatItReadBeforeItEnds) {
    // The daemon's files, fresh, and one run of the recorder over them.
    write_text(daemon_config, kSampleConfig);
    mkdir(outdir.c_str(), 0755);
    start_daemon();
    // states_of_all() below wants a state from each device, so the daemon must have got round the
    // whole bus before it is stopped.
    ASSERT_TRUE(wait_list_commands(*sim, 2, 30000, daemon.get())) << daemon->why();
    stop_daemon();
    // The daemon is already stopped and the files only grow older, so the limit leaves ample time
    // for the single run.
    configure("step = 1\nstale_after = 60\n" + mqtt_lines());
    ProcResult p = run_program(args({"--once"}), work.path, 20000);
    EXPECT_EQ(p.status, 0) << p.err;
    // The program has ended, so just the delivery is left to wait for. The subscriber has been
    // listening since SetUp, which is how it gets these unretained states.
    ASSERT_TRUE(states_of_all(5000)) << p.err;
    EXPECT_TRUE(sub->wait_topic(kBase + "status", "offline", 5000));
    auto kept = retained(broker->port, kAll);
    for (auto& t : discovery_topics()) EXPECT_TRUE(kept.count(t)) << t;
    // The recorder's own status is offline after the run, but the devices' availability stays as
    // it was last sent.
    for (const Want& w : kWant) EXPECT_EQ(kept[avail_topic(w.id)], "online") << w.name;
}

// The threads of a process, from /proc/PID/task.
size_t threads_of(pid_t pid) {
    size_t n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The recorder is one thread, MQTT on: its loop carries the broker's
// socket, connected, while the broker is away and after it came back.
TEST_F(MqttChain, BrokerStoppedAndStartedAgainWhileRecordingGoesOn) {
    Broker::Options o;
    o.persistence = false;  // what comes back is sent again by the recorder
    start_broker(o);
    start_all("step = 1\nheartbeat = 10\nstale_after = 10\nwrite_every = 2\n");
    ASSERT_TRUE(have_discovery()) << rec->why();
    ASSERT_TRUE(states_of_all()) << rec->why();
    EXPECT_EQ(threads_of(rec->pid), 1u);

    sub.reset();
    const time_t t_down = time(nullptr);
    const size_t readings_before = readings_of("kitchen (28FF3A017FFF0C10)");
    broker->stop();
    ASSERT_TRUE(wait_for([&] { return rec->err().find("quillbrix-rrd: mqtt: connection to") != std::string::npos; },
                         10000))
        << rec->why();
    std::this_thread::sleep_for(milliseconds(6000));
    EXPECT_EQ(threads_of(rec->pid), 1u) << "while the broker is away";
    const time_t t_up = time(nullptr);
    const size_t readings_during = readings_of("kitchen (28FF3A017FFF0C10)") - readings_before;
    broker->start();
    sub = std::make_unique<Sub>(broker->port, kAll);
    ASSERT_TRUE(sub->wait_topic(kBase + "status", "online", 70000)) << rec->why();
    ASSERT_TRUE(have_discovery()) << rec->why();
    ASSERT_TRUE(states_of_all()) << rec->why();
    for (const Want& w : kWant) EXPECT_TRUE(sub->wait_topic(avail_topic(w.id), "online")) << w.name;
    EXPECT_EQ(count(rec->err(), "quillbrix-rrd: mqtt: connected to"), 2u) << rec->why();
    EXPECT_EQ(count(rec->err(), "quillbrix-rrd: mqtt: connection to"), 1u) << rec->why();
    EXPECT_EQ(threads_of(rec->pid), 1u) << "after the reconnect";

    // The recording never waited for the broker: readings of the outage
    // are in the RRD file.
    EXPECT_GE(readings_during, 2u);
    time_t after = 0;
    ASSERT_TRUE(wait_for([&] { return !last_values(rrd("28FF3A017FFF0C10"), &after).empty() && after > t_up; }, 20000));
    Fetched f = fetch(rrd("28FF3A017FFF0C10"), "AVERAGE", t_down, t_up);
    ASSERT_TRUE(f.ok) << f.error;
    int known = 0;
    for (double v : f.column("temp"))
        if (!std::isnan(v)) {
            ++known;
            EXPECT_DOUBLE_EQ(v, -10.125);
        }
    EXPECT_GE(known, 4) << "of " << t_up - t_down << " s";
}

TEST_F(MqttChain, SigkillLeavesTheLastWill) {
    start_all("step = 1\nstale_after = 10\nwrite_every = 2\n");
    // A client hands its last will to the broker when it connects, so the connection must be up
    // before the kill.
    ASSERT_TRUE(sub->wait_topic(kBase + "status", "online", 20000)) << rec->why();
    // SIGKILL cannot be caught, so the recorder has no chance to publish anything; the "offline"
    // below has to come from the broker.
    kill(rec->pid, SIGKILL);
    ASSERT_TRUE(rec->wait_end(5000));
    EXPECT_TRUE(sub->wait_topic(kBase + "status", "offline", 5000));
    EXPECT_EQ(retained(broker->port, {kBase + "status"})[kBase + "status"], "offline");
}

TEST_F(MqttChain, ADeviceThatStopsAnsweringGoesOfflineAndComesBack) {
    start_all("step = 1\nstale_after = 10\nwrite_every = 2\n");
    const std::string av = avail_topic("28FF3A017FFF0C10");
    ASSERT_TRUE(sub->wait_topic(av, "online", 30000)) << rec->why();
    ASSERT_TRUE(states_of_all()) << rec->why();
    // The daemon again, on a bus where the kitchen sensor does not answer
    // its next eight polls (about 20 s).
    stop_daemon();
    // Eight missed polls last about 20 s, twice stale_after, so the sensor goes offline and then
    // recovers by itself. The restart must stay well under 10 s, or the other devices would go
    // stale as well.
    start_daemon({"28FF3A017FFF0C10 noreply 8"});
    ASSERT_TRUE(sub->wait_topic(av, "offline", 30000)) << rec->why() << daemon->why();
    const size_t states_offline = sub->on(state_topic("28FF3A017FFF0C10")).size();
    // Three messages are the full sequence: online at the start, offline, online again.
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(av).size() >= 3; }, 40000))
        << rec->why() << daemon->why();
    auto v = sub->on(av);
    EXPECT_EQ(v[1].payload, "offline");
    EXPECT_EQ(v[2].payload, "online");
    // The state that brought it back followed, with the sensor's value.
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) {
        return sub->on(state_topic("28FF3A017FFF0C10")).size() > states_offline;
    }));
    EXPECT_NE(sub->on(state_topic("28FF3A017FFF0C10")).back().payload.find("\"temp\":-10.125"), std::string::npos);
    // The others kept answering: they never went offline.
    for (const char* id : {"10A1B2C3D4000008", "1D00000000000001", "S01"})
        for (auto& m : sub->on(avail_topic(id))) EXPECT_EQ(m.payload, "online") << id;
    EXPECT_EQ(retained(broker->port, {av})[av], "online");
}

TEST_F(MqttChain, ForgetCheckConfigAndBadSettings) {
    start_all("step = 1\nstale_after = 10\nwrite_every = 2\n");
    ASSERT_TRUE(have_discovery()) << rec->why();
    ASSERT_TRUE(sub->wait_topic(avail_topic("S02"), "online", 30000));

    // Beside the running recorder, which is not disturbed.
    ProcResult p = run_program(args({"--forget", "S02"}), work.path, 20000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("quillbrix-rrd: mqtt: cleared the discovery and availability of S02"), std::string::npos)
        << p.err;
    // Names and the empty ID are no IDs: refused, nothing started.
    for (const char* odd : {"kitchen", ""}) {
        p = run_program(args({"--forget", odd}), work.path, 20000);
        EXPECT_EQ(p.status, 1) << odd;
        EXPECT_EQ(p.err, std::string("quillbrix-rrd: mqtt: '") + odd +
                             "' is no device ID (16 hexadecimal digits, S01 or S02)\n") << odd;
    }
    for (const char* odd : {"kitchen", "S03"}) {
        p = run_program(args({"--remember", odd}), work.path, 20000);
        EXPECT_EQ(p.status, 1) << odd;
    }
    // Kept: not announced again by the running recorder at Home Assistant's
    // start, nor after a restart.
    sub->publish("homeassistant/status", "online");
    const std::string s01 = "homeassistant/sensor/quillbrix_e2e_S01/wh/config";
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(s01).size() >= 2; }, 25000)) << rec->why();
    kill(rec->pid, SIGTERM);
    ASSERT_TRUE(rec->wait_end(10000));
    EXPECT_EQ(count(rec->err(), "mqtt: connected to"), 1u) << rec->why();
    rec = std::make_unique<Running>(args({"-v"}), work.path, logs.path);
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(s01).size() >= 3; }, 25000)) << rec->why();
    std::this_thread::sleep_for(milliseconds(1500));
    auto kept = retained(broker->port, kAll);
    for (auto& t : discovery_topics())
        EXPECT_EQ(kept.count(t), t.find("_S02/") == std::string::npos ? 1u : 0u) << t;
    EXPECT_EQ(kept.count(avail_topic("S02")), 0u);
    // Lifted: announced again from its next reading.
    p = run_program(args({"--remember", "S02"}), work.path, 20000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "quillbrix-rrd: mqtt: S02 is announced again from its next reading on\n");
    const std::string s02 = "homeassistant/sensor/quillbrix_e2e_S02/wh/config";
    const size_t s02_before = sub->on(s02).size();
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return sub->on(s02).size() > s02_before; }, 30000))
        << rec->why();
    std::this_thread::sleep_for(milliseconds(500));
    kept = retained(broker->port, kAll);
    EXPECT_EQ(kept[avail_topic("S02")], "online");
    for (auto& t : discovery_topics()) EXPECT_EQ(kept.count(t), 1u) << t;
    stop_daemon();
    kill(rec->pid, SIGTERM);
    ASSERT_TRUE(rec->wait_end(10000));

    p = run_program(args({"--check-config"}), work.path, 10000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("mqtt broker 127.0.0.1:" + std::to_string(broker->port) +
                         ", client id quillbrix-rrd-e2e, topics quillbrix/e2e/..., discovery under homeassistant/\n"),
              std::string::npos)
        << p.out;

    // A password file that is not there: a message naming it, nothing done.
    configure("step = 1\n" + mqtt_lines() + "mqtt_username = rec\nmqtt_password_file = " + work.file("nopw") + "\n");
    for (auto& a : {std::vector<std::string>{}, std::vector<std::string>{"--check-config"}}) {
        p = run_program(args(a), work.path, 10000);
        EXPECT_EQ(p.status, 1);
        EXPECT_NE(p.err.find(conf_path + ": mqtt_password_file " + work.file("nopw") + ": No such file or directory"),
                  std::string::npos)
            << p.err;
        EXPECT_EQ(p.err.find("recording"), std::string::npos) << p.err;
    }
}

TEST_F(MqttChain, AWrongPasswordIsToldAndRecordingGoesOn) {
    Broker::Options o;
    o.user = "rec";
    o.password = "the-Right-one";
    start_broker(o);
    write_text(work.file("pw"), "not-the-right-one\n");
    chmod(work.file("pw").c_str(), 0600);
    start_all("step = 1\nstale_after = 10\nwrite_every = 2\nmqtt_username = rec\nmqtt_password_file = " +
              work.file("pw") + "\n");
    ASSERT_TRUE(wait_for([&] { return rec->err().find("refused the connection") != std::string::npos; }, 10000))
        << rec->why();
    ASSERT_TRUE(wait_for([&] { return file_exists(rrd("28FF3A017FFF0C10")); }, 20000)) << rec->why();
    // Time for further attempts, so that the count of one below shows the refusal is reported once
    // and not at each retry.
    std::this_thread::sleep_for(seconds(4));
    EXPECT_FALSE(rec->ended()) << rec->why();
    const std::string err = rec->err();
    EXPECT_NE(err.find("quillbrix-rrd: mqtt: the broker 127.0.0.1:" + std::to_string(broker->port) +
                       " refused the connection: Connection Refused: not authorised. (check mqtt_username and the "
                       "password file); trying again"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(err, "refused the connection"), 1u) << err;
    EXPECT_EQ(err.find("not-the-right-one"), std::string::npos);
    EXPECT_EQ(rec->out().find("not-the-right-one"), std::string::npos);
    EXPECT_FALSE(sub->wait_topic(kBase + "status", "", 500));

    // The right password: taken at the next start.
    kill(rec->pid, SIGTERM);
    ASSERT_TRUE(rec->wait_end(10000));
    // The broker's password has no newline, so this also shows that the line end in the file is
    // not taken as part of it.
    write_text(work.file("pw"), "the-Right-one\n");
    rec = std::make_unique<Running>(args({"-v"}), work.path, logs.path);
    EXPECT_TRUE(sub->wait_topic(kBase + "status", "online", 20000)) << rec->why();
    EXPECT_TRUE(have_discovery()) << rec->why();
}

}  // namespace

namespace {

// Two boards from one cloned configuration on one broker: the same daemon
// configuration (with a device that is on no bus), node ids a and b. Only
// one daemon runs at a time (the daemon runs once per machine): the board
// without one has an empty bus, whose daemon would write no value file.
struct TwoBoards : ::testing::Test {
    struct Board {
        RecorderDir dir;
        TempDir dlogs;
        std::unique_ptr<Sim> sim;
        std::unique_ptr<Running> daemon, rec;
    };
    Broker broker;
    std::unique_ptr<Sub> sub;
    Board a, b;

    void SetUp() override {
        broker.start();
        sub = std::make_unique<Sub>(broker.port, kAll);
        for (auto* x : {&a, &b}) {
            write_text(x->dir.daemon_config, std::string(kSampleConfig) + "28000000000000AA;ghost\n");
            mkdir(x->dir.outdir.c_str(), 0755);
            x->dir.configure("step = 1\nheartbeat = 10\nstale_after = 30\nwrite_every = 2\nmqtt_host = 127.0.0.1\n"
                             "mqtt_port = " + std::to_string(broker.port) + "\nmqtt_node_id = " +
                             (x == &a ? "a" : "b") + "\n");
        }
    }
    void start_daemon(Board& x) {
        x.sim = std::make_unique<Sim>(x.dir.work.path, kSampleBus);
        x.daemon = std::make_unique<Running>(std::vector<std::string>{QB_DAEMON, x.sim->link, "out/", "-m"},
                                             x.dir.work.path, x.dlogs.path);
    }
    void stop_daemon(Board& x) {
        x.daemon.reset();
        x.sim.reset();
    }
    void start_rec(Board& x) { x.rec = std::make_unique<Running>(x.dir.args(), x.dir.work.path, x.dir.logs.path); }
    // The node the retained discovery of each 1-Wire device of the sample
    // bus names, state and availability alike ("?" when they differ).
    std::map<std::string, std::string> owners() {
        std::map<std::string, std::string> o;
        for (auto& kv : retained(broker.port, {"homeassistant/#"})) {
            if (kv.first.find("/quillbrix_") == std::string::npos || kv.first.find("_S0") != std::string::npos) continue;
            Json j;
            EXPECT_TRUE(parse_json(kv.second, j)) << kv.second;
            auto node = [](const std::string& t) { return t.substr(10, t.find('/', 10) - 10); };
            const std::string n = node(j["state_topic"].s);
            // The device's availability, or the board's alone (its health).
            const Json& av = j["availability"];
            o[kv.first] = node(av[av.a.size() > 1 ? 1 : 0]["topic"].s) == n ? n : "?";
        }
        return o;
    }
    bool owned_by(const std::string& node) {
        auto o = owners();
        size_t n = 0;
        for (auto& kv : o) n += kv.second == node;
        // The fields of the four 1-Wire devices, and their health's.
        return n == o.size() && o.count("homeassistant/sensor/quillbrix_28FF3A017FFF0C10/temp/config") &&
               n >= 11;
    }
    // Messages of node n: "online" on device availability topics, and
    // discovery naming its topics for a 1-Wire device.
    size_t onlines(const std::string& n) {
        size_t c = 0;
        for (auto& m : sub->msgs())
            c += m.topic.rfind("quillbrix/" + n + "/", 0) == 0 && m.topic.find("/availability") != std::string::npos &&
                 m.topic.find("/S0") == std::string::npos && m.payload == "online";
        return c;
    }
    size_t claims(const std::string& n) {
        size_t c = 0;
        for (auto& m : sub->msgs())
            c += m.topic.find("/quillbrix_") != std::string::npos && m.topic.find("_S0") == std::string::npos &&
                 m.payload.find("\"state_topic\":\"quillbrix/" + n + "/") != std::string::npos;
        return c;
    }
    // Home Assistant starts; the boards answer within their 15-s gap.
    void home_assistant_starts(const std::string& answering) {
        const size_t before = claims(answering);
        sub->publish("homeassistant/status", "online");
        EXPECT_TRUE(sub->wait([&](const std::vector<Msg>&) { return claims(answering) >= before + 11; }, 25000));
        std::this_thread::sleep_for(milliseconds(1500));
    }
};

TEST_F(TwoBoards, EachEntityBelongsToTheBoardThatReadsItAndFollowsItWhenItMoves) {
    start_daemon(a);
    start_rec(a);
    start_rec(b);
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return owned_by("a"); }, 30000)) << a.rec->why();
    ASSERT_TRUE(sub->wait_topic("quillbrix/b/status", "online", 20000)) << b.rec->why();
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_TRUE(owned_by("a"));
    EXPECT_EQ(onlines("b"), 0u);
    EXPECT_EQ(claims("b"), 0u);
    home_assistant_starts("a");
    EXPECT_TRUE(owned_by("a"));
    EXPECT_EQ(onlines("b"), 0u);
    EXPECT_EQ(claims("b"), 0u);
    // The ghost is on no bus: nobody announces it.
    for (auto& m : sub->msgs()) EXPECT_EQ(m.topic.find("28000000000000AA"), std::string::npos) << m.topic;
    auto kept = retained(broker.port, kAll);
    for (const char* id : {"10A1B2C3D4000008", "28FF3A017FFF0C10", "1D00000000000001", "28AA00000000000B"})
        EXPECT_EQ(kept["quillbrix/a/" + std::string(id) + "/availability"], "online") << id;

    // The sensors move to b: a stops, b's bus has them.
    kill(a.rec->pid, SIGTERM);
    ASSERT_TRUE(a.rec->wait_end(10000));
    stop_daemon(a);
    start_daemon(b);
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) { return owned_by("b"); }, 30000)) << b.rec->why();
    // a again, without them: its value files of a few seconds ago are no
    // claim against b's newer one, at its start or at Home Assistant's.
    const size_t a_claims = claims("a");
    start_rec(a);
    ASSERT_TRUE(sub->wait([&](const std::vector<Msg>&) {
        size_t n = 0;
        for (auto& m : sub->on("quillbrix/a/status")) n += m.payload == "online";
        return n >= 2;
    }, 20000)) << a.rec->why();
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_TRUE(owned_by("b"));
    home_assistant_starts("b");
    EXPECT_TRUE(owned_by("b"));
    EXPECT_EQ(claims("a"), a_claims);
    kept = retained(broker.port, kAll);
    for (const char* id : {"10A1B2C3D4000008", "28FF3A017FFF0C10", "1D00000000000001", "28AA00000000000B"})
        EXPECT_EQ(kept["quillbrix/b/" + std::string(id) + "/availability"], "online") << id;
    EXPECT_EQ(kept["quillbrix/b/status"], "online");

    for (Board* x : {&a, &b}) {
        kill(x->rec->pid, SIGTERM);
        ASSERT_TRUE(x->rec->wait_end(10000));
        EXPECT_EQ(x->rec->status, 0) << x->rec->why();
    }
}

}  // namespace
