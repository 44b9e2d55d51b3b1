// The configuration lookups over arbitrary text: str_ele with an arbitrary
// key, separator and field number, the name lookup and the board-model
// lookup with an arbitrary ID.
//
// Input: four header bytes, the key, then the configuration text (cut at
// 100000 bytes like the file; NUL and control bytes stay in).
//   h0  bit 0 debug mode, bits 1-3 the str_ele field number
//   h1  the str_ele separator
//   h2  key length (mod 33); the key is also the ID looked up (first 16
//       characters, as the table holds them)
//   h3  the table entry the ID stands in
#include <cstdint>
#include <cstring>

#include "config/lookup.h"
#include "base/run.h"
#include "harness.h"

namespace {

Run run;

bool has_ctl(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    Run& r = run;
    run_init(r);
    strcpy(r.outdir, "out/");
    r.dbg = data[0] & 1;
    const int field = (data[0] >> 1) & 7;
    const char sep = static_cast<char>(data[1]);
    size_t klen = data[2] % 33;
    const int p = data[3] % kTableSize;
    data += 4;
    size -= 4;
    if (klen > size) klen = size;
    char key[33];
    memcpy(key, data, klen);
    key[klen] = 0;  // as C text: a NUL in the key ends it
    data += klen;
    size -= klen;
    memset(r.conf, 0, sizeof r.conf);
    memcpy(r.conf, data, size < static_cast<size_t>(kConfLen) ? size : static_cast<size_t>(kConfLen));

    const char* s = str_ele(r.conf, key, sep, field);
    if (s) {
        size_t n = strnlen(s, 200);
        if (n > 100) fuzz_finding("str_ele result longer than 100");
        for (size_t i = 0; i < n; ++i) {
            if (static_cast<unsigned char>(s[i]) <= 0x20) fuzz_finding("str_ele result holds a blank or control byte");
            if (s[i] == sep) fuzz_finding("str_ele result holds the separator");
        }
    }
    if (s && !strstr(r.conf, key) && s[0]) fuzz_finding("str_ele found a key that is not in the text");

    // The ID as the table holds it: at most 16 characters, never a "/".
    memcpy(r.id[p], key, strnlen(key, kIdSize - 1));
    if (strchr(r.id[p], '/')) r.id[p][0] = 0;
    name_lookup(r, p);
    const char* name = r.idn[p];
    if (name[0] && (strchr(name, ';') || has_ctl(name)))
        fuzz_finding("name holds a separator or control byte:", name);
    if (name[0] && !strstr(r.conf, name)) fuzz_finding("name not from the text:", name);

    r.idi = p;
    board_lookup(r);
    if (r.sbm[0] && (strchr(r.sbm, ';') || strchr(r.sbm, '#') || has_ctl(r.sbm)))
        fuzz_finding("board model holds a separator, # or control byte:", r.sbm);
    fuzz_check_run(r);
    return 0;
}
