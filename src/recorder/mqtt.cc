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
#include <set>
#include <thread>

#include "recorder/mqtt_payload.h"
#include "recorder/mqtt_state.h"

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
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.model == b.model && a.meter == b.meter;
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
    // The claim (see claimed()).
    double fresh = -INFINITY;        // time of the latest reading taken while it was fresh
    double other_since = -INFINITY;  // clock time another board's discovery of it was last heard
    std::string retained_name;       // the device name of its retained discovery
    bool subscribed = false;         // its discovery topics asked for on this connection
    int sync = 0;                    // the sync token published after that subscription
    double sent_before = -INFINITY;  // states up to this time went out from an earlier process
    std::string health;       // the latest health, "" before the first
    std::string health_sent;  // published on the current connection
    bool health_announced = false;  // its diagnostic entities, on the current connection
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
    bool unanswered_told = false;  // a connection that ended before the CONNACK, told since the last connect
    bool announce = false;    // board status and bridge discovery due
    bool stopping = false;
    bool work = false;        // something changed since the sender last looked
    int refused = 0;          // the refusal reported last, so it is said once
    std::string failure;      // libmosquitto's error reported last, likewise
    int offline_mid = -1;
    bool offline_acked = false;
    bool in_place = false;    // stopping for an exec in place: no "offline"
    std::thread sender;

    // Whose the discovery is: what the subscription to the devices'
    // discovery topics brought before sync_seen came back.
    int sync_sent = 0, sync_seen = 0;
    Steady::time_point sync_at{};
    bool sync_subscribed = false;
    // Home Assistant's "online": at most one announcement per kReannounceGap.
    bool reannounce_wanted = false;
    Steady::time_point last_reannounce{};
    // The IDs given to --forget (state_dir), looked at again when the file changes.
    std::set<std::string> forgotten;
    std::string forgotten_stamp;
};

// A retained discovery that does not come back within this (a broker that
// keeps no retained messages, say) holds the announcement up no longer.
constexpr auto kSyncWait = std::chrono::seconds(5);
// Announcements at Home Assistant's request, coalesced: at most one in this.
constexpr auto kReannounceGap = std::chrono::seconds(15);

Client* g = nullptr;

// Every message of the device's discovery and availability goes out again.
void reannounce_all(Client& c) {
    c.announce = true;
    c.work = true;
    c.last_reannounce = Steady::now();
    for (auto& kv : c.devs) {
        kv.second.announced = false;
        kv.second.avail_sent = -1;
        kv.second.health_sent.clear();
        kv.second.health_announced = false;
    }
}

// A new connection (clean session): the subscriptions are asked for again.
void new_session(Client& c) {
    c.sync_subscribed = false;
    c.sync_seen = c.sync_sent;
    for (auto& kv : c.devs) kv.second.subscribed = false;
}

// This board claims a device, and announces it, while it reads it: a
// fresh reading taken within claim_window() and after any other board's
// discovery of it was heard, and the ID not given to --forget.
double claim_window(const Client& c) { return 3.0 * c.stale_after; }
// This board read the device after any other board announced it, as far
// as it knows: its health (the daemon's faults for it) is this board's to
// tell, however long ago that was.
bool last_reader(const Client& c, const Dev& x) { return x.fresh > x.other_since && !c.forgotten.count(x.d.id); }
bool claimed(const Client& c, const Dev& x, double now) { return last_reader(c, x) && now - x.fresh <= claim_window(c); }
// The retained discovery of the device has been heard (or waited for long enough).
bool heard(const Client& c, const Dev& x) { return x.subscribed && c.sync_seen >= x.sync; }

void load_forgotten(Client& c) {
    if (!state_file_changed(c.s.state_dir, kForgottenFile, c.forgotten_stamp)) return;
    std::set<std::string> before = std::move(c.forgotten);
    std::string err;
    if (!read_forgotten(c.s.state_dir, c.forgotten, err)) say(err + ": taken as no device forgotten");
    // A device remembered again is announced anew (from its next reading).
    for (auto& kv : c.devs)
        if (before.count(kv.first) != c.forgotten.count(kv.first)) {
            kv.second.announced = false;
            kv.second.avail_sent = -1;
        }
}

