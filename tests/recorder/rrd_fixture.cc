#include "rrd_fixture.h"

#include <rrd.h>

#include <cmath>
#include <stdexcept>

namespace {

std::vector<std::string> sources(Kind kind, unsigned long hb) {
    std::string h = std::to_string(hb);
    switch (kind) {
    case Kind::DS18S20:
    case Kind::DS18B20:
        return {"DS:temp:GAUGE:" + h + ":-55:125"};
    case Kind::EnvBoard:
        return {"DS:temp:GAUGE:" + h + ":-55:125", "DS:rlf:GAUGE:" + h + ":0:255", "DS:rli:GAUGE:" + h + ":0:255",
                "DS:rlq:GAUGE:" + h + ":0:255", "DS:limit:GAUGE:" + h + ":0:1"};
    case Kind::PulseBoard:
        return {"DS:energy:DERIVE:" + h + ":0:U", "DS:wh:GAUGE:" + h + ":0:U", "DS:cons:GAUGE:" + h + ":0:U",
                "DS:limit:GAUGE:" + h + ":0:1"};
    case Kind::PulseInput:
        return {"DS:energy:DERIVE:" + h + ":0:U", "DS:wh:GAUGE:" + h + ":0:U"};
    }
    return {};
}

std::string rra(const char* cf, unsigned long step, unsigned long every, unsigned long keep) {
    unsigned long steps = every / step ? every / step : 1;
    return std::string("RRA:") + cf + ":0.5:" + std::to_string(steps) + ":" + std::to_string(keep / (steps * step));
}

}  // namespace

void create_rrd(const std::string& path, Kind kind, unsigned long step, unsigned long heartbeat, time_t start) {
    const unsigned long day = 86400;
    std::vector<std::string> args = sources(kind, heartbeat);
    args.push_back(rra("AVERAGE", step, step, 2 * day));
    for (const char* cf : {"AVERAGE", "MIN", "MAX"}) {
        args.push_back(rra(cf, step, 300, 14 * day));
        args.push_back(rra(cf, step, 3600, 62 * day));
        args.push_back(rra(cf, step, day, 3653 * day));
    }
    if (kind == Kind::PulseBoard || kind == Kind::PulseInput) {
        args.push_back(rra("LAST", step, 3600, 62 * day));
        args.push_back(rra("LAST", step, day, 3653 * day));
    }
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    rrd_clear_error();
    if (rrd_create_r(path.c_str(), step, start, static_cast<int>(argv.size()), argv.data()) != 0)
        throw std::runtime_error("rrd_create_r " + path + ": " + rrd_get_error());
}

void update_rrd(const std::string& path, const std::vector<std::string>& lines) {
    const size_t batch = 2000;
    for (size_t i = 0; i < lines.size(); i += batch) {
        std::vector<const char*> argv;
        for (size_t j = i; j < lines.size() && j < i + batch; ++j) argv.push_back(lines[j].c_str());
        rrd_clear_error();
        if (rrd_update_r(path.c_str(), nullptr, static_cast<int>(argv.size()), argv.data()) != 0)
            throw std::runtime_error("rrd_update_r " + path + ": " + rrd_get_error());
    }
}

double curve_temp(time_t t) { return 20 + 5 * std::cos(2 * M_PI * static_cast<double>((t - 6 * 3600) % 86400) / 86400); }

long long curve_wh(time_t t, time_t origin) { return static_cast<long long>((t - origin) / 3); }

Reading curve_reading(Kind kind, time_t t, time_t origin) {
    Reading r;
    r.time = static_cast<double>(t);
    switch (kind) {
    case Kind::DS18S20:
    case Kind::DS18B20:
        r.temp = curve_temp(t);
        break;
    case Kind::EnvBoard:
        r.temp = curve_temp(t);
        r.rlf = 40, r.rli = 50, r.rlq = 60, r.limit = 0;
        break;
    case Kind::PulseBoard:
        r.wh = static_cast<double>(curve_wh(t, origin));
        r.cons = 7, r.limit = 0;
        break;
    case Kind::PulseInput:
        r.wh = static_cast<double>(curve_wh(t, origin));
        break;
    }
    return r;
}

std::vector<std::string> curve_updates(Kind kind, time_t from, time_t to, unsigned long step, time_t origin) {
    std::vector<std::string> out;
    char buf[160];
    for (time_t t = from + static_cast<time_t>(step); t <= to; t += static_cast<time_t>(step)) {
        Reading r = curve_reading(kind, t, origin);
        long long tt = static_cast<long long>(t);
        switch (kind) {
        case Kind::DS18S20:
        case Kind::DS18B20:
            snprintf(buf, sizeof buf, "%lld:%.3f", tt, r.temp);
            break;
        case Kind::EnvBoard:
            snprintf(buf, sizeof buf, "%lld:%.3f:%.0f:%.0f:%.0f:%.0f", tt, r.temp, r.rlf, r.rli, r.rlq, r.limit);
            break;
        case Kind::PulseBoard:
            snprintf(buf, sizeof buf, "%lld:%.0f:%.0f:%.0f:%.0f", tt, r.wh, r.wh, r.cons, r.limit);
            break;
        case Kind::PulseInput:
            snprintf(buf, sizeof buf, "%lld:%.0f:%.0f", tt, r.wh, r.wh);
            break;
        }
        out.push_back(buf);
    }
    return out;
}
