// Files in the output directory and the logs. Every file is opened, written
// and closed again for each event, with open/write/close: other programs read
// them at any time, and nothing here allocates.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/run.h"

// The time stamp "%02d.%02d.%d %02d:%02d:%02d" of local time now.
void time_stamp(char* out, size_t size);

// Where the entries about odd files go: outdir + "err.txt". Until it is
// set (start-up sets it), odd files are only traced.
void set_error_log(const char* outdir);

// The results of open_output below 0.
constexpr int kOpenFailed = -1;  // the open failed, errno says why
constexpr int kNotRegular = -2;  // a symlink, FIFO, directory, socket or device stands there

// Opens a file of the output directory, or debug.txt, with flags (O_RDWR,
// or O_WRONLY | O_CREAT and O_TRUNC or O_APPEND): never through a symlink,
// never waiting (a FIFO), and only a regular file. Anything else at the
// path is closed again and left alone, with the trace line "PATH: not a
// regular file (KIND), left alone" every time and an err.txt entry
// "FILE;err not a regular file;KIND" once until a regular file stands
// there again.
int open_output(const char* path, int flags);

// Writes len bytes of data to fd (opened for path) and closes it. A failed
// or short write (a full disk) is said on standard error, "PATH: write
// failed: REASON" or "PATH: short write, N of M bytes: REASON", once until
// a write to the same file succeeds again ("PATH: written again"). True
// when everything was written.
bool write_and_close(const char* path, int fd, const char* data, size_t len);

// Opens path with mode "w" (or "a" when append) through open_output and
// writes len bytes of data. An odd file at the path is left alone; any
// other failing open (the directory missing, read-only, not ours) ends the
// program with perror(path).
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

// The EEPROM command of entry r.idi given up unanswered: the EEPROM log
// line "stamp; command ;no reply after N polls", and eep becomes kEepLogged.
void log_eeprom_unanswered(Run& r, const char* name);

// The value text r.rxas into the device's value file; in debug mode also
// into the debug log.
void write_value(Run& r, const char* name);

// A pulse input's energy in Wh, as a line of its own, into path.
void write_energy(const char* path, uint32_t wh);
