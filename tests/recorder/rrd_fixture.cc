/*
 * Turns computed curves into RRD files through librrd, keeping no state between calls. A file is
 * made by create_rrd before update_rrd can fill it; curve_updates supplies the lines, passing each
 * time through curve_reading. A librrd failure is thrown with its error text.
 */
#include "rrd_fixture.h"

#include <rrd.h>

#include <cmath>
#include <stdexcept>

#include "recorder/settings.h"
#include "recorder/store.h"

using namespace recorder;

void create_rrd(const std::string& path, Kind kind, unsigned long step, unsigned long heartbeat, time_t start) {
    Settings s;
    s.step = static_cast<int>(step);
    s.heartbeat = static_cast<int>(heartbeat);
    std::vector<std::string> layout = rrd_layout(kind, s);
    std::vector<const char*> argv;
    // The pointers borrow from layout, which must stay unchanged until rrd_create_r returns.
    for (auto& a : layout) argv.push_back(a.c_str());
    rrd_clear_error();
    if (rrd_create_r(path.c_str(), step, start, static_cast<int>(argv.size()), argv.data()) != 0)
        throw std::runtime_error("rrd_create_r " + path + ": " + rrd_get_error());
}

void update_rrd(const std::string& path, const std::vector<std::string>& lines) {
    const size_t batch = 2000;
    // 4500 lines go as 2000, 2000 and 500; an empty list makes no call. A throw leaves earlier
    // batches in the file.
    for (size_t i = 0; i < lines.size(); i += batch) {
        std::vector<const char*> argv;
        for (size_t j = i; j < lines.size() && j < i + batch; ++j) argv.push_back(lines[j].c_str());
        rrd_clear_error();
        if (rrd_update_r(path.c_str(), nullptr, static_cast<int>(argv.size()), argv.data()) != 0)
            throw std::runtime_error("rrd_update_r " + path + ": " + rrd_get_error());
    }
}

// The shift puts the cosine's top at 06:00 (25) and its bottom at 18:00 (15).
double curve_temp(time_t t) { return 20 + 5 * std::cos(2 * M_PI * static_cast<double>((t - 6 * 3600) % 86400) / 86400); }

// One Wh per 3 s, rounded down: 60 and 61 s after origin both give 20.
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
    case Kind::None:
        break;
    }
    return r;
}

std::vector<std::string> curve_updates(Kind kind, time_t from, time_t to, unsigned long step, time_t origin) {
    std::vector<std::string> out;
    // Starts a step after from, since RRD refuses an update not later than the last: 0 to 150 by
    // 60 gives 60 and 120. step must not be 0.
    for (time_t t = from + static_cast<time_t>(step); t <= to; t += static_cast<time_t>(step))
        out.push_back(rrd_update_text(kind, curve_reading(kind, t, origin)));
    return out;
}
