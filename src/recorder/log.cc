#include "recorder/log.h"

namespace recorder {

void say(FILE* f, const std::string& s) {
    fprintf(f, "%s\n", s.c_str());
    fflush(f);
}

void log_line(const std::string& s) { say(stderr, "quillbrix-rrd: " + s); }

}  // namespace recorder
