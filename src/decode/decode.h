// Turning reply bytes and pulse counts into values. Nothing here looks
// anything up or writes anywhere: a data field and a device kind in, a
// value text out.
#pragma once
#include <cstddef>
#include <cstdint>

#include "devices/kind.h"

// The device kinds are the contract with the recorder (devices/kind.h):
// the daemon decodes by the same definitions the recorder reads by.
using devices::Board;
using devices::DeviceKind;
using devices::Family;
using devices::device_kind;
using devices::kDs18b20;
using devices::kDs18s20;
using devices::kEnvBoard;
using devices::kNoBoard;
using devices::kNoFamily;
using devices::kPulseBoard;
using devices::kUnknownBoard;

// A DS18S20 or DS18B20 without a board model: its data field is the
// sensor's scratchpad, which guards itself with a CRC-8 in byte 8.
bool reads_scratchpad(DeviceKind kind);

// The 1-Wire CRC-8 (x^8+x^5+x^4+1, bit-reflected) of n bytes.
uint8_t crc8(const uint8_t* p, size_t n);

// What a sensor's scratchpad (bytes 0 to 8 of a checked data field) says of
// itself. The adapter's check byte only guards the serial line: a sensor
// gone from the bus reads as nine bytes FF, a shorted bus as nine bytes 00,
// and both pass it.
enum Scratchpad {
    kPadGood,
    kPadCrc,   // byte 8 is not the CRC-8 of bytes 0 to 7
    kPadZero,  // all nine bytes 0, whose CRC-8 is right
};
struct PadCheck {
    Scratchpad verdict;
    uint8_t crc;    // the CRC-8 of bytes 0 to 7
    uint8_t byte8;  // byte 8 as sent
};
PadCheck scratchpad_check(const char* field);

// A sensor's reading: the raw 16-bit value as sent, the same with its sign,
// and the temperature in degrees (DS18S20 in halves, DS18B20 in sixteenths).
struct SensorReading {
    unsigned raw;
    int value;
    double temp;
};
SensorReading sensor_reading(const char* field, Family f);

// The value text of a checked data field (bytes as hex pairs) of a device
// of this kind, into out, as devices/values.h defines it; the empty text when the kind gives no value or
// the sensor's scratchpad is not good. Returns whether there is a value.
bool decode_value(const char* field, DeviceKind kind, char* out, size_t size);

// The pulse inputs' arithmetic (pulse.cc).

// Impulses to watt-hours for an impulse rate, in unsigned 32-bit arithmetic.
// imp must not be 0.
uint32_t pulses_to_wh(uint32_t count, uint32_t imp);
