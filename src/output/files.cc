#include "output/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/sys.h"
#include "output/paths.h"

namespace {

constexpr int kStampSize = 32;  // "dd.mm.yy hh:mm:ss" with room to spare
// A 16-character name, a marker such as ";err cnc ser;" and a whole data
// field.
constexpr int kErrEntrySize = 16 + 13 + 255 + 1;

// Composes into a fixed buffer and writes it in one piece.
template <size_t N>
void write_text(const char* path, bool append, char (&buf)[N], const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

template <size_t N>
void write_text(const char* path, bool append, char (&buf)[N], const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsfmt(buf, N, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n) < N ? static_cast<size_t>(n) : N - 1;
    write_file(path, buf, len, append);
}

}  // namespace

void time_stamp(char* out, size_t size) {
    time_t now = sys.now();
    struct tm tm;
    if (!localtime_r(&now, &tm)) memset(&tm, 0, sizeof tm);
    sfmt(out, size, "%02d.%02d.%d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900 - 2000,
         tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void write_file(const char* path, const char* data, size_t len, bool append) {
    int fd = open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) die_perror(path);
    // Readers of these files cope with what they find; a short write is not
    // worth stopping the daemon for.
    ssize_t n = write(fd, data, len);
    (void)n;
    close(fd);
}

void err(const char* path, const char* msg) {
    char stamp[kStampSize];
    time_stamp(stamp, sizeof stamp);
    char line[kStampSize + kErrEntrySize + 4];
    write_text(path, true, line, "%s;%s;\n", stamp, msg);
}

void debug(const char* path, const char* value) {
    char stamp[kStampSize];
    time_stamp(stamp, sizeof stamp);
    char line[kStampSize + 2 * kBufSize + 4];
    write_text("debug.txt", true, line, "%s;%s;%s;\n", stamp, path, value);
}

namespace {

// One error log entry: the device's name, the marker, the data field.
void log_entry(Run& r, const char* name, const char* marker, const char* field) {
    char entry[kErrEntrySize];
    sfmt(entry, sizeof entry, "%s;%s;%s", name, marker, field);
    compose_path(r, "", "err.txt");
    err(r.fn, entry);
}

}  // namespace

void log_mismatch(Run& r, const char* name, const char* field) { log_entry(r, name, "err cnc ser", field); }

void log_bad_scratchpad(Run& r, const char* name, const char* field) { log_entry(r, name, "err crc bus", field); }

void write_reply(Run& r, const char* name, const char* field) {
    char line[kStampSize + kEepCmdLen + kBufSize + 8];
    compose_path(r, name, "");
    tr("eep=%i, idi=%i, fn=%s\n", r.eep, r.idi, r.fn);

    if (r.eep == r.idi) {
        compose_path(r, name, "e.txt");
        r.eep = kEepLogged;
        char stamp[kStampSize];
        time_stamp(stamp, sizeof stamp);
        write_text(r.fn, true, line, "%s; %s ;%s\n", stamp, r.eepcmd, field);
        if (r.dbg) tr("fne=%s=%s; %s; %s\n", r.fn, stamp, r.eepcmd, field);
    } else if (r.eep == kEepNone) {
        compose_path(r, name, ".txt");
        write_text(r.fn, false, line, "%s\n", field);
        if (r.dbg) tr("fn3=%s=%s\n", r.fn, field);
    }
    if (r.dbg) tr("fn4=%s=%s\n", r.fn, field);
}

void write_value(Run& r, const char* name) {
    char line[kBufSize + 2];
    compose_path(r, name, "v.txt");
    write_text(r.fn, false, line, "%s\n", r.rxas);
    if (r.dbg) {
        debug(r.fn, r.rxas);
        tr("%s %s\n", r.fn, r.rxas);
        tr("%s\n", r.rxas);
    }
}

void write_energy(const char* path, uint32_t wh) {
    char text[16];
    int n = sfmt(text, sizeof text, "%lu\n", static_cast<unsigned long>(wh));
    write_file(path, text, static_cast<size_t>(n), false);
}
