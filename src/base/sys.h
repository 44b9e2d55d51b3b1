// The daemon's edge to the operating system for everything that tests need to
// replace: the console, the clock, pauses and shell commands. The defaults are
// the real ones; tests swap single members, so the cycle can run turn by turn
// without real sleeps and its trace can be read back.
#pragma once
#include <cstddef>
#include <ctime>

struct Sys {
    void (*out)(const char* data, size_t len);   // console trace sink
    void (*pause_us)(unsigned long us);          // every pause goes through here
    time_t (*now)();                             // calendar time
    int (*shell)(const char* cmd);               // shell command, result ignored
};
extern Sys sys;

// The real members, for tests that want them back.
void sys_real();

// Console trace, printf-style. Lines are collected and handed to sys.out
// one complete line at a time (and whenever the buffer fills), so the trace
// reaches a pipe or the journal as it happens, without one write per field.
void tr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A text of any length (the configuration echo), without formatting.
void tr_text(const char* s);
// Hands over whatever is collected, complete line or not.
void tr_flush();

void pause_us(unsigned long us);
void pause_s(unsigned s);

// Flushes the trace, prints perror(what) and ends the process with status -1.
[[noreturn]] void die_perror(const char* what);
// Flushes the trace, prints msg as a line and ends with status -1.
[[noreturn]] void die_msg(const char* msg);
// Flushes the trace and ends with the given status.
[[noreturn]] void quit(int status);
