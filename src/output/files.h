// Files in the output directory and the logs. Every file is opened, written
// and closed again for each event, with open/write/close: other programs read
// them at any time, and nothing here allocates.
#pragma once
#include <cstddef>

#include "control/run.h"

// Whether a name may become part of a file name in the output directory:
// a name holding "/" would lead outside it.
bool safe_name(const char* name);

// The name under which entry p's files go: idn[p], or id[p] when empty.
const char* device_name(const Run& r, int p);

// r.fn = outdir + name + suffix, never past the buffer.
void compose_path(Run& r, const char* name, const char* suffix);

// The time stamp "%02d.%02d.%d %02d:%02d:%02d" of local time now.
void time_stamp(char* out, size_t size);

// Opens path with mode "w" (or "a" when append) and writes len bytes of
// data. Ends the program with perror(path) when the open fails.
void write_file(const char* path, const char* data, size_t len, bool append);

// Appends "stamp;msg;\n" to path.
void err(const char* path, const char* msg);

// Appends "stamp;path;value;\n" to "debug.txt" in the working directory.
void debug(const char* path, const char* value);

// Everything that follows the checksum test of a data line: error log, EEPROM
// log or raw file, decoding, value file, debug log.
void data_line_output(Run& r, int outcome);
