#include "control/startup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/sys.h"
#include "control/eeprom.h"
#include "link/serial.h"
#include "output/files.h"

namespace {

bool opt_guard(const char* word) { return word && word[0] == '-'; }

// Reads a whole file into a buffer of kConfLen + 1 bytes the way the daemon
// has always read its texts: at most kConfLen bytes, a NUL right after them
// and one at the very end whatever the file held. Every reader stops at the
// first NUL, so the rest of the buffer is not cleared: a small file keeps
// the buffer's other pages out of memory.
void read_text(int fd, char* buf) {
    size_t got = 0;
    while (got < static_cast<size_t>(kConfLen)) {
        ssize_t n = read(fd, buf + got, kConfLen - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    buf[got] = 0;
    buf[kConfLen] = 0;
}

}  // namespace

void parse_options(Run& r, const char* word) {
    if (!opt_guard(word)) return;
    if (strchr(word, 'd')) r.dbg = 1;
    if (strchr(word, 'l')) r.lmode = 1;
    if (strchr(word, 'e')) r.runz = 1;
    // Later words in this order win, wherever they stand in the option word.
    if (strstr(word, "b300")) r.baud = 300;
    if (strstr(word, "b1200")) r.baud = 1200;
    if (strstr(word, "b9600")) r.baud = 9600;
    if (strstr(word, "b115200")) r.baud = 115200;
}

void parse_instance(Run& r, const char* word) {
    if (!opt_guard(word)) return;
    const char* m = strchr(word, 'm');
    if (!m || m[1] < '0' || m[1] > '9') return;
    long v = 0;
    for (const char* p = m + 1; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) v = INT_MAX;  // too large for an int: shown as INT_MAX
    }
    r.mul = static_cast<int>(v);
    if (r.mul >= 1 && r.mul <= 64) sfmt(r.fnconf, sizeof r.fnconf, "quillbrix-config-%u.txt", r.mul);
}

bool instance_check_runs(const char* word) { return !word || (word[0] == '-' && !strchr(word, 'm')); }

InstanceVerdict instance_verdict(const char* listing) {
    const char* p = listing;
    // A helper program whose name begins with ours is not a second instance.
    if (const char* rrd = strstr(p, "quillbrix-rrd")) p = rrd + 9;
    const char* q = strstr(p, "quillbrix");
    if (!q) return kNoEntry;
    return strstr(q + 9, "quillbrix") ? kMultiple : kSingle;
}

void instance_check(Run& r) {
    tr("check multiple running\r\n");
    // The shell's ">" would write through a symlink planted at the name:
    // whatever stands there goes first (unlink does not follow links).
    unlink("quillbrix-tmp");
    sys.shell("ps -A > quillbrix-tmp");
    int fd = open("quillbrix-tmp", O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        err_line_now("quillbrix-tmp", errno == EINVAL ? "not a regular file" : strerror(errno));
        die_msg("err not found: ps -A > quillbrix-tmp \r");
    }
    read_text(fd, r.conf);  // load_config refills it afterwards
    close(fd);
    sys.shell("rm quillbrix-tmp");
    switch (instance_verdict(r.conf)) {
    case kNoEntry:
        break;
    case kMultiple:
        tr("quillbrix runs multiple and will be killed, please start it again\r\n");
        sys.shell("killall quillbrix");
        sys.shell("killall quillbrix-pi");
        break;
    case kSingle:
        tr("quillbrix runs not multiple and will be continued\r\n");
        break;
    }
}

void opening_exchange(Run& r) {
    char cmd[kBufSize];
    strcpy(cmd, "$??\n");
    send_command(r, cmd);
    pause_s(1);
    read_reply(r);  // whatever the adapter says to the query is not looked at
    strcpy(cmd, r.lmode ? "$L+\n" : "$L-\n");
    send_command(r, cmd);
    pause_s(1);
    send_command(r, cmd);
    pause_s(1);
}

void load_config(Run& r) {
    sfmt(r.fn, sizeof r.fn, "%s", r.fnconf);
    // Opened for writing too, although only read: a file the daemon may not
    // write counts as missing, as it always has. A symlink is followed (an
    // administrator may keep the file elsewhere), but only a regular file is
    // read: a FIFO opened for reading and writing is its own writer, and
    // its read would never end.
    int fd = open(r.fn, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) die_perror(r.fn);
    struct stat st;
    if (fstat(fd, &st) != 0) die_perror(r.fn);
    if (!S_ISREG(st.st_mode)) die_reason(r.fn, "not a regular file");
    read_text(fd, r.conf);
    close(fd);
}

void read_arguments(Run& r, int argc, char** argv) {
    const char* word = argc > 3 ? argv[3] : nullptr;
    r.retryz = 0;
    r.dbg = 0;
    parse_options(r, word);
    r.mul = 0;
    sfmt(r.fnconf, sizeof r.fnconf, "%s", "quillbrix-config.txt");
    if (argc < 3) die_msg("missing parameters, please start like: ./quillbrix /dev/ttyUSB0 /tmp/ ");

    // Arguments that do not fit are refused rather than cut: a cut path
    // would name another device or directory.
    if (strlen(argv[1]) > 253) die_msg("device path too long (at most 253 characters)");
    sfmt(r.devpath, sizeof r.devpath, "%s", argv[1]);
    size_t n = strlen(argv[2]);
    if (n + (n == 0 || argv[2][n - 1] != '/') > static_cast<size_t>(kOutdirMax)) {
        tr("output directory too long (at most %d characters with its final /)\n", kOutdirMax);
        quit(-1);
    }
    sfmt(r.outdir, sizeof r.outdir, "%s", argv[2]);
    if (n == 0 || r.outdir[n - 1] != '/') strcat(r.outdir, "/");
    set_error_log(r.outdir);
}

void startup(Run& r, int argc, char** argv) {
    read_arguments(r, argc, argv);
    const char* word = argc > 3 ? argv[3] : nullptr;
    r.fd = open_serial(r.devpath, r.baud);
    tr("start quillbrix v1.06, baud=%u \r\n", r.baud);
    parse_instance(r, word);
    tr("fnconf=%s, mul=%i\n", r.fnconf, r.mul);
    if (instance_check_runs(word)) instance_check(r);

    r.resreq = 0;
    r.state = kRestart;
    r.rxz = 0;
    eep_event(r, kEepRestart);
    opening_exchange(r);
    load_config(r);
    tr("\n%s:\n", r.fn);
    tr_text(r.conf);
    tr("EOF\n\n");
}
