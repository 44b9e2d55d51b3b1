// Turning reply bytes and pulse counts into values.
#pragma once
#include <cstdint>

#include "control/run.h"

// Decodes the data field rxa[2] of the current data line into r.rxas, for
// the device id[r.idi] with board model r.sbm; r.rxas is emptied when the line
// yields no value (r.crc not 1, unknown model or family).
void decode_value(Run& r);

// Decimal text as a signed 32-bit number: leading white space, a sign,
// digits; no digits give 0; out of range gives the nearest end.
int32_t parse_dec(const char* s);

// Impulses to watt-hours for an impulse rate, in unsigned 32-bit arithmetic.
// imp must not be 0.
uint32_t pulses_to_wh(uint32_t count, uint32_t imp);

// Handles a pulse-counter line (rxa[0] is "$S0"): table entries "S01" and
// "S02", their names and rates from the configuration, their value files.
void pulse_line(Run& r);
