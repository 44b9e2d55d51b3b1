// The recorder's messages: lines for the operator on standard error, and
// the lines of --check-config and -v on standard output.
#pragma once
#include <cstdio>
#include <string>

namespace recorder {

// One line on f, flushed at once.
void say(FILE* f, const std::string& s);

// One line for the operator on standard error: "quillbrix-rrd: " and s.
void log_line(const std::string& s);

}  // namespace recorder
