#include "recorder/mqtt.h"

#include <errno.h>
#include <mosquitto.h>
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

#include "recorder/mqtt_payload.h"

namespace recorder {

namespace {

using Steady = std::chrono::steady_clock;  // the pace of the states

// One line on standard error ("quillbrix-rrd: mqtt: ..."), in one write so
// that threads do not interleave.
void say(const std::string& what) {
    std::string line = std::string(program_invocation_short_name) + ": mqtt: " + what + "\n";
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
}

bool has_power(Kind k) { return k == Kind::PulseBoard || k == Kind::PulseInput; }

bool same_announcement(const Device& a, const Device& b) {
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.model == b.model;
}

// What the client knows of one device. Guarded by Client::mu.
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
};

struct Client {
    MqttSettings s;
    std::string where;        // "host:port", for messages
    int stale_after = 180;
    const Clock* clock = nullptr;  // the readings' staleness
    mosquitto* m = nullptr;

    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Dev> devs;
    bool connected = false;
    bool ever_connected = false;
    bool announce = false;    // board status and bridge discovery due
    bool stopping = false;
    bool work = false;        // something changed since the sender last looked
    int refused = 0;          // the refusal reported last, so it is said once
    std::string failure;      // libmosquitto's error reported last, likewise
    int offline_mid = -1;
    bool offline_acked = false;
    std::thread sender;
};

Client* g = nullptr;

// Every message of the device's discovery and availability goes out again.
void reannounce_all(Client& c) {
    c.announce = true;
    c.work = true;
    for (auto& kv : c.devs) {
        kv.second.announced = false;
        kv.second.avail_sent = -1;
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
        {
            std::lock_guard<std::mutex> lk(c.mu);
            c.connected = true;
            c.ever_connected = true;
            c.refused = 0;
            c.failure.clear();
            reannounce_all(c);
        }
        c.cv.notify_all();
        say("connected to " + c.where);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (rc != c.refused)
            say("the broker " + c.where + " refused the connection: " + mosquitto_connack_string(rc) +
                refusal_hint(rc) + "; trying again, backing off up to 60 s");
        c.refused = rc;
    }
    c.cv.notify_all();
}

void on_disconnect(mosquitto*, void* obj, int) {
    Client& c = *static_cast<Client*>(obj);
    bool was;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        was = c.connected && !c.stopping;
        c.connected = false;
    }
    if (was) say("connection to " + c.where + " lost; reconnecting");
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Client& c = *static_cast<Client*>(obj);
    // A retained "online" is a replay, not Home Assistant starting now.
    if (msg->retain || msg->payloadlen != 6 || memcmp(msg->payload, "online", 6) != 0) return;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        reannounce_all(c);
    }
    c.cv.notify_all();
}

void on_publish(mosquitto*, void* obj, int mid) {
    Client& c = *static_cast<Client*>(obj);
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (mid != c.offline_mid) return;
        c.offline_acked = true;
    }
    c.cv.notify_all();
}

// libmosquitto's own errors (a TLS handshake that fails, say) are told once
// each, until the next connect.
void on_log(mosquitto*, void* obj, int level, const char* text) {
    if (!(level & MOSQ_LOG_ERR) || !text) return;
    Client& c = *static_cast<Client*>(obj);
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.failure == text) return;
    c.failure = text;
    say(c.where + ": " + text + "; trying again, backing off up to 60 s");
}

struct Out {
    std::string topic, payload;
    int qos;
    bool retain;
    std::string state_of;  // device ID when this is a state, to keep it on failure
};

// Collects what is due on this connection (lock held), then publishes it
// with the lock released, so that libmosquitto's callbacks never wait for us.
void send_due(Client& c, std::unique_lock<std::mutex>& lk, Steady::time_point& wake, bool final) {
    std::vector<Out> out;
    if (c.announce) {
        c.announce = false;
        out.push_back({mqtt_status_topic(c.s), "online", 1, true, ""});
        MqttMessage b = mqtt_bridge_discovery(c.s);
        out.push_back({b.topic, b.payload, 1, true, ""});
    }
    const int expire = 3 * c.stale_after;
    Steady::time_point now = Steady::now();
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (x.listed && !x.announced) {
            for (MqttMessage& mm : mqtt_discovery(c.s, x.d, expire)) out.push_back({mm.topic, mm.payload, 1, true, ""});
            x.announced = true;
        }
        if (x.avail >= 0 && x.avail != x.avail_sent) {
            out.push_back({mqtt_availability_topic(c.s, x.d.id), x.avail ? "online" : "offline", 1, true, ""});
            x.avail_sent = x.avail;
        }
    }
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (!x.has_pending) continue;
        Steady::time_point due = x.last_sent + std::chrono::seconds(1);
        if (!final && now < due) {
            if (due < wake) wake = due;
            continue;
        }
        out.push_back({mqtt_state_topic(c.s, x.d.id), x.pending, 0, false, x.d.id});
        x.has_pending = false;
        x.last_sent = now;
    }
    if (out.empty()) return;
    lk.unlock();
    std::vector<size_t> failed;
    for (size_t i = 0; i < out.size(); ++i) {
        const Out& o = out[i];
        int rc = mosquitto_publish(c.m, nullptr, o.topic.c_str(), static_cast<int>(o.payload.size()),
                                   o.payload.data(), o.qos, o.retain);
        if (rc != MOSQ_ERR_SUCCESS) failed.push_back(i);
    }
    lk.lock();
    // The next connect announces everything again; only the states need
    // keeping, unless a newer one came meanwhile.
    for (size_t i : failed) {
        if (out[i].state_of.empty()) continue;
        auto it = c.devs.find(out[i].state_of);
        if (it != c.devs.end() && !it->second.has_pending) {
            it->second.pending = out[i].payload;
            it->second.has_pending = true;
        }
    }
}

