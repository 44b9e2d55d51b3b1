// The handlers of the three kinds of reply line, each with everything that
// follows from its line: the table, the lookups, the decoding and the files.
//   listing line        "$?;o;ID"      while listing: one more table entry
//   pulse-counter line  "$S0;N1;N2"    while listing: the two pulse inputs
//   data line           "$i;r;FIELD"   while polling: the reply of entry idi
// The cycle's dispatch (cycle.cc) picks the handler; the line is split
// (split_reply) before.
#pragma once
#include "base/run.h"
#include "link/protocol.h"

// A listing line: its third field, the ID, into id[idi] when it is usable
// as a file name and the table has room.
void listing_line(Run& r);

// A pulse-counter line: table entries "S01" and "S02", their names and
// rates from the configuration, their value files. Ignored when the table
// has no room for both.
void pulse_line(Run& r);

// After the name lookups of the end of listing: the collision rule of
// devices/names.h over the table, each name it does not take traced as
// "idn[N]=NAME not taken: WHY"; the device's files then go under its ID.
void refuse_colliding_names(Run& r);

// A data line: the data field, the checksum test, then data_line_output.
void data_line(Run& r);

// Everything that follows the checksum test of a data line: error log,
// EEPROM log or raw file (as the EEPROM marker says, eeprom.h), decoding,
// value file, debug log. Each path is composed once, for the file it names.
void data_line_output(Run& r, CheckOutcome outcome);

// The decoding step of a data line: the value text of rxa[2] for the device
// id[r.idi] with board model r.sbm into r.rxas, with its trace; r.rxas is
// emptied when the line yields no value (r.crc not kCrcMatch, unknown model
// or family, a sensor's scratchpad that is not good: that one also goes to
// the error log with a trace line).
void decode_reading(Run& r);
