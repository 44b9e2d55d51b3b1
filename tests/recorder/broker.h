// Test fixtures around MQTT: a real Mosquitto broker on 127.0.0.1, a
// subscriber in the test process, the mqtt-feed helper in a process of its
// own, and a small JSON reader to look into payloads.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testutil.h"

struct mosquitto;

// A broker of its own: config, log and persistence in a temporary directory
// (owned by the broker's user when the test runs as root).
struct Broker {
    struct Options {
        bool persistence = true;
        std::string user, password;  // set: a password file, no anonymous clients
        bool tls = false;            // a second listener with TLS and a test CA
    };
    explicit Broker(const Options& o);
    Broker() : Broker(Options{}) {}
    ~Broker();
    void start();
    void stop();
    std::string log() const { return read_file(dir.file("broker.log")); }
    TempDir dir;
    Options opt;
    int port = 0;          // plain listener (anonymous when no password is set... see config)
    int tls_port = 0;      // TLS listener, when opt.tls
    std::string ca;        // the test CA's certificate, when opt.tls
    pid_t pid = -1;
};

// One message as a subscriber saw it.
struct Msg {
    std::string topic, payload;
    bool retain = false;
    int qos = 0;
    std::chrono::steady_clock::time_point at;
};

// A subscriber on its own libmosquitto thread; reconnects by itself after a
// broker restart (re-subscribing every time).
struct Sub {
    Sub(int port, std::vector<std::string> topics, const std::string& user = "", const std::string& pw = "");
    ~Sub();
    std::vector<Msg> msgs();                  // everything so far
    std::vector<Msg> on(const std::string& topic);
    // Waits until pred holds over the messages so far, at most ms.
    bool wait(const std::function<bool(const std::vector<Msg>&)>& pred, int ms = 10000);
    bool wait_topic(const std::string& topic, const std::string& payload = "", int ms = 10000);
    void publish(const std::string& topic, const std::string& payload, bool retain = false);
    bool connected();
    void clear();

    mosquitto* m = nullptr;
    std::vector<std::string> topics;
    std::mutex mu;
    std::vector<Msg> got;
    int connects = 0;
};

// Retained messages below these topics, read by a fresh subscriber.
std::map<std::string, std::string> retained(int port, const std::vector<std::string>& topics,
                                            const std::string& user = "", const std::string& pw = "");

// The mqtt-feed helper: the recorder's MQTT part driven over a pipe.
struct Feed {
    // settings: "mqtt_host=127.0.0.1" and the like.
    Feed(int stale_after, const std::vector<std::string>& settings);
    ~Feed();
    std::string cmd(const std::string& line);   // sends a line, returns the answer
    void kill9();
    int stop(int ms = 20000);                   // "stop", then the exit status (-1: did not end in time)
    std::string state() const;                  // where the process is, for a failure message
    std::string err() const { return read_file(err_path); }
    bool wait_err(const std::string& what, int ms = 10000) const;
    double cpu_seconds() const;                 // user + system time so far
    TempDir dir;
    std::string err_path;
    pid_t pid = -1;
    int in = -1, out = -1;
};

// mqtt-feed --forget ID settings...: its exit status and message.
ProcResult forget(const std::string& id, const std::vector<std::string>& settings);

// A small JSON reader: enough to check the payloads field by field.
struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> a;
    std::map<std::string, Json> o;
    bool has(const std::string& k) const { return type == Object && o.count(k); }
    const Json& operator[](const std::string& k) const;
    const Json& operator[](size_t i) const;
};
// Parses the whole text; false when it is not exactly one JSON value.
bool parse_json(const std::string& text, Json& out);
