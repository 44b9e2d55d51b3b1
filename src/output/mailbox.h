// The per-device mailbox file ("o.txt") through which other programs give
// orders: switch state, adapter reset, EEPROM command.
#pragma once
#include <ctime>

#include "base/run.h"

// The mailbox step of a poll of entry r.idi: appends at most 8 characters to
// the command being built in r.rxbuf ("$" and the index so far). An EEPROM
// command is taken only when eeprom_free (no EEPROM command taken in this
// cycle yet) and its seven characters are all there and none is a control
// byte: its text goes into r.eepcmd and the command, and the step returns
// true. Never ends the program.
bool mailbox_step(Run& r, bool eeprom_free);
