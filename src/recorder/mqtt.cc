#include "recorder/mqtt.h"

#include <errno.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/mqtt_payload.h"

namespace recorder {

namespace {

using Steady = std::chrono::steady_clock;  // the pace of the states, the back-off

// One line on standard error ("quillbrix-rrd: mqtt: ...").
void say(const std::string& what) {
    std::string line = std::string(program_invocation_short_name) + ": mqtt: " + what + "\n";
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
}

bool has_power(Kind k) { return k == Kind::PulseBoard || k == Kind::PulseInput; }

bool same_announcement(const Device& a, const Device& b) {
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.model == b.model;
}

const int kKeepalive = 30;       // seconds, as the broker is told
const int kMiscEveryMs = 5000;   // the keepalive's ping goes out this late at most
const int kFirstDelay = 2, kLastDelay = 60;  // the back-off between connects, seconds

// What the client knows of one device.
struct Dev {
    Device d;
    bool listed = true;       // in the devices to announce
    bool announced = false;   // discovery sent on the current connection
    std::string pending;      // a state not sent yet
    bool has_pending = false;
    Steady::time_point last_sent{};
    double last_time = -INFINITY;  // time of the latest reading taken
    double prev_wh = NAN, prev_t = 0;
    int avail = -1;           // wanted: -1 not known yet, 0 offline, 1 online
    int avail_sent = -1;      // published on the current connection
    std::string health;       // the latest health, "" before the first
    std::string health_sent;  // published on the current connection
    bool health_announced = false;  // its diagnostic entities, on the current connection
};

// All of it runs on the caller's thread: libmosquitto's socket is carried
// by the recorder's poll() (the Source below), its reads, writes and
// keepalive called from there; the connects and their back-off are timed
// there too.
struct Client {
    MqttSettings s;
    std::string where;        // "host:port", for messages
    int stale_after = 180;
    const Clock* clock = nullptr;  // the readings' staleness
    mosquitto* m = nullptr;

    std::map<std::string, Dev> devs;
    bool connected = false;   // CONNACK accepted, socket up
    bool ever_connected = false;
    bool unanswered_told = false;  // a connection that ended before the CONNACK, told since the last connect
    bool announce = false;    // board status and bridge discovery due
    bool stopping = false;
    bool work = false;        // something waits for send_due
    bool first = true;        // no connect tried yet
    bool down = true;         // no socket: next_try tells when to connect
    Steady::time_point next_try{};
    int delay = kFirstDelay;
    int refused = 0;          // the refusal reported last, so it is said once
    std::string failure;      // libmosquitto's error reported last, likewise
    std::string cannot;       // why a connect could not start, likewise
    int offline_mid = -1;
    bool offline_acked = false;
};

Client* g = nullptr;

// Every message of the device's discovery and availability goes out again.
void reannounce_all(Client& c) {
    c.announce = true;
    c.work = true;
    for (auto& kv : c.devs) {
        kv.second.announced = false;
        kv.second.avail_sent = -1;
        kv.second.health_sent.clear();
        kv.second.health_announced = false;
    }
}

const char* refusal_hint(int rc) {
    switch (rc) {
    case 4:
    case 5: return " (check mqtt_username and the password file)";
    case 2: return " (is the node id taken or not allowed?)";
    default: return "";
    }
}

void on_connect(mosquitto* m, void* obj, int rc) {
    Client& c = *static_cast<Client*>(obj);
    if (rc == 0) {
        mosquitto_subscribe(m, nullptr, mqtt_ha_status_topic(c.s).c_str(), 1);
        c.connected = true;
        c.ever_connected = true;
        c.refused = 0;
        c.unanswered_told = false;
        c.failure.clear();
        c.cannot.clear();
        c.delay = kFirstDelay;
        reannounce_all(c);
        say("connected to " + c.where);
        return;
    }
    if (rc != c.refused)
        say("the broker " + c.where + " refused the connection: " + mosquitto_connack_string(rc) + refusal_hint(rc) +
            "; trying again, backing off up to 60 s");
    c.refused = rc;
}

void on_disconnect(mosquitto*, void* obj, int rc) {
    Client& c = *static_cast<Client*>(obj);
    const bool was = c.connected && !c.stopping;
    // Ended before the broker answered the connect (no CONNACK): why, once.
    const bool unanswered = !c.connected && !c.stopping && c.refused == 0 && !c.unanswered_told;
    if (unanswered) c.unanswered_told = true;
    c.connected = false;
    if (was) say("connection to " + c.where + " lost; reconnecting");
    if (unanswered)
        say("cannot connect to " + c.where + ": no answer to the connect (" +
            (rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc))) +
            "); trying again, backing off up to 60 s");
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Client& c = *static_cast<Client*>(obj);
    // A retained "online" is a replay, not Home Assistant starting now.
    if (msg->retain || msg->payloadlen != 6 || memcmp(msg->payload, "online", 6) != 0) return;
    reannounce_all(c);
}

