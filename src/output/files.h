// Files in the output directory and the logs. Every file is opened, written
// and closed again for each event, with open/write/close: other programs read
// them at any time, and nothing here allocates.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/run.h"

// The time stamp "%02d.%02d.%d %02d:%02d:%02d" of local time now.
void time_stamp(char* out, size_t size);

// Opens path with mode "w" (or "a" when append) and writes len bytes of
// data. Ends the program with perror(path) when the open fails.
void write_file(const char* path, const char* data, size_t len, bool append);

// Appends "stamp;msg;\n" to path.
void err(const char* path, const char* msg);

// Appends "stamp;path;value;\n" to "debug.txt" in the working directory.
void debug(const char* path, const char* value);

// Appends the entry "name;err cnc ser;field" to err.txt in the output
// directory: a reply that failed the checksum test (a check byte that did
// not match, or pairs that are not hexadecimal).
void log_mismatch(Run& r, const char* name, const char* field);

// Appends the entry "name;err crc bus;field" to err.txt: a sensor's reply
// that passed the check byte, but whose scratchpad is not good (byte 8 not
// its CRC-8, or all zero).
void log_bad_scratchpad(Run& r, const char* name, const char* field);

// The reply's field as the device's EEPROM log line (when its EEPROM reply
// is awaited; eep becomes kEepLogged) or raw file (when no EEPROM command
// was taken in this cycle); neither once the EEPROM reply is logged.
void write_reply(Run& r, const char* name, const char* field);

// The value text r.rxas into the device's value file; in debug mode also
// into the debug log.
void write_value(Run& r, const char* name);

// A pulse input's energy in Wh, as a line of its own, into path.
void write_energy(const char* path, uint32_t wh);