// What the device is announced as: a device without a configured name
// keeps the name Home Assistant knows it by.
Device announced_as(const Dev& x) {
    Device d = x.d;
    if ((d.name.empty() || d.name == d.id) && !x.retained_name.empty()) d.name = x.retained_name;
    return d;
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
            c.unanswered_told = false;
            c.failure.clear();
            new_session(c);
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

void on_disconnect(mosquitto*, void* obj, int rc) {
    Client& c = *static_cast<Client*>(obj);
    bool was, unanswered;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        was = c.connected && !c.stopping;
        // Ended before the broker answered the connect (no CONNACK): why, once.
        unanswered = !c.connected && !c.stopping && c.refused == 0 && !c.unanswered_told;
        if (unanswered) c.unanswered_told = true;
        c.connected = false;
    }
    if (was) say("connection to " + c.where + " lost; reconnecting");
    if (unanswered)
        say("cannot connect to " + c.where + ": no answer to the connect (" +
            (rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc))) +
            "); trying again, backing off up to 60 s");
}

// A discovery of one of the devices, heard on the broker: whose it is.
void heard_discovery(Client& c, Dev& x, const std::string& payload) {
    std::string topic, name;
    if (payload.empty() || !mqtt_discovery_owner(payload, topic, name)) return;
    if (!name.empty()) x.retained_name = name;
    if (mqtt_topic_is_ours(c.s, topic)) return;  // ours: the device's or its health's
    // Another board's: it read the device after this one last did, or
    // announced it while this one was away. Ours again from our next
    // fresh reading on.
    const double now = c.clock->now();
    if (x.fresh > x.other_since && now - x.fresh <= claim_window(c))
        say(x.d.id + ": announced by another board (" + topic + "); left to it");
    x.other_since = now;
    x.announced = false;
}

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Client& c = *static_cast<Client*>(obj);
    const std::string topic = msg->topic ? msg->topic : "";
    const std::string payload(static_cast<const char*>(msg->payload), msg->payload ? msg->payloadlen : 0);
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (topic == mqtt_ha_status_topic(c.s)) {
            // A retained "online" is a replay, not Home Assistant starting now.
            if (msg->retain || payload != "online") return;
            c.reannounce_wanted = true;
        } else if (topic == mqtt_sync_topic(c.s)) {
            int token = atoi(payload.c_str());
            if (token <= c.sync_seen || token > c.sync_sent) return;
            c.sync_seen = token;
        } else {
            auto it = c.devs.find(mqtt_id_of_discovery_topic(c.s, topic));
            if (it == c.devs.end()) return;
            heard_discovery(c, it->second, payload);
        }
        c.work = true;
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
    bool subscribe = false;  // a subscription to `topic` rather than a message
};

