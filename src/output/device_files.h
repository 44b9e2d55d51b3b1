// What a device's lines leave in the output directory: its raw file, EEPROM
// log and value file, a pulse input's value file, and the entries of the
// error log. Each writer gets its path composed (paths.h) and what it
// writes; which file a line goes to is the caller's to decide.
#pragma once
#include <cstdint>

// Appends the entry "name;err cnc ser;field" to the error log errlog
// (outdir + "err.txt"): a reply that failed the checksum test (a check byte
// that did not match, or pairs that are not hexadecimal).
void log_mismatch(const char* errlog, const char* name, const char* field);

// Appends the entry "name;err crc bus;field" to the error log errlog: a
// sensor's reply that passed the check byte, but whose scratchpad is not
// good (byte 8 not its CRC-8, or all zero).
void log_bad_scratchpad(const char* errlog, const char* name, const char* field);

// The reply's field as the raw file path ("NAME.txt"), rewritten; in debug
// mode the trace line "fn3=PATH=FIELD".
void write_raw(const char* path, const char* field, bool dbg);

// The line "stamp; command ;field" appended to the EEPROM log path
// ("NAMEe.txt"): the reply to the EEPROM command cmd; in debug mode the
// trace line "fne=PATH=stamp; command; field".
void log_eeprom_reply(const char* path, const char* cmd, const char* field, bool dbg);

// The line "stamp; command ;no reply after N polls" appended to the EEPROM
// log path: the EEPROM command cmd given up unanswered after polls polls.
void log_eeprom_unanswered(const char* path, const char* cmd, int polls);

// The value text into the value file path ("NAMEv.txt"); in debug mode also
// into the debug log, with the trace lines "PATH VALUE" and "VALUE".
void write_value(const char* path, const char* value, bool dbg);

// A pulse input's energy in Wh, as a line of its own, into path.
void write_energy(const char* path, uint32_t wh);
