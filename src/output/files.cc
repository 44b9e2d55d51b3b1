#include "output/files.h"
#include <cstdio>
#include <cstring>
// (being written)
bool safe_name(const char* name) { return strchr(name, '/') == nullptr; }

const char* device_name(const Run& r, int p) { return r.idn[p][0] ? r.idn[p] : r.id[p]; }

void compose_path(Run& r, const char* name, const char* suffix) {
    // Start-up refuses output directories too long for the longest name and
    // suffix; the bound here only keeps a mistake from writing past fn.
    snprintf(r.fn, sizeof r.fn, "%s%s%s", r.outdir, name, suffix);
}
void time_stamp(char* out, size_t) { out[0] = 0; }
void write_file(const char*, const char*, size_t, bool) {}
void err(const char*, const char*) {}
void debug(const char*, const char*) {}
void data_line_output(Run&, int) {}
