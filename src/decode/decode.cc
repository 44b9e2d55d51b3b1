/*
 * Turns the bytes of a data field into a device's value text. decode_value chooses by the board
 * first: the two known boards go straight to their own byte layouts, an unknown board yields
 * nothing, and a plain sensor must pass its scratchpad check before its temperature is read. The
 * decoding paths fill a devices::Values and leave the text to devices::format_value, so the format
 * stays shared with the code that reads it back.
 */
#include "decode/decode.h"

#include <cmath>
#include <cstring>

#include "devices/values.h"
#include "link/protocol.h"

namespace {

// Bytes 0 (low) and 1 (high) as the sensor's two's-complement reading.
unsigned raw_unsigned(const char* field) { return data_byte(field, 0) | (data_byte(field, 1) << 8); }
// Above 0x7FFF the sign bit is set: 0xFFF8 is 65528 - 65536 = -8, which is -0.5 degrees in
// sixteenths.
int raw_signed(unsigned u) { return u > 0x7FFF ? static_cast<int>(u) - 0x10000 : static_cast<int>(u); }

// DS18S20 counts half degrees, DS18B20 sixteenths.
double temperature(Family f, int raw) { return f == kDs18s20 ? raw / 2.0 : raw / 16.0; }

void pulse_board(const char* field, char* out, size_t size) {
    devices::Values v;
    // The counter comes low byte first: 34 12 00 00 gives 0x1234 = 4660.
    v.wh = static_cast<uint32_t>(data_byte(field, 0)) | static_cast<uint32_t>(data_byte(field, 1)) << 8 |
           static_cast<uint32_t>(data_byte(field, 2)) << 16 | static_cast<uint32_t>(data_byte(field, 3)) << 24;
    v.cons = data_byte(field, 4) | (data_byte(field, 5) << 8);
    v.limit = (data_byte(field, 7) & 0x80) ? 1 : 0;
    devices::format_value(devices::ValueKind::PulseBoard, v, out, size);
}

void env_board(const char* field, Family f, char* out, size_t size) {
    devices::Values v;
    // Without a known family the reading has no scale: NaN keeps every
    // reader of the file from taking it for a temperature.
    v.temp = f == kNoFamily ? NAN : temperature(f, raw_signed(raw_unsigned(field)));
    v.rlf = data_byte(field, 2);
    v.rli = data_byte(field, 4);
    v.rlq = data_byte(field, 6);
    v.limit = (data_byte(field, 7) & 0x80) ? 1 : 0;
    devices::format_value(devices::ValueKind::EnvBoard, v, out, size);
}

}  // namespace

bool reads_scratchpad(DeviceKind kind) { return kind.board == kNoBoard && kind.family != kNoFamily; }

// The CRC starts at 0 and zero bytes leave it there, so an all-zero scratchpad matches its own
// check byte; scratchpad_check has to test for that separately.
uint8_t crc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k) {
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
    if (c.crc != c.byte8)
        c.verdict = kPadCrc;
    else if (zero)
        c.verdict = kPadZero;
    return c;
}

// Does not check the scratchpad; decode_value does so before calling. Any family but kDs18s20 is
// scaled in sixteenths.
SensorReading sensor_reading(const char* field, Family f) {
    SensorReading g;
    g.raw = raw_unsigned(field);
    g.value = raw_signed(g.raw);
    g.temp = temperature(f, g.value);
    return g;
}

bool decode_value(const char* field, DeviceKind kind, char* out, size_t size) {
    // Emptied first so that every return of false leaves an empty text; size must be at least 1.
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
    devices::Values v;
    v.temp = sensor_reading(field, kind.family).temp;
    devices::format_value(kind.family == kDs18s20 ? devices::ValueKind::DS18S20 : devices::ValueKind::DS18B20, v, out,
                          size);
    return true;
}
