#include "output/paths.h"

#include <cstring>

bool safe_name(const char* name) { return strchr(name, '/') == nullptr; }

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

namespace {

// a is b followed by one of the suffix letters: that letter, else 0.
char one_more(const char* a, const char* b) {
    size_t n = strlen(b);
    if (strncmp(a, b, n) != 0 || !a[n] || a[n + 1]) return 0;
    return strchr("veo", a[n]) ? a[n] : 0;
}

}  // namespace

NameClash name_clash(const char* name, const char* other) {
    if (strcmp(name, other) == 0) return {NameClash::kSame, 0};
    if (char c = one_more(name, other)) return {NameClash::kRawOfName, c};
    if (char c = one_more(other, name)) return {NameClash::kRawOfOther, c};
    return {NameClash::kNone, 0};
}

const char* suffix_file(char suffix) {
    switch (suffix) {
    case 'v': return "value file";
    case 'e': return "EEPROM log";
    default: return "mailbox";
    }
}