// Collects what is due on this connection (lock held), then publishes it
// with the lock released, so that libmosquitto's callbacks never wait for us.
void send_due(Client& c, std::unique_lock<std::mutex>& lk, Steady::time_point& wake, bool final) {
    std::vector<Out> out;
    Steady::time_point now = Steady::now();
    const double wall = c.clock->now();
    if (c.reannounce_wanted) {
        const Steady::time_point due = c.last_reannounce + kReannounceGap;
        if (now >= due) {
            c.reannounce_wanted = false;
            reannounce_all(c);
        } else if (due < wake) {
            wake = due;
        }
    }
    load_forgotten(c);
    // Whose each device's discovery is: subscribed to, then a token that
    // comes back behind the retained messages.
    if (!c.sync_subscribed) {
        out.push_back({mqtt_sync_topic(c.s), "", 1, false, "", true});
        c.sync_subscribed = true;
    }
    bool subscribing = false;
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (x.subscribed || !x.listed) continue;
        out.push_back({mqtt_discovery_filter(c.s, x.d.id), "", 1, false, "", true});
        x.subscribed = true;
        x.sync = c.sync_sent + 1;
        subscribing = true;
    }
    if (subscribing) {
        ++c.sync_sent;
        c.sync_at = now;
        out.push_back({mqtt_sync_topic(c.s), std::to_string(c.sync_sent), 1, false, ""});
    }
    if (c.sync_seen < c.sync_sent) {
        if (now >= c.sync_at + kSyncWait) c.sync_seen = c.sync_sent;
        else if (c.sync_at + kSyncWait < wake) wake = c.sync_at + kSyncWait;
    }
    if (c.announce) {
        c.announce = false;
        out.push_back({mqtt_status_topic(c.s), "online", 1, true, ""});
        MqttMessage b = mqtt_bridge_discovery(c.s);
        out.push_back({b.topic, b.payload, 1, true, ""});
    }
    const int expire = 3 * c.stale_after;
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        // Nothing of a device before it is known whose its discovery is.
        if (!heard(c, x)) continue;
        const bool ours = claimed(c, x, wall);
        if (x.listed && !x.announced && ours) {
            for (MqttMessage& mm : mqtt_discovery(c.s, announced_as(x), expire))
                out.push_back({mm.topic, mm.payload, 1, true, ""});
            x.announced = true;
        }
        // "online" only for a device this board claims; "offline" on its
        // own topic is never in another board's way.
        if (x.avail >= 0 && x.avail != x.avail_sent && (ours || x.avail == 0) && !c.forgotten.count(x.d.id)) {
            out.push_back({mqtt_availability_topic(c.s, x.d.id), x.avail ? "online" : "offline", 1, true, ""});
            x.avail_sent = x.avail;
        }
        // The health's entities belong to the device: announced by the
        // board that claims it, told on by the one that read it last.
        if (x.listed && !x.health.empty() && (x.health_announced || ours) && last_reader(c, x)) {
            if (!x.health_announced) {
                for (MqttMessage& mm : mqtt_health_discovery(c.s, announced_as(x)))
                    out.push_back({mm.topic, mm.payload, 1, true, ""});
                x.health_announced = true;
            }
            if (x.health != x.health_sent) {
                out.push_back({mqtt_health_topic(c.s, x.d.id), x.health, 1, true, ""});
                x.health_sent = x.health;
            }
        }
    }
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (!x.has_pending) continue;
        if (c.forgotten.count(x.d.id)) {
            x.has_pending = false;
            continue;
        }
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
        int rc = o.subscribe ? mosquitto_subscribe(c.m, nullptr, o.topic.c_str(), o.qos)
                             : mosquitto_publish(c.m, nullptr, o.topic.c_str(), static_cast<int>(o.payload.size()),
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
        // Discovery waiting to be known whose it is: a moment for that too.
        if (c.sync_seen < c.sync_sent) {
            c.cv.wait_for(lk, std::chrono::seconds(2), [&] { return c.sync_seen >= c.sync_sent || !c.connected; });
            c.sync_seen = c.sync_sent;
            if (c.connected) send_due(c, lk, wake, true);
        }
        // The last message acknowledged: everything before it went out. An
        // exec in place sends no "offline": the new image is online again
        // within a second, on the same client id.
        int mid = -1;
        lk.unlock();
        if (c.in_place)
            rc = mosquitto_publish(c.m, &mid, mqtt_sync_topic(c.s).c_str(), 1, "0", 1, false);
        else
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
    if (!same_announcement(x.d, d)) x.announced = x.health_announced = false;
    if (!x.listed) {
        x.listed = true;
        x.announced = x.health_announced = false;
    }
    x.d = d;
    return &x;
}

void load_sent(Client& c) {
    std::map<std::string, double> sent;
    std::string err;
    if (!read_sent(c.s.state_dir, sent, err)) say(err + ": readings sent before are not known");
    for (const auto& kv : sent) {
        Device d;
        d.id = kv.first;
        Dev x;
        x.d = d;
        x.listed = false;
        x.sent_before = kv.second;
        c.devs.emplace(kv.first, x);
    }
}

