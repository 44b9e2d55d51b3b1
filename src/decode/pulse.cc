#include <cstdio>
#include <cstring>

#include "config/lookup.h"
#include "control/sys.h"
#include "decode/decode.h"
#include "link/protocol.h"
#include "output/files.h"

namespace {

constexpr int kNameLen = 19;   // characters of an input name kept
constexpr int kEleCopy = 101;  // a str_ele result with its NUL

// str_ele hands back a buffer that the next call overwrites.
void lookup(const Run& r, const char* key, int n, char* out) {
    const char* s = str_ele(r.conf, key, ';', n);
    out[0] = 0;
    if (s) sfmt(out, kEleCopy, "%s", s);
    if (r.dbg) tr("str_ele=%s,\n", out);
}

// One input's table entry, name and impulse rate. Returns the rate.
uint32_t input_setup(Run& r, const char* key, char* name) {
    strcpy(r.id[r.idi], key);
    r.idi++;

    char ele[kEleCopy];
    lookup(r, key, 1, ele);
    // The name becomes a file name in the output directory.
    if (ele[0] && safe_name(ele)) {
        size_t n = strnlen(ele, kNameLen);
        memcpy(name, ele, n);
        name[n] = 0;
    } else {
        strcpy(name, key);
    }

    lookup(r, key, 2, ele);
    return ele[0] ? static_cast<uint32_t>(parse_dec(ele)) : 1000u;
}

void write_value(uint32_t value, const char* path) {
    char text[16];
    int n = sfmt(text, sizeof text, "%lu\n", static_cast<unsigned long>(value));
    write_file(path, text, static_cast<size_t>(n), false);
}

}  // namespace

void pulse_line(Run& r) {
    char name[kNameLen + 1];

    uint32_t imp = input_setup(r, "S01", name);
    uint32_t count = static_cast<uint32_t>(parse_dec(r.rxa[1]));
    char* third = third_field(r);
    r.rxa[2] = third;
    if (r.dbg)
        tr("rxa[0]=%s,rxa[1]=%s,rxa[2]=%s,sbm=%s\n", r.rxa[0], r.rxa[1], third ? third : "", r.sbm);
    compose_path(r, name, "v.txt");
    if (imp == 0) {
        // A rate of 0 is a broken configuration line: a wrong reading in the
        // file would be worse than the last good one.
        tr("%s: impulse rate 0, no value written\n", name);
    } else {
        uint32_t v = pulses_to_wh(count, imp);
        if (r.dbg)
            tr("fn1=%s,imp=%lx/%lu/%u\n", r.fn, static_cast<unsigned long>(v), static_cast<unsigned long>(v),
               static_cast<unsigned>(imp));
        write_value(v, r.fn);
    }

    imp = input_setup(r, "S02", name);
    compose_path(r, name, "v.txt");
    if (!third) {
        // No count for input 2 in the line: keep the last reading rather
        // than overwrite it with 0.
        tr("%s: no count, no value written\n", name);
    } else if (imp == 0) {
        tr("%s: impulse rate 0, no value written\n", name);
    } else {
        uint32_t v = pulses_to_wh(static_cast<uint32_t>(parse_dec(third)), imp);
        if (r.dbg) tr("fn2=%s,imp=%lu/%u\n", r.fn, static_cast<unsigned long>(v), static_cast<unsigned>(imp));
        write_value(v, r.fn);
    }

    r.rxz = 0;
}
