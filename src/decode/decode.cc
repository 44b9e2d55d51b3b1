/*
 * Turns the hex data field of one bus device into the text of its value. device_kind classifies
 * the device from its ID and board model, and decode_value branches on the result: board fields
 * are formatted by their fixed byte layout, while a plain sensor must pass scratchpad_check before
 * sensor_reading scales it. Bytes are fetched by position, so a field must hold all nine pairs, as
 * check_data ensures on a match. Nothing is kept between calls.
 */
#include "decode/decode.h"

#include <cmath>
#include <cstring>

#include "base/format.h"
#include "link/protocol.h"

namespace {

bool model_is(const char* sbm, const char* model) { return strncmp(sbm, model, strlen(model)) == 0; }

Family family_of(const char* id) {
    if (id[0] == '1' && id[1] == '0') return kDs18s20;
    if (id[0] == '2' && id[1] == '8') return kDs18b20;
    return kNoFamily;
}

// Bytes 0 (low) and 1 (high) as the sensor's two's-complement reading.
unsigned raw_unsigned(const char* field) { return data_byte(field, 0) | (data_byte(field, 1) << 8); }
// Bytes 5E FF combine to 0xFF5E, or 65374; less 65536 that is -162, which a DS18B20 scales to
// -10.125 degrees.
int raw_signed(unsigned u) { return u > 0x7FFF ? static_cast<int>(u) - 0x10000 : static_cast<int>(u); }

// DS18S20 counts half degrees, DS18B20 sixteenths.
double temperature(Family f, int raw) { return f == kDs18s20 ? raw / 2.0 : raw / 16.0; }

void pulse_board(const char* field, char* out, size_t size) {
    uint32_t counter = static_cast<uint32_t>(data_byte(field, 0)) | static_cast<uint32_t>(data_byte(field, 1)) << 8 |
                       static_cast<uint32_t>(data_byte(field, 2)) << 16 | static_cast<uint32_t>(data_byte(field, 3)) << 24;
    unsigned consumption = data_byte(field, 4) | (data_byte(field, 5) << 8);
    unsigned flag = (data_byte(field, 7) & 0x80) ? 1 : 0;
    sfmt(out, size, "%u;%u;%u\ncounter [Wh]; consumption[Wh]; limit/LED", static_cast<unsigned>(counter),
         consumption, flag);
}

void env_board(const char* field, Family f, char* out, size_t size) {
    // Without a known family the reading has no scale: NaN keeps every
    // reader of the file from taking it for a temperature.
    double t = f == kNoFamily ? NAN : temperature(f, raw_signed(raw_unsigned(field)));
    int flag = (data_byte(field, 7) & 0x80) ? 1 : 0;
    // The literal is split after \xB0 because a hex escape takes in every hex digit after it, and
    // C is one.
    sfmt(out, size, "%7.3f;%i;%i;%i;%i\nT[\xC2\xB0" "C];rLf[%%];rLi[%%];rLq[%%];limit/LED", t,
         static_cast<int>(data_byte(field, 2)), static_cast<int>(data_byte(field, 4)),
         static_cast<int>(data_byte(field, 6)), flag);
}

}  // namespace

DeviceKind device_kind(const char* id, const char* sbm) {
    DeviceKind k = {kNoBoard, family_of(id)};
    if (sbm[0]) {
        if (model_is(sbm, "KX-PC") || model_is(sbm, "KX-CNT-2"))
            k.board = kPulseBoard;
        else if (model_is(sbm, "KX-ENV") || model_is(sbm, "KX-H"))
            k.board = kEnvBoard;
        else
            k.board = kUnknownBoard;
    }
    return k;
}

bool reads_scratchpad(DeviceKind kind) { return kind.board == kNoBoard && kind.family != kNoFamily; }

uint8_t crc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k) {
            // Bits enter lowest first; the single byte 0x01 ends as 0x5E.
            uint8_t mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

PadCheck scratchpad_check(const char* field) {
    uint8_t b[9];
    bool zero = true;
    for (int k = 0; k < 9; ++k) {
        b[k] = static_cast<uint8_t>(data_byte(field, k));
        if (b[k]) zero = false;
    }
    PadCheck c = {kPadGood, crc8(b, 8), b[8]};
    // The CRC-8 of eight zero bytes is 0, so an all-zero scratchpad passes this test and is caught
    // only by the zero flag.
    if (c.crc != c.byte8)
        c.verdict = kPadCrc;
    else if (zero)
        c.verdict = kPadZero;
    return c;
}

// Any family but kDs18s20 is scaled in sixteenths, so callers must rule out kNoFamily first, as
// decode_value does.
Reading sensor_reading(const char* field, Family f) {
    Reading g;
    g.raw = raw_unsigned(field);
    g.value = raw_signed(g.raw);
    g.temp = temperature(f, g.value);
    return g;
}

bool decode_value(const char* field, DeviceKind kind, char* out, size_t size) {
    // Emptied first so that every false return leaves an empty text; size must be at least 1.
    out[0] = 0;
    switch (kind.board) {
    case kPulseBoard:
        pulse_board(field, out, size);
        return true;
    case kEnvBoard:
        env_board(field, kind.family, out, size);
        return true;
    case kUnknownBoard:
        return false;
    case kNoBoard:
        break;
    }
    if (kind.family == kNoFamily) return false;
    if (scratchpad_check(field).verdict != kPadGood) return false;
    Reading g = sensor_reading(field, kind.family);
    // Halves fit one decimal exactly; sixteenths such as 0.0625 need four, so three decimals round
    // them.
    if (kind.family == kDs18s20)
        sfmt(out, size, "%.1f", g.temp);
    else
        sfmt(out, size, "%.3f", g.temp);
    return true;
}
