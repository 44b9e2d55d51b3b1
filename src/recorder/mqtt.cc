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
#include <set>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/mqtt_payload.h"
#include "recorder/mqtt_state.h"

namespace recorder {

namespace {

using Steady = std::chrono::steady_clock;  // the pace of the states, the back-off

// One line on standard error ("quillbrix-rrd: mqtt: ...").
void say(const std::string& what) {
    // The whole line, newline included, is built first so that a single write can carry it; the
    // result is ignored because there is nowhere left to report a failure.
    std::string line = std::string(program_invocation_short_name) + ": mqtt: " + what + "\n";
    ssize_t n = write(2, line.data(), line.size());
    (void)n;
}

// Must name the same kinds that get the "power" field in mqtt_payload.cc, or that entity would be
// announced and never filled.
bool has_power(Kind k) { return k == Kind::PulseBoard || k == Kind::PulseInput; }

bool same_announcement(const Device& a, const Device& b) {
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.model == b.model && a.meter == b.meter;
}

const int kKeepalive = 30;       // seconds, as the broker is told
const int kMiscEveryMs = 5000;   // the keepalive's ping goes out this late at most
const int kFirstDelay = 2, kLastDelay = 60;  // the back-off between connects, seconds

// What the client knows of one device.
struct Dev {
    Device d;
    bool listed = true;       // in the devices to announce
    bool announced = false;   // discovery sent on the current connection
    // A state not sent yet: its reading, made into the message when it
    // goes (most held back are overtaken by a newer one first), or the
    // message itself when a publish of it failed.
    Reading pending_r;
    double pending_power = NAN;
    std::string pending;
    bool has_pending = false;
    Steady::time_point pending_due{};  // when it goes out, unless a newer reading comes first
    Steady::time_point last_sent{};
    Steady::time_point last_came{};    // when its latest reading was taken
    Steady::duration gap{};            // between its last two readings
    double last_time = -INFINITY;  // time of the latest reading taken
    double prev_wh = NAN, prev_t = 0;
    int avail = -1;           // wanted: -1 not known yet, 0 offline, 1 online
    int avail_sent = -1;      // published on the current connection
    std::string health;       // the latest health, "" before the first
    std::string health_sent;  // published on the current connection
    bool health_announced = false;  // its diagnostic entities, on the current connection
    // The claim (see claimed()).
    double fresh = -INFINITY;        // time of the latest reading taken while it was fresh
    double other_since = -INFINITY;  // clock time another board's discovery of it was last heard
    std::string retained_name;       // the device name of its retained discovery
    bool subscribed = false;         // its discovery topics asked for on this connection
    int sync = 0;                    // the sync token published after that subscription
    double sent_before = -INFINITY;  // states up to this time went out from an earlier process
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
    // No held-back state is due before this (one may be later, or gone):
    // kept as states are held back, made exact by every send_due.
    Steady::time_point soonest = Steady::time_point::max();
    bool first = true;        // no connect tried yet
    bool down = true;         // no socket: next_try tells when to connect
    Steady::time_point next_try{};
    int delay = kFirstDelay;
    int refused = 0;          // the refusal reported last, so it is said once
    std::string failure;      // libmosquitto's error reported last, likewise
    std::string cannot;       // why a connect could not start, likewise
    int offline_mid = -1;
    bool offline_acked = false;
    bool in_place = false;    // stopping for an exec in place: no "offline"

    // Whose the discovery is: what the subscription to the devices'
    // discovery topics brought before sync_seen came back.
    int sync_sent = 0, sync_seen = 0;
    Steady::time_point sync_at{};
    bool sync_subscribed = false;
    // Home Assistant's "online": at most one announcement per kReannounceGap.
    bool reannounce_wanted = false;
    Steady::time_point last_reannounce{};
    // The IDs given to --forget (state_dir), looked at again when the file
    // changes: whenever something was heard from the broker (--forget
    // clears a discovery there), otherwise once a second at most.
    std::set<std::string> forgotten;
    std::string forgotten_stamp;
    Steady::time_point forgotten_looked{};
    bool heard_since_look = true;
};

// A retained discovery that does not come back within this (a broker that
// keeps no retained messages, say) holds the announcement up no longer.
constexpr auto kSyncWait = std::chrono::seconds(5);
// Announcements at Home Assistant's request, coalesced: at most one in this.
constexpr auto kReannounceGap = std::chrono::seconds(15);

// Null while MQTT is off. The public functions test it without a lock, which relies on their being
// called from one thread.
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

void load_forgotten(Client& c, bool now = false) {
    const Steady::time_point t = Steady::now();
    if (!now && !c.heard_since_look && t < c.forgotten_looked + std::chrono::seconds(1)) return;
    c.heard_since_look = false;
    c.forgotten_looked = t;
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

// Keyed by the return code of the MQTT CONNACK; a code without a hint adds an empty string, so the
// result can be appended as it is.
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
        new_session(c);
        reannounce_all(c);
        say("connected to " + c.where);
        // Its log is listened to for what a connect meets (TLS); connected,
        // a loss is told by on_disconnect, and every message would be
        // formatted for it.
        mosquitto_log_callback_set(m, nullptr);
        return;
    }
    if (rc != c.refused)
        say("the broker " + c.where + " refused the connection: " + mosquitto_connack_string(rc) + refusal_hint(rc) +
            "; trying again, backing off up to 60 s");
    c.refused = rc;
}

void on_log(mosquitto*, void* obj, int level, const char* text);

void on_disconnect(mosquitto* m, void* obj, int rc) {
    Client& c = *static_cast<Client*>(obj);
    mosquitto_log_callback_set(m, on_log);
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
    c.heard_since_look = true;
    c.work = true;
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
    mosquitto_log_callback_set(c.m, on_log);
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
        it->second.pending_due = Steady::now();
        c.soonest = std::min(c.soonest, it->second.pending_due);
    }
}

