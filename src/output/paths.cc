#include "output/paths.h"

#include <cstring>

const char* device_name(const Run& r, int p) { return r.idn[p][0] ? r.idn[p] : r.id[p]; }

void compose_path(Run& r, const char* name, const char* suffix) {
    // Start-up refuses output directories too long for the longest name and
    // suffix; the bound here only keeps a mistake from writing past fn.
    size_t used = 0;
    const char* parts[] = {r.outdir, name, suffix};
    for (const char* part : parts) {
        size_t n = strnlen(part, sizeof r.fn - 1 - used);
        memcpy(r.fn + used, part, n);
        used += n;
    }
    r.fn[used] = 0;
}
