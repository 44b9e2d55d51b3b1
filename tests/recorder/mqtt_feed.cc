// mqtt-feed: the recorder's MQTT part in a process of its own, driven by
// lines on standard input, so tests can kill it, time it and run several.
//
//   mqtt-feed STALE_AFTER mqtt_KEY=VALUE...              (the client)
//   mqtt-feed --forget ID mqtt_KEY=VALUE...             (mqtt_forget, exit status)
//   mqtt-feed --remember ID mqtt_KEY=VALUE...           (mqtt_remember, likewise)
// (state_dir=DIR among the settings: the recorder's state directory)
//
// Input lines:
//   dev ID KIND NAME [MODEL]   KIND ds18s20, ds18b20, pulse, env, s0 (energy), water or gas
//   devices                    announce the devices given so far (and only them)
//   clear                      forget the devices given so far (for a new list)
//   read ID TIME [KEY=VALUE]...  TIME seconds since the epoch, "now" or "now-N"
//   avail ID 0|1
//   step                       what the recorder's step tells (mqtt_step)
//   health ID FAULTS TIME      the faults in 24 h and the last good reading's time (0: none)
//   stop                       (or the end of the input) stops the client
// Every line is answered with "ok" or "error ..." on standard output. One
// thread, as in the recorder: poll() carries the input and the client.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "recorder/mqtt.h"
#include "recorder/mqtt_payload.h"

using namespace recorder;

namespace {

SystemClock the_clock;

double now() { return the_clock.now(); }

bool settings_from(int first, int argc, char** argv, MqttSettings& s) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        std::string e;
        if (eq == std::string::npos) e = "not KEY=VALUE: " + a;
        if (e.empty() && a.compare(0, eq, "state_dir") == 0) {
            s.state_dir = a.substr(eq + 1);
            continue;
        }
        if (!e.empty() || !mqtt_setting(s, a.substr(0, eq), a.substr(eq + 1), e)) {
            std::cerr << e << "\n";
            return false;
        }
    }
    std::string e;
    if (!mqtt_settings_finish(s, e)) {
        std::cerr << e << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && (std::string(argv[1]) == "--forget" || std::string(argv[1]) == "--remember")) {
        MqttSettings s;
        if (!settings_from(3, argc, argv, s)) return 2;
        std::string done, err;
        bool ok = std::string(argv[1]) == "--forget" ? mqtt_forget(s, argv[2], done, err)
                                                     : mqtt_remember(s, argv[2], done, err);
        std::cerr << (ok ? done : err) << "\n";
        return ok ? 0 : 1;
    }
    if (argc < 2) {
        std::cerr << "usage: mqtt-feed STALE_AFTER mqtt_KEY=VALUE... | --forget ID mqtt_KEY=VALUE...\n";
        return 2;
    }
    MqttSettings s;
    if (!settings_from(2, argc, argv, s)) return 2;
    std::string err;
    if (!mqtt_start(s, atoi(argv[1]), the_clock, err)) {
        std::cerr << err << "\n";
        return 1;
    }
    std::map<std::string, Device> devs;
    std::vector<Device> order;
    // One input line; false on "stop".
    auto handle = [&](const std::string& line) {
        std::istringstream in(line);
        std::string verb, id;
        in >> verb >> id;
        std::string answer = "ok";
        if (verb == "dev") {
            Device d;
            std::string kind;
            d.id = id;
            in >> kind >> d.name >> d.model;
            static const std::map<std::string, Kind> kinds = {{"ds18s20", Kind::DS18S20}, {"ds18b20", Kind::DS18B20},
                                                              {"pulse", Kind::PulseBoard}, {"env", Kind::EnvBoard},
                                                              {"s0", Kind::PulseInput}, {"water", Kind::PulseInput},
                                                              {"gas", Kind::PulseInput}};
            auto k = kinds.find(kind);
            if (k == kinds.end()) answer = "error kind";
            else {
                d.kind = k->second;
                d.meter = kind == "water" ? Meter::Water : kind == "gas" ? Meter::Gas : Meter::Energy;
                if (!devs.count(id)) order.push_back(d);
                else for (auto& o : order) if (o.id == id) o = d;
                devs[id] = d;
            }
        } else if (verb == "devices") {
            mqtt_devices(order);
        } else if (verb == "clear") {
            devs.clear();
            order.clear();
        } else if (verb == "read" && devs.count(id)) {
            Reading r;
            std::string t;
            in >> t;
            r.time = t == "now" ? now() : t.rfind("now-", 0) == 0 ? now() - atof(t.c_str() + 4) : atof(t.c_str());
            for (std::string kv; in >> kv;) {
                size_t eq = kv.find('=');
                std::string k = kv.substr(0, eq);
                double v = eq == std::string::npos ? NAN : atof(kv.c_str() + eq + 1);
                if (k == "temp") r.temp = v;
                else if (k == "rlf") r.rlf = v;
                else if (k == "rli") r.rli = v;
                else if (k == "rlq") r.rlq = v;
                else if (k == "limit") r.limit = v;
                else if (k == "wh") r.wh = v;
                else if (k == "cons") r.cons = v;
                else answer = "error field " + k;
            }
            mqtt_reading(devs[id], r);
        } else if (verb == "avail" && devs.count(id)) {
            int on = 0;
            in >> on;
            mqtt_availability(devs[id], on != 0);
        } else if (verb == "step") {
            mqtt_step();
        } else if (verb == "health" && devs.count(id)) {
            unsigned long long faults = 0;
            double last = 0;
            in >> faults >> last;
            mqtt_health(devs[id], mqtt_health_json(faults, last));
        } else if (verb == "stop") {
            return false;
        } else {
            answer = "error " + line;
        }
        std::cout << answer << std::endl;
        return true;
    };
    // The recorder's way: one thread, poll() on the input and on the
    // client's socket, the client's turn after every wake-up.
    Source& src = mqtt_source();
    std::string buf;
    bool more = true;
    while (more) {
        pollfd p[2] = {{0, POLLIN, 0}, {src.fd(), src.events(), 0}};
        if (poll(p, 2, src.wait_ms()) < 0 && errno != EINTR) break;
        if (p[0].revents) {
            char b[4096];
            ssize_t n = read(0, b, sizeof b);
            if (n <= 0) break;
            buf.append(b, static_cast<size_t>(n));
            for (size_t nl; more && (nl = buf.find('\n')) != std::string::npos;) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                more = handle(line);
            }
        }
        if (p[1].fd >= 0 && p[1].revents) src.ready(p[1].revents);
        src.tick();
    }
    mqtt_stop();
    std::cout << "stopped" << std::endl;
    return 0;
}