// Publishes what is due on this connection; `wake` gets the moment the
// next state held back by the rate is due.
void send_due(Client& c, Steady::time_point& wake, bool final) {
    c.work = false;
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
        if (mosquitto_subscribe(c.m, nullptr, mqtt_sync_topic(c.s).c_str(), 1) != MOSQ_ERR_SUCCESS) return;
        c.sync_subscribed = true;
    }
    bool subscribing = false;
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (x.subscribed || !x.listed) continue;
        if (mosquitto_subscribe(c.m, nullptr, mqtt_discovery_filter(c.s, x.d.id).c_str(), 1) != MOSQ_ERR_SUCCESS)
            return;
        x.subscribed = true;
        x.sync = c.sync_sent + 1;
        subscribing = true;
    }
    if (subscribing) {
        ++c.sync_sent;
        c.sync_at = now;
        publish(c, mqtt_sync_topic(c.s), std::to_string(c.sync_sent), 1, false, "");
    }
    if (c.sync_seen < c.sync_sent) {
        if (now >= c.sync_at + kSyncWait) c.sync_seen = c.sync_sent;
        else if (c.sync_at + kSyncWait < wake) wake = c.sync_at + kSyncWait;
    }
    if (c.announce) {
        c.announce = false;
        publish(c, mqtt_status_topic(c.s), "online", 1, true, "");
        MqttMessage b = mqtt_bridge_discovery(c.s);
        publish(c, b.topic, b.payload, 1, true, "");
    }
    const int expire = 3 * c.stale_after;
    for (auto& kv : c.devs) {
        Dev& x = kv.second;
        if (!c.connected) return;
        // Nothing of a device before it is known whose its discovery is.
        if (!heard(c, x)) continue;
        const bool ours = claimed(c, x, wall);
        if (x.listed && !x.announced && ours) {
            for (MqttMessage& mm : mqtt_discovery(c.s, announced_as(x), expire))
                publish(c, mm.topic, mm.payload, 1, true, "");
            x.announced = true;
        }
        // "online" only for a device this board claims; "offline" on its
        // own topic is never in another board's way.
        if (x.avail >= 0 && x.avail != x.avail_sent && (ours || x.avail == 0) && !c.forgotten.count(x.d.id)) {
            publish(c, mqtt_availability_topic(c.s, x.d.id), x.avail ? "online" : "offline", 1, true, "");
            x.avail_sent = x.avail;
        }
        // The health's entities belong to the device: announced by the
        // board that claims it, told on by the one that read it last.
        if (x.listed && !x.health.empty() && (x.health_announced || ours) && last_reader(c, x)) {
            if (!x.health_announced) {
                for (MqttMessage& mm : mqtt_health_discovery(c.s, announced_as(x)))
                    publish(c, mm.topic, mm.payload, 1, true, "");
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
        if (c.forgotten.count(x.d.id)) {
            x.has_pending = false;
            continue;
        }
        const Steady::time_point due = x.pending_due;
        if (!final && now < due) {
            if (due < wake) wake = due;
            continue;
        }
        x.has_pending = false;
        x.last_sent = now;
        std::string p = x.pending.empty() ? mqtt_state_json(x.d, x.pending_r, x.pending_power) : std::move(x.pending);
        x.pending.clear();
        publish(c, mqtt_state_topic(c.s, x.d.id), p, 0, false, x.d.id);
    }
    // What is held back now, a state that failed to go among it.
    c.soonest = Steady::time_point::max();
    for (const auto& kv : c.devs)
        if (kv.second.has_pending) c.soonest = std::min(c.soonest, kv.second.pending_due);
}

// The earliest a held-back state is due, or max.
Steady::time_point next_state(const Client& c) {
    Steady::time_point t = c.soonest;
    // Home Assistant's request at the end of the gap, and the retained
    // discovery waited for no longer than kSyncWait.
    if (c.reannounce_wanted) t = std::min(t, c.last_reannounce + kReannounceGap);
    if (c.sync_seen < c.sync_sent) t = std::min(t, c.sync_at + kSyncWait);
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
        // A device no longer listed keeps its discovery; it goes offline
        // once its last reading is stale (mqtt_step), unless it is listed
        // again before (under its ID, say).
        if (x.listed && !keep.count(kv.first)) {
            x.listed = false;
            x.has_pending = false;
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
    x->fresh = r.time;
    x->avail = 1;
    // A reading the process before this one sent (an exec, a restart), or
    // of a forgotten device (looked at anew: --remember may have just
    // lifted it): no state.
    if (g->forgotten.count(d.id)) load_forgotten(*g, true);
    if (r.time <= x->sent_before || g->forgotten.count(d.id)) {
        g->work = true;
        return;
    }
    const Steady::time_point now = Steady::now();
    if (x->last_came != Steady::time_point{}) x->gap = now - x->last_came;
    x->last_came = now;
    // The common case goes out at once: connected, announced, online and
    // the device's last state mqtt_interval ago or more (a state held back
    // is older than this one: it goes no more).
    const Steady::duration interval = std::chrono::seconds(g->s.interval);
    const bool due = now >= x->last_sent + interval;
    if (g->connected && !g->announce && !g->work && x->announced && x->avail_sent == 1 && due) {
        x->has_pending = false;
        x->pending.clear();
        x->last_sent = now;
        publish(*g, mqtt_state_topic(g->s, d.id), mqtt_state_json(d, r, power), 0, false, d.id);
        return;
    }
    // Held back: it goes out once the interval is over, but not before the
    // device's next reading would have come (half a gap late at most),
    // which then goes instead; two intervals after the last state at the
    // latest.
    x->pending_r = r;
    x->pending_power = power;
    x->pending.clear();
    x->has_pending = true;
    x->pending_due = due ? now
                         : std::max(x->last_sent + interval,
                                    std::min(now + x->gap + x->gap / 2, x->last_sent + 2 * interval));
    g->soonest = std::min(g->soonest, x->pending_due);
    // A state held back by the rate alone goes out when it is due
    // (next_state); anything else the device waits for comes first.
    if (!g->connected || g->announce || !x->announced || x->avail_sent != 1) g->work = true;
}

long long mqtt_wants_next_in(const Device& d) {
    if (!g || !g->connected) return -1;
    auto it = g->devs.find(d.id);
    if (it == g->devs.end() || g->forgotten.count(d.id)) return -1;
    const Dev& x = it->second;
    const Steady::time_point due = x.last_sent + std::chrono::seconds(g->s.interval);
    const Steady::time_point now = Steady::now();
    if (due <= now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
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

void mqtt_step() {
    if (!g) return;
    const double now = g->clock->now();
    for (auto& kv : g->devs) {
        Dev& x = kv.second;
        if (!x.listed && x.avail == 1 && now - x.fresh > g->stale_after) x.avail = 0;
    }
    // The forgotten IDs looked at, and what a claim gone old leaves.
    g->work = true;
}

void mqtt_stop(bool in_place) {
    if (!g) return;
    Client& c = *g;
    c.stopping = true;
    c.in_place = in_place;
    // A first connect still under way (a short run such as --once): a
    // moment for it, so that what was read goes out.
    if (!c.ever_connected) pump(c, 2000, [&] { return c.connected || c.refused != 0 || c.down; });
    if (c.connected) {
        Steady::time_point wake = Steady::time_point::max();
        send_due(c, wake, true);
        // Discovery waiting to be known whose it is: a moment for that too.
        if (c.sync_seen < c.sync_sent) {
            pump(c, 2000, [&] { return c.sync_seen >= c.sync_sent || !c.connected; });
            c.sync_seen = c.sync_sent;
            if (c.connected) send_due(c, wake, true);
        }
        // The last message acknowledged: everything before it went out. An
        // exec in place sends no "offline": the new image is online again
        // within a second, on the same client id.
        int mid = -1;
        const int rc = !c.connected ? MOSQ_ERR_NO_CONN
                       : c.in_place ? mosquitto_publish(c.m, &mid, mqtt_sync_topic(c.s).c_str(), 1, "0", 1, false)
                                    : mosquitto_publish(c.m, &mid, mqtt_status_topic(c.s).c_str(), 7, "offline", 1, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            c.offline_mid = mid;
            pump(c, 2000, [&] { return c.offline_acked || !c.connected; });
        }
    }
    if (mosquitto_socket(c.m) >= 0) {
        mosquitto_disconnect(c.m);
        // What is still queued (the DISCONNECT itself) goes out.
        pump(c, 500, [&] { return mosquitto_socket(c.m) < 0 || !mosquitto_want_write(c.m); });
    }
    save_sent(c);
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

long long MqttOutput::wants_next_in(const Device& d) { return mqtt_wants_next_in(d); }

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
