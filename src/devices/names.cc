#include "devices/names.h"

#include <cstring>

#include "base/format.h"
#include "config/lookup.h"

namespace devices {

namespace {

constexpr int kWhySize = 192;  // the longest reason with two 16-character names and an ID

// a is b followed by one of the suffix letters: that letter, else 0.
char one_more(const char* a, const char* b) {
    size_t n = strlen(b);
    if (strncmp(a, b, n) != 0 || !a[n] || a[n + 1]) return 0;
    return strchr("veo", a[n]) ? a[n] : 0;
}

const char* file_stem(const char (*id)[kIdSize], char (*idn)[kIdSize], int q) { return idn[q][0] ? idn[q] : id[q]; }

// Why entry p's configured name cannot be taken, into why; false when it
// can. Compared with the other entries as their files now go (names, or
// IDs for the unnamed) and with the pulse inputs' names.
bool name_collides(const char (*id)[kIdSize], char (*idn)[kIdSize], int n, int p,
                   const char (*inputs)[kInputNameLen + 1], int ninputs, char* why) {
    const char* name = idn[p];
    if (strcmp(name, "err") == 0) {
        sfmt(why, kWhySize, "err.txt is the error log; files under %s", id[p]);
        return true;
    }
    for (int q = 0; q < n; ++q) {
        // The same device listed twice writes only its own files.
        if (q == p || strcmp(id[q], id[p]) == 0) continue;
        const char* other = file_stem(id, idn, q);
        NameClash c = name_clash(name, other);
        switch (c.kind) {
        case NameClash::kNone:
            continue;
        case NameClash::kSame:
            sfmt(why, kWhySize, "the device %s writes the same files; files under %s", id[q], id[p]);
            return true;
        case NameClash::kRawOfName:
            sfmt(why, kWhySize, "%s.txt is also the %s of %s; files under %s", name, suffix_file(c.suffix), other,
                 id[p]);
            return true;
        case NameClash::kRawOfOther:
            sfmt(why, kWhySize, "%s%c.txt is also the raw file of %s; files under %s", name, c.suffix, other, id[p]);
            return true;
        }
    }
    // A pulse input writes only its value file.
    for (int i = 0; i < ninputs; ++i) {
        NameClash c = name_clash(name, inputs[i]);
        if (c.kind == NameClash::kSame || (c.kind == NameClash::kRawOfName && c.suffix == 'v')) {
            sfmt(why, kWhySize, "%s%s.txt is also the value file of the pulse input %s; files under %s", name,
                 c.kind == NameClash::kSame ? "v" : "", inputs[i], id[p]);
            return true;
        }
    }
    return false;
}

}  // namespace

bool safe_name(const char* name) { return strchr(name, '/') == nullptr; }

bool is_rom_id(const char* id) {
    for (int i = 0; i < 16; ++i) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return id[16] == 0;
}

bool is_pulse_input(const char* id) { return strcmp(id, "S01") == 0 || strcmp(id, "S02") == 0; }

void input_name(const char* field, const char* key, char* out) {
    // The name becomes a file name in the output directory.
    if (field[0] && safe_name(field)) {
        size_t n = strnlen(field, kInputNameLen);
        memcpy(out, field, n);
        out[n] = 0;
    } else {
        sfmt(out, kInputNameLen + 1, "%s", key);
    }
}

uint32_t input_rate(const char* field) { return field[0] ? static_cast<uint32_t>(parse_dec(field)) : 1000u; }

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

void refuse_colliding_names(const char (*id)[kIdSize], char (*idn)[kIdSize], int n, const char* conf,
                            NameRefused refused, void* ctx) {
    if (n > kTableSize) n = kTableSize;
    // The listed pulse inputs' names, as their value files are written.
    char inputs[2][kInputNameLen + 1];
    int ninputs = 0;
    static const char* const kKeys[] = {"S01", "S02"};
    for (const char* key : kKeys) {
        bool listed = false;
        for (int p = 0; p < n; ++p) listed = listed || strcmp(id[p], key) == 0;
        if (!listed) continue;
        const char* s = str_ele(conf, key, ';', 1);
        char field[101];
        field[0] = 0;
        if (s) sfmt(field, sizeof field, "%s", s);
        input_name(field, key, inputs[ninputs++]);
    }
    // Both names of a clash go, at once; the IDs that then name their files
    // are compared again, until nothing changes.
    for (bool again = true; again;) {
        bool refuse[kTableSize] = {};
        again = false;
        for (int p = 0; p < n; ++p) {
            char why[kWhySize];
            if (idn[p][0] && name_collides(id, idn, n, p, inputs, ninputs, why)) {
                refuse[p] = again = true;
                if (refused) refused(ctx, p, idn[p], why);
            }
        }
        for (int p = 0; p < n; ++p)
            if (refuse[p]) idn[p][0] = 0;
    }
}

}  // namespace devices
