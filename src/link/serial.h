// The serial line to the bus adapter: opened and set once, then written one
// command at a time and read without ever waiting.
#pragma once
#include <termios.h>

#include "base/run.h"

// Control flags for a speed: the speed bits, CS8, CREAD and CLOCAL.
tcflag_t serial_cflags(int baud);

// The pause after each poll at this speed. The cycle waits 100 turns for a
// reply before it polls the next device; at the slow speeds the poll and its
// reply (some 50 characters, ten bits each) take longer than that on the
// line, so the cycle sleeps until the reply is in.
unsigned long poll_pause_us(int baud);

// The turns the listing waits for its next line at this speed before it
// takes the listing to be over: 500, and at 300 baud, where a listing line
// alone takes some 700 ms on the line, 1500.
int listing_wait_turns(int baud);

// Opens devpath (O_RDWR | O_NOCTTY | O_NONBLOCK), takes it exclusively
// (flock, TIOCEXCL), sets the line, reads the settings back and returns the
// descriptor. Ends the program with status -1 and "devpath: reason" on
// standard error when the open fails, when the device is not a terminal,
// when another process holds it, or when the settings are not taken.
int open_serial(const char* devpath, int baud);

// Traces "o%s" with the text, then writes the text to r.fd in one write.
void send_command(Run& r, const char* text);

// One non-blocking read of at most 255 bytes into r.rxbuf; a NUL follows
// what was read. Returns the byte count; below 1 means nothing arrived.
int read_reply(Run& r);

// The receive step of one turn: true when a reply line waits in r.rxbuf.
// Answers and counts "??" replies; the sixth in a row ends the program.
bool next_reply(Run& r);
