#include "link/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/sys.h"

namespace {

// More replies with "??" in a row than this and the adapter is taken to be
// lost: the program ends, and whoever started it starts it again.
constexpr int kRetryLimit = 5;

constexpr size_t kReadMax = kBufSize - 1;  // room for the NUL after a read

}  // namespace

tcflag_t serial_cflags(int baud) {
    speed_t speed;
    switch (baud) {
    case 300: speed = B300; break;
    case 1200: speed = B1200; break;
    case 9600: speed = B9600; break;
    case 115200: speed = B115200; break;
    default: speed = B38400; break;  // the adapter's own default
    }
    // 8N1, receiver on, modem lines ignored: the adapter has no handshake
    // lines, and an unplugged cable must not hang up the descriptor on close.
    return static_cast<tcflag_t>(speed) | CS8 | CREAD | CLOCAL;
}

unsigned long poll_pause_us(int baud) {
    // 3 s at 300 baud, for about 1.7 s on the line, has always been the
    // pause; 1200 baud gets the same in proportion. From 9600 baud on, an
    // exchange takes less than 60 ms and the 100 turns are enough.
    switch (baud) {
    case 300: return 3000000;
    case 1200: return 750000;
    default: return 0;
    }
}

int listing_wait_turns(int baud) {
    // A listing line of 22 characters: 733 ms at 300 baud, 183 ms at 1200.
    return baud == 300 ? 1500 : 500;
}

namespace {

constexpr const char* kInUse = "in use by another process, the line is taken exclusively";

// The exclusive mode of a terminal outlives our descriptor while anyone
// else holds the terminal open (a simulator's pseudo-terminal): given
// back at exit, so the next start on the same line is not refused.
int exclusive_fd = -1;
void give_back_line() {
    if (exclusive_fd >= 0) ioctl(exclusive_fd, TIOCNXCL);
}

// Takes the line for this process alone: a second daemon on the same
// adapter would get half the replies and write the other's values. flock
// holds against every process, root's too; TIOCEXCL refuses further opens
// of the terminal (but not root's).
void take_exclusively(int fd, const char* devpath) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) die_reason(devpath, kInUse);
        die_perror(devpath);
    }
    if (ioctl(fd, TIOCEXCL) != 0) die_perror(devpath);
    static bool registered = false;
    if (!registered && atexit(give_back_line) == 0) registered = true;
    exclusive_fd = fd;
}

// The bits that make the line what the adapter speaks: speed and framing.
constexpr tcflag_t kLineBits = CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB;

}  // namespace

int open_serial(const char* devpath, int baud) {
    int fd = open(devpath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EBUSY) die_reason(devpath, kInUse);
        die_perror(devpath);
    }
    // Only a terminal has line settings. /dev/zero, a FIFO or a plain file
    // would give cycles of nothing, or of garbage, with nothing said.
    if (!isatty(fd)) die_reason(devpath, "not a terminal, so not a serial line");
    take_exclusively(fd, devpath);

    termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = serial_cflags(baud);
    // One reply line per read, bytes exactly as sent: carriage returns stay
    // in the data, nothing is echoed back to the adapter.
    t.c_lflag = ICANON;
    t.c_cc[VTIME] = 50;
    t.c_cc[VMIN] = 0;

    // Lines the adapter sent before we were listening belong to nobody.
    if (tcflush(fd, TCIFLUSH) != 0) die_perror(devpath);
    if (tcsetattr(fd, TCSANOW, &t) != 0) die_perror(devpath);
    // tcsetattr succeeds when any of the settings was taken: read them back.
    termios got;
    if (tcgetattr(fd, &got) != 0) die_perror(devpath);
    if ((got.c_cflag & kLineBits) != (t.c_cflag & kLineBits) || !(got.c_lflag & ICANON) || (got.c_lflag & ECHO))
        die_reason(devpath, "the terminal did not take the line settings (speed, 8N1, line input)");
    return fd;
}

void send_command(Run& r, const char* text) {
    tr("o%s", text);
    // A short or failed write is not repeated: the next poll asks again.
    ssize_t n = write(r.fd, text, strlen(text));
    (void)n;
}

namespace {

// End of file or a hard error: the adapter is gone (a USB adapter
// unplugged). Reading on would spin for ever on a dead descriptor.
[[noreturn]] __attribute__((cold, noinline)) void line_lost(Run& r, ssize_t n) {
    if (n == 0) errno = EIO;  // perror would otherwise say "Success"
    die_perror(r.devpath);
}

// The read of every turn, a thousand times a second: inline in the receive
// step, so a turn with nothing waiting costs little more than the read.
inline int read_line(Run& r) {
    ssize_t n = read(r.fd, r.rxbuf, kReadMax);
    if (n > 0) {
        r.rxbuf[n] = 0;
        return static_cast<int>(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    line_lost(r, n);
}

// A line has arrived: hand it on, or answer its "??" and read again.
__attribute__((noinline)) bool take_line(Run& r) {
    for (;;) {
        if (!strstr(r.rxbuf, "??")) {
            r.retryz = 0;
            return true;
        }
        // The adapter did not understand or could not finish: a bare line
        // feed makes it start over, and whatever it says to that is dropped.
        tr("retry %s, retryz= %i\n", r.rxbuf, r.retryz);
        strcpy(r.rxbuf, "\n");
        ssize_t n = write(r.fd, r.rxbuf, 1);
        (void)n;
        read_line(r);
        if (++r.retryz > kRetryLimit) {
            r.retryz = 0;
            tr("\nretry try serial ini\n");
            give_back_line();
            close(r.fd);
            quit(-1);
        }
        if (read_line(r) < 1) return false;
    }
}

}  // namespace

int read_reply(Run& r) { return read_line(r); }

bool next_reply(Run& r) {
    if (read_line(r) < 1) return false;
    return take_line(r);
}
