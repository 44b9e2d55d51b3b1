// The adapter's reply lines: fields separated by ";", and the additive check
// byte of a data line.
#pragma once
#include "base/run.h"

// Clears r.rxa and points rxa[0] and rxa[1] at the first two fields of the
// line in r.rxbuf, splitting in place. A missing field is the empty text.
// Leaves r.rxrest at the first byte after the ";" that ends the second field
// (null when the line has no more after the second field).
void split_reply(Run& r);

// The third field of a listing or pulse-counter line, into rxa[2]: the next
// field after the second, by the same rule, without its line end. Null when
// the line has no third field.
char* third_field(Run& r);

// The data field of a data line, into rxa[2]: from r.rxrest up to the next
// "\n" (not included), leading line ends skipped. Null when there is none.
char* data_field(Run& r);

// Byte k of a data field: the two characters at 3k and 3k+1 as a hex
// number (blanks before the digits count within the two; a pair without a
// digit is 0). Reads nothing past the field's NUL.
unsigned data_byte(const char* field, int k);

enum CheckOutcome { kCheckShort = 0, kCheckMatch = 1, kCheckMismatch = 2 };

// The checksum test of the data field in rxa[2] (which must not be null).
// A field whose bytes 0 to 9 are not all pairs of hexadecimal digits fails
// like a wrong check byte. Sets r.crc; on a match cuts the field after
// byte 8 (27 characters).
CheckOutcome check_data(Run& r);
