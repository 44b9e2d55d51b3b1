#include "base/sys.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/format.h"

namespace {

void out_stdout(const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(1, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody listens: the trace is not worth stopping for
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// usleep takes less than a second's worth on some systems: whole seconds
// are slept first. Returns what is left.
__attribute__((noinline)) unsigned long pause_seconds(unsigned long us) {
    while (us >= 1000000) {
        sleep(1);
        us -= 1000000;
    }
    return us;
}

// Kept lean: the cycle pauses 1 ms a thousand times a second.
void pause_real(unsigned long us) {
    if (us >= 1000000) us = pause_seconds(us);
    if (us > 0) usleep(static_cast<useconds_t>(us));
}

time_t now_real() { return time(nullptr); }

int shell_real(const char* cmd) {
    tr_flush();  // the command's own output must not overtake our trace
    return system(cmd);
}

char line[4096];
size_t used;

void put(const char* s, size_t n) {
    bool newline = false;
    while (n > 0) {
        size_t room = sizeof line - used;
        size_t k = n < room ? n : room;
        if (memchr(s, '\n', k)) newline = true;
        memcpy(line + used, s, k);
        used += k;
        s += k;
        n -= k;
        if (used == sizeof line) tr_flush();
    }
    if (newline) tr_flush();
}

}  // namespace

Sys sys = {out_stdout, pause_real, now_real, shell_real};

void sys_real() { sys = Sys{out_stdout, pause_real, now_real, shell_real}; }

void tr(const char* fmt, ...) {
    static char scratch[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsfmt(scratch, sizeof scratch, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    // The length, not strlen: "%c" of an empty field puts a NUL byte on the
    // console, exactly as a plain printf would.
    size_t len = static_cast<size_t>(n) < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch - 1;
    put(scratch, len);
}

void tr_text(const char* s) { put(s, strlen(s)); }

void tr_flush() {
    if (used > 0) sys.out(line, used);
    used = 0;
}

void pause_us(unsigned long us) { sys.pause_us(us); }
void pause_s(unsigned s) { sys.pause_us(1000000UL * s); }

void die_perror(const char* what) {
    int e = errno;
    tr_flush();
    errno = e;
    perror(what);
    exit(-1);
}

void die_msg(const char* msg) {
    tr("%s\n", msg);
    tr_flush();
    exit(-1);
}

void quit(int status) {
    tr_flush();
    exit(status);
}
