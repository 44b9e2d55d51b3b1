/*
 * Zeroes the run state, then sets defaults.
 */
#include "control/run.h"

#include <cstring>

void run_init(Run& r) {
    memset(&r, 0, sizeof r);
    r.fd = -1;
    r.baud = 38400;
    strcpy(r.fnconf, "quillbrix-config.txt");
    r.state = kRestart;
    // Negative, since 0 is an entry.
    r.eep = -99;
    r.crc = -99;
}
