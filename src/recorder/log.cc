/*
 * Writes single lines to a stream and formats the device labels and local times they carry.
 */
#include "recorder/log.h"

#include <time.h>

#include <cmath>

namespace recorder {

void say(FILE* f, const std::string& s) {
    fprintf(f, "%s\n", s.c_str());
    fflush(f);
}

void log_line(const std::string& s) { say(stderr, "quillbrix-rrd: " + s); }

std::string label(const Device& d) { return d.name == d.id ? d.id : d.name + " (" + d.id + ")"; }

std::string local_time(double t) {
    // floor rather than a bare cast keeps times before the epoch right: -0.5 becomes -1, not 0.
    time_t s = static_cast<time_t>(std::floor(t));
    struct tm tm;
    char b[32];
    if (!localtime_r(&s, &tm) || !strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm)) return std::to_string(s);
    return b;
}

}  // namespace recorder
