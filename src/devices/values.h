// The text of a device's value file, for every kind: the daemon writes it
// from these definitions and the recorder reads it back by them. A value
// file holds the value text and a line end.
//   DS18S20        "21.5"                        (%.1f)
//   DS18B20        "21.500"                      (%.3f)
//   pulse board    "1234;56;0" + "\n" + kPulseBoardHeader
//   multi-sensor   " 21.500;45;50;55;1" + "\n" + kEnvBoardHeader  (%7.3f;%i;%i;%i;%i)
//   pulse input    "1843476"                     (the counter in Wh)
#pragma once
#include <cmath>
#include <cstddef>

#include "devices/kind.h"

namespace devices {

constexpr char kPulseBoardHeader[] = "counter [Wh]; consumption[Wh]; limit/LED";
constexpr char kEnvBoardHeader[] = "T[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED";

// What a value file may hold, and what is read of it at most.
constexpr double kTempMin = -55, kTempMax = 125;  // °C: the sensors' range
constexpr double kCounterMax = 4294967295.0;      // Wh: 32 bits
constexpr double kConsMax = 65535;                // Wh: 16 bits
constexpr double kLevelMax = 255;                 // rLf, rLi, rLq: one byte
constexpr size_t kValueFileMax = 512;

// The values of one value file; those its kind does not have stay NaN. A
// multi-sensor board of no known family has no temperature (NaN too).
struct Values {
    double temp = NAN;                       // °C: sensors and multi-sensor boards
    double rlf = NAN, rli = NAN, rlq = NAN;  // multi-sensor board, 0 to 255
    double limit = NAN;                      // limit/LED flag 0 or 1: both boards
    double wh = NAN;                         // counter in Wh: pulse-counter board and pulse inputs
    double cons = NAN;                       // consumption in Wh: pulse-counter board
};

// The value text of kind k (without the file's line end) into out. Returns
// its length, or -1 (and the empty text) for ValueKind::None.
int format_value(ValueKind k, const Values& v, char* out, size_t size);

enum class Parse {
    Ok,          // a whole reading
    Incomplete,  // empty or cut short: the daemon may be writing it right now
    Garbage,     // anything else
};

// Room for a reason of parse_value.
constexpr size_t kWhySize = 96;

// Reads the content of a value file of kind k, strictly: its exact shape,
// its values in range, nothing else. Ok fills v; otherwise why (kWhySize
// bytes) tells what is wrong and v is left alone.
Parse parse_value(ValueKind k, const char* data, size_t len, Values& v, char* why);

}  // namespace devices
