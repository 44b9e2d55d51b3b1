#include "output/paths.h"

#include <cstring>

const char* device_name(const Run& r, int p) { return r.idn[p][0] ? r.idn[p] : r.id[p]; }

void compose_path(char (&out)[kBufSize], const char* outdir, const char* name, const char* suffix) {
    // Start-up refuses output directories too long for the longest name and
    // suffix; the bound here only keeps a mistake from writing past out.
    size_t used = 0;
    const char* parts[] = {outdir, name, suffix};
    for (const char* part : parts) {
        size_t n = strnlen(part, sizeof out - 1 - used);
        memcpy(out + used, part, n);
        used += n;
    }
    out[used] = 0;
}

void compose_path(Run& r, const char* name, const char* suffix) { compose_path(r.fn, r.outdir, name, suffix); }