void save_sent(Client& c) {
    std::map<std::string, double> sent;
    for (const auto& kv : c.devs) {
        double t = std::max(kv.second.last_time, kv.second.sent_before);
        if (std::isfinite(t)) sent[kv.first] = t;
    }
    std::string err;
    if (!write_sent(c.s.state_dir, sent, err)) say(err + ": the next start may send the last readings again");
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
    load_sent(*c);
    load_forgotten(*c);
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
        // A device no longer listed keeps its discovery; it goes offline
        // once its last reading is stale (mqtt_step), unless it is listed
        // again before (under its ID, say).
        for (auto& kv : g->devs) {
            Dev& x = kv.second;
            if (x.listed && !keep.count(kv.first)) {
                x.listed = false;
                x.has_pending = false;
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
            x->fresh = r.time;
            x->avail = 1;
            // A reading the process before this one sent (an exec, a
            // restart), or of a forgotten device: no state.
            if (r.time > x->sent_before && !g->forgotten.count(d.id)) {
                std::string state = mqtt_state_json(d, r, power);
                // The common case goes out from here, sparing the sender's
                // wake-up: connected, announced, online, nothing held back
                // and the device's last state a second ago or more.
                const Steady::time_point now = Steady::now();
                if (g->connected && !g->announce && !g->work && x->announced && x->avail_sent == 1 &&
                    !x->has_pending && now >= x->last_sent + std::chrono::seconds(1)) {
                    x->last_sent = now;
                    topic = mqtt_state_topic(g->s, d.id);
                    direct = std::move(state);
                } else {
                    x->pending = std::move(state);
                    x->has_pending = true;
                }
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

void mqtt_step() {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        const double now = g->clock->now();
        for (auto& kv : g->devs) {
            Dev& x = kv.second;
            if (!x.listed && x.avail == 1 && now - x.fresh > g->stale_after) x.avail = 0;
        }
        // The forgotten IDs looked at, and what a claim gone old leaves.
        g->work = true;
    }
    g->cv.notify_all();
}

void mqtt_health(const Device& d, const std::string& json) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        Dev* x = entry(*g, d);
        if (!x || x->health == json) return;
        x->health = json;
        g->work = true;
    }
    g->cv.notify_all();
}

void mqtt_stop(bool in_place) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        g->stopping = true;
        g->in_place = in_place;
        g->work = true;
    }
    g->cv.notify_all();
    g->sender.join();
    save_sent(*g);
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
    std::string sync_topic;
    bool synced = false;
    std::map<std::string, std::string> retained;  // discovery topic -> payload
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
    // Kept first: a running recorder, and every later start, leaves it
    // alone from now on.
    bool changed = false;
    if (!s.state_dir.empty() && !set_forgotten(s.state_dir, id, true, changed, err)) {
        err = "cannot keep " + id + " forgotten: " + err;
        return false;
    }
    mosquitto_lib_init();
    ForgetState st;
    st.sync_topic = mqtt_sync_topic(s);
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
        mosquitto_message_callback_set(m, [](mosquitto*, void* obj, const mosquitto_message* msg) {
            auto& f = *static_cast<ForgetState*>(obj);
            std::lock_guard<std::mutex> lk(f.mu);
            std::string payload(static_cast<const char*>(msg->payload), msg->payload ? msg->payloadlen : 0);
            if (f.sync_topic == msg->topic) {
                f.synced = payload == "forget";
            } else if (msg->retain) {
                f.retained[msg->topic] = payload;
            }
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
                // What the broker keeps of the device, and whose it is.
                lk.unlock();
                mosquitto_subscribe(m, nullptr, mqtt_discovery_filter(s, id).c_str(), 1);
                mosquitto_subscribe(m, nullptr, st.sync_topic.c_str(), 1);
                mosquitto_publish(m, nullptr, st.sync_topic.c_str(), 6, "forget", 1, false);
                lk.lock();
                st.cv.wait_for(lk, std::chrono::seconds(10), [&] { return st.synced; });
                const int acked_before = st.acked;
                std::vector<std::string> topics, others;
                for (const auto& kv : st.retained) {
                    std::string state, name;
                    if (kv.second.empty()) continue;
                    if (mqtt_discovery_owner(kv.second, state, name) && !mqtt_topic_is_ours(s, state))
                        others.push_back(state);
                    else
                        topics.push_back(kv.first);
                }
                topics.push_back(mqtt_availability_topic(s, id));
                for (const std::string& t : mqtt_health_discovery_topics(s, id)) topics.push_back(t);
                topics.push_back(mqtt_health_topic(s, id));
                lk.unlock();
                int sent = 0;
                for (const std::string& t : topics)
                    if (mosquitto_publish(m, nullptr, t.c_str(), 0, nullptr, 1, true) == MOSQ_ERR_SUCCESS) ++sent;
                lk.lock();
                st.cv.wait_for(lk, std::chrono::seconds(10), [&] { return st.acked - acked_before >= sent; });
                if (!st.synced) {
                    err = "the broker " + where + " did not show what it keeps within 10 s";
                } else if (sent == static_cast<int>(topics.size()) && st.acked - acked_before >= sent) {
                    done = "cleared the discovery and availability of " + id + " on " + where + " (" +
                           std::to_string(sent) + " retained topics)";
                    if (!others.empty())
                        done += "; left " + std::to_string(others.size()) + " of another board (" + others[0] + ")";
                    if (!s.state_dir.empty())
                        done += "; not announced again until --remember " + id;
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

bool mqtt_remember(const MqttSettings& s, const std::string& id, std::string& done, std::string& err) {
    if (!mqtt_device_id_ok(id)) {
        err = "'" + id + "' is no device ID (16 hexadecimal digits, S01 or S02)";
        return false;
    }
    bool changed = false;
    if (!set_forgotten(s.state_dir, id, false, changed, err)) return false;
    done = changed ? id + " is announced again from its next reading on" : id + " was not forgotten";
    return true;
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
    mqtt_step();
    if (!health_) return;
    for (const DeviceStatus& d : all) {
        unsigned long long faults = 0;
        double last = 0;
        if (d.recorded && health_(d.device.id, now, faults, last)) mqtt_health(d.device, mqtt_health_json(faults, last));
    }
}

void MqttOutput::draw(const std::vector<DeviceStatus>& all, double now) { step(all, now); }

}  // namespace recorder
