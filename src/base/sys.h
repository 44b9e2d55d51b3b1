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
    void (*errout)(const char* data, size_t len);  // standard error, messages the daemon goes on after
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
// A reader of standard output or standard error that does not take a line
// at once is waited for a few tens of milliseconds, and for a bounded time
// in all; what it still does not take is dropped and counted. A new cycle
// renews that bound.
void tr_wait_renew();

// The first thing the process does: descriptors 0 to 2 that are closed are
// opened on /dev/null, so that no file or line the daemon opens later gets
// one of them (the serial line as standard output would receive the whole
// trace), and SIGPIPE is ignored (a reader of the trace that goes away must
// not end the daemon).
void sys_start();

// A line "what: text" on standard error, for a failure the daemon goes on
// after (through sys.errout). Like the trace, it is waited for only a
// bounded time, then dropped, when standard error does not take it.
void err_line(const char* what, const char* text);
// The same straight to standard error, past sys.errout: for the message
// that comes right before the end of the process.
void err_line_now(const char* what, const char* text);

void pause_us(unsigned long us);
void pause_s(unsigned s);

// Flushes the trace, prints perror(what) and ends the process with status -1.
[[noreturn]] void die_perror(const char* what);
// Flushes the trace, prints "what: reason" on standard error and ends with
// status -1.
[[noreturn]] void die_reason(const char* what, const char* reason);
// Flushes the trace, prints msg as a line and ends with status -1.
[[noreturn]] void die_msg(const char* msg);
// Flushes the trace and ends with the given status.
[[noreturn]] void quit(int status);
