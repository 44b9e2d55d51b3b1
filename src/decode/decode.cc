#include "decode/decode.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "control/sys.h"
#include "link/protocol.h"

namespace {

bool model_is(const char* sbm, const char* model) { return strncmp(sbm, model, strlen(model)) == 0; }

enum Family { kNoFamily, kDs18s20, kDs18b20 };

Family family_of(const char* id) {
    if (id[0] == '1' && id[1] == '0') return kDs18s20;
    if (id[0] == '2' && id[1] == '8') return kDs18b20;
    return kNoFamily;
}

// Bytes 0 (low) and 1 (high) as the sensor's two's-complement reading.
unsigned raw_unsigned(const char* field) { return data_byte(field, 0) | (data_byte(field, 1) << 8); }
int raw_signed(unsigned u) { return u > 0x7FFF ? static_cast<int>(u) - 0x10000 : static_cast<int>(u); }

// DS18S20 counts half degrees, DS18B20 sixteenths.
double temperature(Family f, int raw) { return f == kDs18s20 ? raw / 2.0 : raw / 16.0; }

void pulse_board(Run& r, const char* field) {
    uint32_t counter = static_cast<uint32_t>(data_byte(field, 0)) | static_cast<uint32_t>(data_byte(field, 1)) << 8 |
                       static_cast<uint32_t>(data_byte(field, 2)) << 16 | static_cast<uint32_t>(data_byte(field, 3)) << 24;
    unsigned consumption = data_byte(field, 4) | (data_byte(field, 5) << 8);
    unsigned flag = (data_byte(field, 7) & 0x80) ? 1 : 0;
    sfmt(r.rxas, sizeof r.rxas, "%u;%u;%u\ncounter [Wh]; consumption[Wh]; limit/LED",
         static_cast<unsigned>(counter), consumption, flag);
    tr("%s, rxas=%s\n", r.sbm, r.rxas);
}

void env_board(Run& r, const char* field) {
    Family f = family_of(r.id[r.idi]);
    // Without a known family the reading has no scale: NaN keeps every
    // reader of the file from taking it for a temperature.
    double t = f == kNoFamily ? NAN : temperature(f, raw_signed(raw_unsigned(field)));
    int flag = (data_byte(field, 7) & 0x80) ? 1 : 0;
    sfmt(r.rxas, sizeof r.rxas, "%7.3f;%i;%i;%i;%i\nT[\xC2\xB0" "C];rLf[%%];rLi[%%];rLq[%%];limit/LED", t,
         static_cast<int>(data_byte(field, 2)), static_cast<int>(data_byte(field, 4)),
         static_cast<int>(data_byte(field, 6)), flag);
    tr("%s, rxas=%s\n", r.sbm, r.rxas);
}

void sensor(Run& r, const char* field, Family f) {
    unsigned u = raw_unsigned(field);
    int raw = raw_signed(u);
    double t = temperature(f, raw);
    if (r.dbg) tr("n=%i ", static_cast<int>(u));
    if (f == kDs18s20) {
        sfmt(r.rxas, sizeof r.rxas, "%.1f", t);
        if (r.dbg) tr("%.1f", t);
    } else {
        sfmt(r.rxas, sizeof r.rxas, "%.3f", t);
        if (r.dbg) {
            tr("%.3f", t);
            tr("temp=%f,%.3f\n", static_cast<double>(raw), t);
        }
    }
}

}  // namespace

void decode_value(Run& r) {
    r.rxas[0] = 0;
    if (r.crc != 1) return;
    const char* field = r.rxa[2];
    if (r.sbm[0]) {
        if (model_is(r.sbm, "KX-PC") || model_is(r.sbm, "KX-CNT-2"))
            pulse_board(r, field);
        else if (model_is(r.sbm, "KX-ENV") || model_is(r.sbm, "KX-H"))
            env_board(r, field);
        return;
    }
    Family f = family_of(r.id[r.idi]);
    if (f != kNoFamily) sensor(r, field, f);
}

int32_t parse_dec(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    // Accumulate towards the sign, so -2147483648 itself needs no clamp.
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > 2147483648LL) v = 2147483648LL;
    }
    if (neg) return static_cast<int32_t>(-v);
    return v > 2147483647LL ? INT32_MAX : static_cast<int32_t>(v);
}

uint32_t pulses_to_wh(uint32_t count, uint32_t imp) {
    // The common meter rates avoid the product with 1000, which wraps for
    // counts above about 4.3 million.
    if (imp == 1000) return count;
    if (imp == 2000) return count >> 1;
    if (imp == 800) return (count * 5u) >> 2;
    if (imp == 500) return count * 2u;
    return (count * 1000u) / imp;
}