void on_publish(mosquitto*, void* obj, int mid) {
    Client& c = *static_cast<Client*>(obj);
    if (mid == c.offline_mid) c.offline_acked = true;
}

// libmosquitto's own errors (a TLS handshake that fails, say) are told once
// each, until the next connect.
void on_log(mosquitto*, void* obj, int level, const char* text) {
    if (!(level & MOSQ_LOG_ERR) || !text) return;
    Client& c = *static_cast<Client*>(obj);
    if (c.failure == text) return;
    c.failure = text;
    say(c.where + ": " + text + "; trying again, backing off up to 60 s");
}

// The socket went (or a connect could not start): the next connect after
// the back-off.
void went_down(Client& c) {
    c.connected = false;
    c.down = true;
    c.next_try = Steady::now() + std::chrono::seconds(c.delay);
    c.delay = std::min(c.delay * 2, kLastDelay);
}

// A connect: the name lookup and the start of a non-blocking TCP connect;
// the CONNECT packet goes out once the socket is writable.
void try_connect(Client& c) {
    int rc = c.first ? mosquitto_connect_async(c.m, c.s.host.c_str(), c.s.port, kKeepalive)
                     : mosquitto_reconnect_async(c.m);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(c.m) >= 0) {
        c.first = false;
        c.down = false;
        return;
    }
    std::string why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
    if (why != c.cannot) say("cannot connect to " + c.where + ": " + why + "; trying again, backing off up to 60 s");
    c.cannot = why;
    went_down(c);
}

// After each of libmosquitto's calls: a read or write that failed, or a
// keepalive that went unanswered, closed the socket (on_disconnect was
// called), and the next connect waits for the back-off.
void after(Client& c, int) {
    if (!c.down && mosquitto_socket(c.m) < 0) went_down(c);
}

void publish(Client& c, const std::string& topic, const std::string& payload, int qos, bool retain,
             const std::string& state_of) {
    int rc = mosquitto_publish(c.m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                               retain);
    if (rc == MOSQ_ERR_SUCCESS) return;
    after(c, rc);
    // The next connect announces everything again; only the states need
    // keeping, unless a newer one came meanwhile.
    if (state_of.empty()) return;
    auto it = c.devs.find(state_of);
    if (it != c.devs.end() && !it->second.has_pending) {
        it->second.pending = payload;
        it->second.has_pending = true;
    }
}

// Publishes what is due on this connection; `wake` gets the moment the
// next state held back by the rate is due.
void send_due(Client& c, Steady::time_point& wake, bool final) {
    c.work = false;
    if (c.announce) {
        c.announce = false;
        publish(c, mqtt_status_topic(c.s), "online", 1, true, "");
        MqttMessage b = mqtt_bridge_discovery(c.s);
        publish(c, b.topic, b.payload, 1, true, "");
    }
    const int expire = 3 * c.stale_after;
    const Steady::time_point now = Steady::now();
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (!c.connected) return;
        if (x.listed && !x.announced) {
            for (MqttMessage& mm : mqtt_discovery(c.s, x.d, expire)) publish(c, mm.topic, mm.payload, 1, true, "");
            x.announced = true;
        }
        if (x.avail >= 0 && x.avail != x.avail_sent) {
            publish(c, mqtt_availability_topic(c.s, x.d.id), x.avail ? "online" : "offline", 1, true, "");
            x.avail_sent = x.avail;
        }
        if (x.listed && !x.health.empty()) {
            if (!x.health_announced) {
                for (MqttMessage& mm : mqtt_health_discovery(c.s, x.d)) publish(c, mm.topic, mm.payload, 1, true, "");
                x.health_announced = true;
            }
            if (x.health != x.health_sent) {
                publish(c, mqtt_health_topic(c.s, x.d.id), x.health, 1, true, "");
                x.health_sent = x.health;
            }
        }
    }
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (!c.connected) return;
        if (!x.has_pending) continue;
        const Steady::time_point due = x.last_sent + std::chrono::seconds(1);
        if (!final && now < due) {
            if (due < wake) wake = due;
            continue;
        }
        x.has_pending = false;
        x.last_sent = now;
        std::string p = std::move(x.pending);
        publish(c, mqtt_state_topic(c.s, x.d.id), p, 0, false, x.d.id);
    }
}