void sender_main(Client& c) {
    // Connecting from here keeps a slow name lookup off the caller's thread.
    // A connect that fails at once (nobody listening on a local port, no
    // such host) is tried again here; once it is under way, libmosquitto's
    // thread reconnects by itself, with the same back-off.
    int delay = 2;
    std::string said;
    for (;;) {
        int rc = mosquitto_connect_async(c.m, c.s.host.c_str(), c.s.port, 30);
        if (rc == MOSQ_ERR_SUCCESS) break;
        std::string why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        if (why != said) say("cannot connect to " + c.where + ": " + why + "; trying again, backing off up to 60 s");
        said = why;
        std::unique_lock<std::mutex> lk(c.mu);
        if (c.cv.wait_for(lk, std::chrono::seconds(delay), [&] { return c.stopping; })) return;
        delay = std::min(delay * 2, 60);
    }
    int rc = mosquitto_loop_start(c.m);
    if (rc != MOSQ_ERR_SUCCESS) say(std::string("cannot start the network thread: ") + mosquitto_strerror(rc));

    std::unique_lock<std::mutex> lk(c.mu);
    // send_due publishes with the lock released: what comes meanwhile sets
    // `work`, so it is looked at before waiting again.
    auto more = [&] { return c.work || c.stopping; };
    while (!c.stopping) {
        c.work = false;
        Steady::time_point wake = Steady::time_point::max();
        if (c.connected) send_due(c, lk, wake, false);
        if (more()) continue;
        if (wake == Steady::time_point::max()) c.cv.wait(lk, more);
        else c.cv.wait_until(lk, wake, more);
    }
    // A first connect still under way (a short run such as --once): a
    // moment for it, so that what was read goes out.
    if (!c.ever_connected)
        c.cv.wait_for(lk, std::chrono::seconds(2), [&] { return c.connected || c.refused != 0; });
    if (c.connected) {
        Steady::time_point wake = Steady::time_point::max();
        send_due(c, lk, wake, true);
        int mid = -1;
        lk.unlock();
        rc = mosquitto_publish(c.m, &mid, mqtt_status_topic(c.s).c_str(), 7, "offline", 1, true);
        lk.lock();
        if (rc == MOSQ_ERR_SUCCESS) {
            c.offline_mid = mid;
            c.cv.wait_for(lk, std::chrono::seconds(2), [&] { return c.offline_acked || !c.connected; });
        }
    }
    lk.unlock();
    mosquitto_disconnect(c.m);
    mosquitto_loop_stop(c.m, false);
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
    if (!same_announcement(x.d, d)) x.announced = false;
    if (!x.listed) {
        x.listed = true;
        x.announced = false;
    }
    x.d = d;
    return &x;
}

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
    mosquitto_reconnect_delay_set(c->m, 2, 60, true);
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
    g->sender = std::thread(sender_main, std::ref(*g));
    return true;
}

void mqtt_devices(const std::vector<Device>& devices) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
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
    g->cv.notify_all();
}

void mqtt_reading(const Device& d, const Reading& r) {
    if (!g) return;
    std::string topic, direct;
    {
        std::lock_guard<std::mutex> lk(g->mu);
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
        } else {
            std::string state = mqtt_state_json(d, r, power);
            x->avail = 1;
            // The common case goes out from here, sparing the sender's
            // wake-up: connected, announced, online, nothing held back and
            // the device's last state a second ago or more.
            const Steady::time_point now = Steady::now();
            if (g->connected && !g->announce && !g->work && x->announced && x->avail_sent == 1 && !x->has_pending &&
                now >= x->last_sent + std::chrono::seconds(1)) {
                x->last_sent = now;
                topic = mqtt_state_topic(g->s, d.id);
                direct = std::move(state);
            } else {
                x->pending = std::move(state);
                x->has_pending = true;
            }
        }
        if (direct.empty()) g->work = true;
    }
    if (direct.empty()) {
        g->cv.notify_all();
        return;
    }
    if (mosquitto_publish(g->m, nullptr, topic.c_str(), static_cast<int>(direct.size()), direct.data(), 0, false) ==
        MOSQ_ERR_SUCCESS)
        return;
    // Not connected after all: the sender keeps it for the reconnect.
    {
        std::lock_guard<std::mutex> lk(g->mu);
        auto it = g->devs.find(d.id);
        if (it != g->devs.end() && !it->second.has_pending) {
            it->second.pending = std::move(direct);
            it->second.has_pending = true;
        }
        g->work = true;
    }
    g->cv.notify_all();
}

void mqtt_availability(const Device& d, bool online) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        Dev* x = entry(*g, d);
        if (!x) return;
        x->avail = online ? 1 : 0;
        g->work = true;
    }
    g->cv.notify_all();
}

void mqtt_stop() {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        g->stopping = true;
        g->work = true;
    }
    g->cv.notify_all();
    g->sender.join();
    mosquitto_destroy(g->m);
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

}  // namespace recorder
