#include "base/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace {

// A reader of the console that is a little slower than the daemon (a
// terminal, a pipe into a pager or the journal) is waited for: up to
// kWaitLineUs for each piece handed over, and up to kWaitCycleUs in all
// from one start of the cycle to the next (tr_wait_renew), so a reader that
// stopped costs a cycle no more than that. The waiting is done in pauses of
// kWaitStepUs, through pause_us like every other pause.
constexpr unsigned long kWaitStepUs = 1000;
constexpr unsigned long kWaitLineUs = 50000;
constexpr unsigned long kWaitCycleUs = 250000;
unsigned long wait_left = kWaitCycleUs;

// Writes all of data to fd, each write only after a poll with zero timeout
// says the descriptor takes more; while it does not, waits as above. The
// descriptor itself stays as it is (blocking): it is shared with whoever
// started us. Writes of up to a page, as the trace's, then never block on
// a pipe or a socket. False when not everything went out.
bool write_now(int fd, const char* data, size_t len) {
    unsigned long waited = 0;
    while (len > 0) {
        pollfd p{fd, POLLOUT, 0};
        int k = poll(&p, 1, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
        if (!(p.revents & POLLOUT)) {
            // A reader that has hung up is not waited for.
            if ((p.revents & POLLHUP) || waited >= kWaitLineUs || wait_left < kWaitStepUs) return false;
            pause_us(kWaitStepUs);
            waited += kWaitStepUs;
            wait_left -= kWaitStepUs;
            continue;
        }
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A console stream: what it could not take is dropped and counted, and the
// count is told as soon as it takes a line again.
struct Stream {
    int fd;
    const char* what;  // "trace lines", "messages"
    const char* name;  // "standard output", "standard error"
    unsigned long dropped;
};
Stream trace_stream = {1, "trace lines", "standard output", 0};
Stream err_stream = {2, "messages", "standard error", 0};

void put_stream(Stream& s, const char* data, size_t len) {
    if (s.dropped > 0) {
        char note[128];
        int n = sfmt(note, sizeof note, "%lu %s dropped: %s did not take them\n", s.dropped, s.what, s.name);
        if (n < 0 || !write_now(s.fd, note, static_cast<size_t>(n))) {
            ++s.dropped;
            return;
        }
        s.dropped = 0;
    }
    if (!write_now(s.fd, data, len)) ++s.dropped;
}

void out_stdout(const char* data, size_t len) { put_stream(trace_stream, data, len); }
void out_stderr(const char* data, size_t len) { put_stream(err_stream, data, len); }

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

constexpr size_t kLineMax = 512;  // a message line: a path and a reason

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

Sys sys = {out_stdout, pause_real, now_real, shell_real, out_stderr};

void sys_real() { sys = Sys{out_stdout, pause_real, now_real, shell_real, out_stderr}; }

void sys_start() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: exactly this one.
        int n = open("/dev/null", O_RDWR);
        if (n != fd) _exit(255);  // nothing to say it on
    }
    signal(SIGPIPE, SIG_IGN);
}

namespace {

// "what: text\n" into a fixed buffer; the length.
size_t compose_line(char* buf, size_t size, const char* what, const char* text) {
    int n = sfmt(buf, size, "%s: %s\n", what, text);
    if (n < 0) return 0;
    if (static_cast<size_t>(n) >= size) {
        buf[size - 2] = '\n';
        return size - 1;
    }
    return static_cast<size_t>(n);
}

}  // namespace

void err_line_now(const char* what, const char* text) {
    tr_flush();
    char msg[kLineMax];
    size_t n = compose_line(msg, sizeof msg, what, text);
    put_stream(err_stream, msg, n);
}

namespace {

[[noreturn]] void die_line(const char* what, const char* text) {
    // Straight to the descriptor, as perror would: the process ends here.
    err_line_now(what, text);
    exit(-1);
}

}  // namespace

void err_line(const char* what, const char* text) {
    tr_flush();  // after the trace that led to it
    char msg[kLineMax];
    size_t n = compose_line(msg, sizeof msg, what, text);
    sys.errout(msg, n);
}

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

void tr_wait_renew() { wait_left = kWaitCycleUs; }
void pause_s(unsigned s) { sys.pause_us(1000000UL * s); }

void die_perror(const char* what) { die_line(what, strerror(errno)); }

void die_reason(const char* what, const char* reason) { die_line(what, reason); }

void die_msg(const char* msg) {
    tr("%s\n", msg);
    tr_flush();
    exit(-1);
}

void quit(int status) {
    tr_flush();
    exit(status);
}
