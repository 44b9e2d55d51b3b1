// The recorder's messages: lines for the operator on standard error, the
// lines of --check-config and -v on standard output, and how they name a
// device and a time.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "recorder/device.h"

namespace recorder {

// Where a part sends its messages (the operator's, or the -v lines).
using Log = std::function<void(const std::string&)>;

// One line on f, flushed at once.
void say(FILE* f, const std::string& s);

// One line for the operator on standard error: "quillbrix-rrd: " and s.
void log_line(const std::string& s);

// A device in a message: "name (ID)", or the ID alone when it has no name
// of its own.
std::string label(const Device& d);

// A time in seconds since the epoch as local time, "2026-03-10 13:00:00".
std::string local_time(double t);

}  // namespace recorder