// The earliest a held-back state is due, or max.
Steady::time_point next_state(const Client& c) {
    Steady::time_point t = Steady::time_point::max();
    for (const auto& kv : c.devs)
        if (kv.second.has_pending) t = std::min(t, kv.second.last_sent + std::chrono::seconds(1));
    return t;
}

// One turn of the client: reads and writes as poll told (revents), the
// keepalive, a connect when its back-off is over, and what is due.
void turn(Client& c, short revents) {
    if (!c.down && (revents & (POLLIN | POLLERR | POLLHUP))) after(c, mosquitto_loop_read(c.m, 16));
    if (!c.down && (revents & POLLOUT)) after(c, mosquitto_loop_write(c.m, 16));
    if (!c.down) after(c, mosquitto_loop_misc(c.m));
    if (c.down && !c.stopping && Steady::now() >= c.next_try) try_connect(c);
    if (c.connected && (c.work || next_state(c) <= Steady::now())) {
        Steady::time_point wake = Steady::time_point::max();
        send_due(c, wake, false);
    }
}

int ms_until(Steady::time_point t) {
    const auto now = Steady::now();
    if (t <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

int client_wait_ms(const Client& c) {
    if (c.down) return c.stopping ? -1 : ms_until(c.next_try);
    int ms = kMiscEveryMs;
    if (c.work && c.connected) return 0;
    if (c.connected) ms = std::min(ms, ms_until(next_state(c)));
    return ms;
}

short client_events(const Client& c) {
    return static_cast<short>(POLLIN | (mosquitto_want_write(c.m) ? POLLOUT : 0));
}

// Turns on the client alone, for at most ms or until done() holds: for
// the moments of a stop.
template <class Done>
void pump(Client& c, int ms, Done done) {
    const Steady::time_point end = Steady::now() + std::chrono::milliseconds(ms);
    while (!done() && Steady::now() < end) {
        pollfd p{mosquitto_socket(c.m), client_events(c), 0};
        if (p.fd < 0) return;  // no connection and, stopping, none to come
        int w = std::min(ms_until(end), 100);
        if (poll(&p, 1, w) < 0 && errno != EINTR) return;
        turn(c, p.revents);
    }
}

// Shared by the client and --forget: credentials and TLS.
bool configure(mosquitto* m, const MqttSettings& s, std::string& err) {
    if (!s.username.empty()) {
        std::string pw;
        if (!s.password_file.empty()) {
            if (!mqtt_read_password(s.password_file, pw, err)) return false;
        }
        int rc = mosquitto_username_pw_set(m, s.username.c_str(), s.password_file.empty() ? nullptr : pw.c_str());
        mqtt_wipe(pw);
        if (rc != MOSQ_ERR_SUCCESS) {
            err = std::string("cannot set the user name: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (!s.tls_ca.empty()) {
        int rc = mosquitto_tls_set(m, s.tls_ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            err = "mqtt_tls_ca " + s.tls_ca + ": " + mosquitto_strerror(rc);
            return false;
        }
    }
    return true;
}

Dev* entry(Client& c, const Device& d) {
    auto it = c.devs.find(d.id);
    if (it == c.devs.end()) {
        if (!mqtt_device_id_ok(d.id)) return nullptr;
        Dev x;
        x.d = d;
        return &c.devs.emplace(d.id, x).first->second;
    }
    Dev& x = it->second;
    if (!same_announcement(x.d, d)) x.announced = x.health_announced = false;
    if (!x.listed) {
        x.listed = true;
        x.announced = x.health_announced = false;
    }
    x.d = d;
    return &x;
}

// The client as the loop sees it; nothing while MQTT is off.
class ClientSource : public Source {
  public:
    int fd() const override { return g ? mosquitto_socket(g->m) : -1; }
    short events() const override { return g ? client_events(*g) : POLLIN; }
    void ready(short revents) override {
        if (g) turn(*g, revents);
    }
    int wait_ms() const override { return g ? client_wait_ms(*g) : -1; }
    void tick() override {
        if (g) turn(*g, 0);
    }
};

ClientSource the_source;

}  // namespace

bool mqtt_start(const MqttSettings& s, int stale_after, const Clock& clock, std::string& err) {
    if (s.host.empty()) return true;
    if (g) {
        err = "already started";
        return false;
    }
    mosquitto_lib_init();
    auto c = std::make_unique<Client>();
    c->s = s;
    c->stale_after = stale_after > 0 ? stale_after : 1;
    c->clock = &clock;
    c->where = s.host + ":" + std::to_string(s.port);
    std::string id = "quillbrix-rrd-" + s.node_id;
    c->m = mosquitto_new(id.c_str(), true, c.get());
    if (!c->m) {
        err = "cannot create the client: " + std::string(strerror(errno));
        mosquitto_lib_cleanup();
        return false;
    }
    if (!configure(c->m, s, err)) {
        mosquitto_destroy(c->m);
        mosquitto_lib_cleanup();
        return false;
    }
    std::string status = mqtt_status_topic(s);
    mosquitto_will_set(c->m, status.c_str(), 7, "offline", 1, true);
    // No cap on QoS 1 messages in flight: a cap would let the states
    // overtake the discovery queued behind it after a connect.
    mosquitto_max_inflight_messages_set(c->m, 0);
    mosquitto_connect_callback_set(c->m, on_connect);
    mosquitto_disconnect_callback_set(c->m, on_disconnect);
    mosquitto_message_callback_set(c->m, on_message);
    mosquitto_publish_callback_set(c->m, on_publish);
    mosquitto_log_callback_set(c->m, on_log);
    say("connecting to " + c->where + (s.tls_ca.empty() ? "" : " (TLS)") + " as " + id);
    g = c.release();
    try_connect(*g);
    return true;
}

Source& mqtt_source() { return the_source; }

void mqtt_devices(const std::vector<Device>& devices) {
    if (!g) return;
    g->work = true;
    std::map<std::string, bool> keep;
    for (const Device& d : devices) {
        if (entry(*g, d)) keep[d.id] = true;
        else say("the device ID '" + d.id + "' cannot stand in a topic; not forwarded");
    }
    for (auto& kv : g->devs) {
        Dev& x = kv.second;
        if (x.listed && !keep.count(kv.first)) {
            x.listed = false;
            x.has_pending = false;
            x.avail = 0;
        }
    }
}

void mqtt_reading(const Device& d, const Reading& r) {
    if (!g) return;
    Dev* x = entry(*g, d);
    if (!x || !(r.time > x->last_time)) return;
    x->last_time = r.time;
    double power = NAN;
    if (has_power(d.kind)) {
        power = mqtt_power(x->prev_wh, x->prev_t, r.wh, r.time, g->stale_after);
        x->prev_wh = r.wh;
        x->prev_t = r.time;
    }
    if (g->clock->now() - r.time > g->stale_after) {
        if (x->avail < 0) x->avail = 0;
        g->work = true;
        return;
    }
    std::string state = mqtt_state_json(d, r, power);
    x->avail = 1;
    // The common case goes out at once: connected, announced, online,
    // nothing held back and the device's last state a second ago or more.
    const Steady::time_point now = Steady::now();
    if (g->connected && !g->announce && !g->work && x->announced && x->avail_sent == 1 && !x->has_pending &&
        now >= x->last_sent + std::chrono::seconds(1)) {
        x->last_sent = now;
        publish(*g, mqtt_state_topic(g->s, d.id), state, 0, false, d.id);
        return;
    }
    x->pending = std::move(state);
    x->has_pending = true;
    g->work = true;
}

void mqtt_availability(const Device& d, bool online) {
    if (!g) return;
    Dev* x = entry(*g, d);
    if (!x) return;
    x->avail = online ? 1 : 0;
    g->work = true;
}

void mqtt_health(const Device& d, const std::string& json) {
    if (!g) return;
    Dev* x = entry(*g, d);
    if (!x || x->health == json) return;
    x->health = json;
    g->work = true;
}

void mqtt_stop() {
    if (!g) return;
    Client& c = *g;
    c.stopping = true;
    // A first connect still under way (a short run such as --once): a
    // moment for it, so that what was read goes out.
    if (!c.ever_connected) pump(c, 2000, [&] { return c.connected || c.refused != 0 || c.down; });
    if (c.connected) {
        Steady::time_point wake = Steady::time_point::max();
        send_due(c, wake, true);
        int mid = -1;
        if (c.connected && mosquitto_publish(c.m, &mid, mqtt_status_topic(c.s).c_str(), 7, "offline", 1, true) ==
                               MOSQ_ERR_SUCCESS) {
            c.offline_mid = mid;
            pump(c, 2000, [&] { return c.offline_acked || !c.connected; });
        }
    }
    if (mosquitto_socket(c.m) >= 0) {
        mosquitto_disconnect(c.m);
        // What is still queued (the DISCONNECT itself) goes out.
        pump(c, 500, [&] { return mosquitto_socket(c.m) < 0 || !mosquitto_want_write(c.m); });
    }
    mosquitto_destroy(c.m);
    delete g;
    g = nullptr;
    mosquitto_lib_cleanup();
}

namespace {
struct ForgetState {
    std::mutex mu;
    std::condition_variable cv;
    int connack = -1;
    int acked = 0;
};
}  // namespace

bool mqtt_forget(const MqttSettings& s, const std::string& id, std::string& done, std::string& err) {
    if (s.host.empty()) {
        err = "MQTT is off (no mqtt_host in the configuration)";
        return false;
    }
    if (!mqtt_device_id_ok(id)) {
        err = "'" + id + "' is no device ID (16 hexadecimal digits, S01 or S02)";
        return false;
    }
    mosquitto_lib_init();
    ForgetState st;
    std::string cid = "quillbrix-rrd-" + s.node_id + "-forget";
    mosquitto* m = mosquitto_new(cid.c_str(), true, &st);
    bool result = false;
    std::string where = s.host + ":" + std::to_string(s.port);
    if (!m) {
        err = "cannot create the client";
    } else if (configure(m, s, err)) {
        mosquitto_connect_callback_set(m, [](mosquitto*, void* obj, int rc) {
            auto& f = *static_cast<ForgetState*>(obj);
            std::lock_guard<std::mutex> lk(f.mu);
            f.connack = rc;
            f.cv.notify_all();
        });
        mosquitto_publish_callback_set(m, [](mosquitto*, void* obj, int) {
            auto& f = *static_cast<ForgetState*>(obj);
            std::lock_guard<std::mutex> lk(f.mu);
            ++f.acked;
            f.cv.notify_all();
        });
        int rc = mosquitto_connect_async(m, s.host.c_str(), s.port, 30);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m);
        if (rc != MOSQ_ERR_SUCCESS) {
            err = "cannot connect to " + where + ": " + (rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        } else {
            std::unique_lock<std::mutex> lk(st.mu);
            st.cv.wait_for(lk, std::chrono::seconds(10), [&] { return st.connack >= 0; });
            if (st.connack != 0) {
                err = st.connack < 0 ? "no answer from " + where + " within 10 s"
                                     : "the broker " + where + " refused the connection: " +
                                           mosquitto_connack_string(st.connack) + refusal_hint(st.connack);
            } else {
                std::vector<std::string> topics = mqtt_discovery_topics(s, id);
                topics.push_back(mqtt_availability_topic(s, id));
                for (const std::string& t : mqtt_health_discovery_topics(s, id)) topics.push_back(t);
                topics.push_back(mqtt_health_topic(s, id));
                lk.unlock();
                int sent = 0;
                for (const std::string& t : topics)
                    if (mosquitto_publish(m, nullptr, t.c_str(), 0, nullptr, 1, true) == MOSQ_ERR_SUCCESS) ++sent;
                lk.lock();
                st.cv.wait_for(lk, std::chrono::seconds(10), [&] { return st.acked >= sent; });
                if (sent == static_cast<int>(topics.size()) && st.acked >= sent) {
                    done = "cleared the discovery and availability of " + id + " on " + where + " (" +
                          std::to_string(sent) + " retained topics)";
                    result = true;
                } else {
                    err = "the broker " + where + " did not confirm every message";
                }
            }
            lk.unlock();
            mosquitto_disconnect(m);
            mosquitto_loop_stop(m, false);
        }
    }
    if (m) mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return result;
}

MqttOutput::MqttOutput(const MqttSettings& s, int stale_after, const Clock& clock)
    : s_(s), stale_after_(stale_after), clock_(clock) {}

void MqttOutput::tell_again(const std::vector<DeviceStatus>& all) {
    devices_known(all);
    for (const DeviceStatus& d : all)
        if (d.has_reading) reading_taken(d);
}

void MqttOutput::devices_known(const std::vector<DeviceStatus>& all) {
    std::vector<Device> recorded;
    for (const DeviceStatus& d : all)
        if (d.recorded) recorded.push_back(d.device);
    mqtt_devices(recorded);
}

void MqttOutput::reading_taken(const DeviceStatus& st) { mqtt_reading(st.device, st.last); }

void MqttOutput::staleness_changed(const DeviceStatus& st) { mqtt_availability(st.device, !st.stale); }

void MqttOutput::step(const std::vector<DeviceStatus>& all, double now) {
    if (!health_) return;
    for (const DeviceStatus& d : all) {
        unsigned long long faults = 0;
        double last = 0;
        if (d.recorded && health_(d.device.id, now, faults, last)) mqtt_health(d.device, mqtt_health_json(faults, last));
    }
}

void MqttOutput::draw(const std::vector<DeviceStatus>& all, double now) { step(all, now); }

}  // namespace recorder
