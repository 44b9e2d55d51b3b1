// The daemon's text formatter: snprintf's results without the C library's
// printf machinery.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// snprintf for the daemon's texts, with the same result byte for byte and
// the same return value. The conversions the daemon uses (%d %i %u %x %X %c
// %s %f %%, the 0 flag, a width, a precision, the length l) are done here;
// any other format goes to vsnprintf. The point is memory: the C library's
// printf machinery and its tables cost the daemon's process more resident
// pages than everything else it runs.
int sfmt(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsfmt(char* buf, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// How many texts have gone to vsnprintf since the start: each is a format
// the daemon should not use, since it brings the library's machinery back.
// The tests and the fuzz targets check that it stays 0.
unsigned long sfmt_fallbacks();

// Decimal text as a signed 32-bit number: leading white space, a sign,
// digits; no digits give 0; out of range gives the nearest end.
int32_t parse_dec(const char* s);
