// Turning reply bytes and pulse counts into values. Nothing here looks
// anything up or writes anywhere: a data field and a device kind in, a
// value text out.
#pragma once
#include <cstddef>
#include <cstdint>

// The sensor family a device ID names by its first two characters.
enum Family { kNoFamily, kDs18s20, kDs18b20 };

// What the board model of the configuration makes of a device.
enum Board {
    kNoBoard,       // no board model: a plain sensor
    kPulseBoard,    // "KX-PC", "KX-CNT-2"
    kEnvBoard,      // "KX-ENV", "KX-H"
    kUnknownBoard,  // any other model: no value
};

struct DeviceKind {
    Board board;
    Family family;
};

// The kind of the device with this ID and board model (empty for none).
// Models are compared by their beginning: "KX-ENV-2b" is a "KX-ENV".
DeviceKind device_kind(const char* id, const char* sbm);

// A sensor's reading: the raw 16-bit value as sent, the same with its sign,
// and the temperature in degrees (DS18S20 in halves, DS18B20 in sixteenths).
struct Reading {
    unsigned raw;
    int value;
    double temp;
};
Reading sensor_reading(const char* field, Family f);

// The value text of a checked data field (bytes as hex pairs) of a device
// of this kind, into out; the empty text when the kind gives no value.
// Returns whether there is a value.
bool decode_value(const char* field, DeviceKind kind, char* out, size_t size);

// The pulse inputs' arithmetic (pulse.cc).

// Decimal text as a signed 32-bit number: leading white space, a sign,
// digits; no digits give 0; out of range gives the nearest end.
int32_t parse_dec(const char* s);

// Impulses to watt-hours for an impulse rate, in unsigned 32-bit arithmetic.
// imp must not be 0.
uint32_t pulses_to_wh(uint32_t count, uint32_t imp);
