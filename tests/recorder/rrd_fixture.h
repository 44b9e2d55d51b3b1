// RRD files for the graph and page tests, made with the recorder's own
// layout and update texts, filled with readings that follow known curves so
// a test can tell what every graph must show.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "recorder/device.h"

using recorder::Device;
using recorder::Kind;
using recorder::Reading;

// Creates path for a device of this kind: step and heartbeat in seconds,
// the first update may follow `start`.
void create_rrd(const std::string& path, Kind kind, unsigned long step, unsigned long heartbeat, time_t start);

// One rrd_update_r per batch of "time:value:..." lines; throws on an error.
void update_rrd(const std::string& path, const std::vector<std::string>& lines);

// The curves: a temperature that swings 15 to 25 °C once a day (peak at
// 06:00 UTC), levels 40, 50 and 60 %, a flag 0, a consumption of 7 Wh, and a
// counter at 1200 W: 20 Wh a minute, 28.8 kWh a day.
double curve_temp(time_t t);
long long curve_wh(time_t t, time_t origin);

// The readings of a device of this kind every `step` seconds from `from`
// (exclusive) up to `to` (inclusive), as update lines for its RRD file.
// The counter counts from `origin`.
std::vector<std::string> curve_updates(Kind kind, time_t from, time_t to, unsigned long step, time_t origin);

// A Reading as a value file of this kind would give it at time t.
Reading curve_reading(Kind kind, time_t t, time_t origin);

// A device for the store's tests, and readings of one value at time t.
inline Device rrd_device(Kind k, const std::string& id = "28FF3A017FFF0C10", const std::string& name = "x") {
    Device d;
    d.id = id;
    d.name = name;
    d.kind = k;
    return d;
}
inline Reading temp_at(double t, double v) {
    Reading r;
    r.time = t;
    r.temp = v;
    return r;
}
inline Reading wh_at(double t, double v) {
    Reading r;
    r.time = t;
    r.wh = v;
    return r;
}
