#include "base/run.h"

#include <cstddef>
#include <cstring>

void run_init(Run& r) {
    // Everything but the configuration text, which only needs its two NULs:
    // nothing reads past the text's end, and the 100 KB stay untouched
    // (not resident) until a configuration of that size is loaded.
    memset(&r, 0, offsetof(Run, conf));
    r.conf[0] = 0;
    r.conf[kConfLen] = 0;
    char* after = reinterpret_cast<char*>(&r) + offsetof(Run, conf) + sizeof r.conf;
    memset(after, 0, sizeof r - (offsetof(Run, conf) + sizeof r.conf));
    r.fd = -1;
    r.baud = 38400;
    strcpy(r.fnconf, "quillbrix-config.txt");
    r.state = kRestart;
    r.eep = kEepNone;
    r.crc = kCrcNoMatch;
}
