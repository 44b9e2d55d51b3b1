#include "output/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/run.h"
#include "base/sys.h"

void time_stamp(char* out, size_t size) {
    time_t now = sys.now();
    struct tm tm;
    if (!localtime_r(&now, &tm)) memset(&tm, 0, sizeof tm);
    sfmt(out, size, "%02d.%02d.%d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900 - 2000,
         tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// What has been said about a file, so that a fault that lasts is said once
// and not at every write. A fixed table of path hashes: a fault on more
// files than it holds is said every time for the rest.
enum Note : uint8_t { kNoteOdd = 1, kNoteWrite = 2 };
constexpr int kNotes = 256;
struct FileNote {
    uint64_t key;
    uint8_t flags;
};
FileNote notes[kNotes];
int notes_used;  // entries in use: none, the common case, costs no search

uint64_t path_key(const char* path) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) h = (h ^ *p) * 1099511628211ull;
    return h | 1;  // never 0, which marks a free entry
}

// Sets the flag for path; true when it was not set (the fault is new).
bool note_set(const char* path, uint8_t flag) {
    uint64_t k = path_key(path);
    FileNote* free_entry = nullptr;
    for (FileNote& n : notes) {
        if (n.key == k) {
            bool fresh = !(n.flags & flag);
            n.flags |= flag;
            return fresh;
        }
        if (!n.key && !free_entry) free_entry = &n;
    }
    if (free_entry) {
        *free_entry = FileNote{k, flag};
        ++notes_used;
    }
    return true;
}

// Clears the flag; true when it was set (the fault is over).
bool note_clear(const char* path, uint8_t flag) {
    if (notes_used == 0) return false;
    uint64_t k = path_key(path);
    for (FileNote& n : notes) {
        if (n.key != k) continue;
        bool was = n.flags & flag;
        n.flags &= static_cast<uint8_t>(~flag);
        if (!n.flags) {
            n.key = 0;
            --notes_used;
        }
        return was;
    }
    return false;
}

char errlog[kBufSize];  // outdir + "err.txt", once the output directory is known

const char* kind_of(mode_t m) {
    if (S_ISLNK(m)) return "symlink";
    if (S_ISFIFO(m)) return "FIFO";
    if (S_ISDIR(m)) return "directory";
    if (S_ISSOCK(m)) return "socket";
    if (S_ISCHR(m) || S_ISBLK(m)) return "device";
    return "not a plain file";
}

// Errors of an open that say what stands at the path rather than that the
// directory is unusable: a symlink (O_NOFOLLOW), a directory, a FIFO or
// socket without a reader, a device without a driver.
bool odd_file_error(int e) { return e == ELOOP || e == EISDIR || e == ENXIO || e == ENODEV || e == EOPNOTSUPP; }

// The path is left alone: traced every time, noted in err.txt once until
// a regular file stands there again.
void not_regular(const char* path, const char* kind) {
    tr("%s: not a regular file (%s), left alone\n", path, kind);
    static bool inside = false;  // err.txt itself may be the odd one
    if (inside || !errlog[0] || strcmp(path, errlog) == 0 || !note_set(path, kNoteOdd)) return;
    inside = true;
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    char entry[kBufSize + 64];
    sfmt(entry, sizeof entry, "%s;err not a regular file;%s", name, kind);
    err(errlog, entry);
    inside = false;
}

}  // namespace

void set_error_log(const char* outdir) { sfmt(errlog, sizeof errlog, "%serr.txt", outdir); }

int open_output(const char* path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (odd_file_error(e)) {
            not_regular(path, lstat(path, &st) == 0 ? kind_of(st.st_mode) : "not a plain file");
            return kNotRegular;
        }
        errno = e;
        return kOpenFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        mode_t m = st.st_mode;
        close(fd);
        not_regular(path, kind_of(m));
        return kNotRegular;
    }
    note_clear(path, kNoteOdd);
    return fd;
}

bool write_and_close(const char* path, int fd, const char* data, size_t len) {
    size_t done = 0;
    int e = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            e = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems tell of a full disk only at the close.
    if (close(fd) != 0 && done == len && errno != EINTR) e = errno;
    bool whole = done == len && e == 0;
    if (whole) {
        if (note_clear(path, kNoteWrite)) err_line(path, "written again");
        return true;
    }
    // Said once until a write to the file succeeds again: a full disk
    // lasts, and the files stay where they are, rewritten in place.
    if (note_set(path, kNoteWrite)) {
        char why[128];
        if (done < len && done > 0)
            sfmt(why, sizeof why, "short write, %lu of %lu bytes: %s", static_cast<unsigned long>(done),
                 static_cast<unsigned long>(len), strerror(e ? e : ENOSPC));
        else
            sfmt(why, sizeof why, "write failed: %s", strerror(e ? e : ENOSPC));
        err_line(path, why);
    }
    return false;
}

void write_file(const char* path, const char* data, size_t len, bool append) {
    int fd = open_output(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd == kNotRegular) return;  // said; the other files go on
    if (fd < 0) die_perror(path);   // the directory itself: every file would fail
    write_and_close(path, fd, data, len);
}

void write_fmt(const char* path, bool append, char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsfmt(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    write_file(path, buf, len, append);
}

void err(const char* path, const char* msg) {
    char stamp[kStampSize];
    time_stamp(stamp, sizeof stamp);
    char line[kStampSize + kErrEntrySize + 4];
    write_fmt(path, true, line, sizeof line, "%s;%s;\n", stamp, msg);
}

void debug(const char* path, const char* value) {
    char stamp[kStampSize];
    time_stamp(stamp, sizeof stamp);
    char line[kStampSize + 2 * kBufSize + 4];
    write_fmt("debug.txt", true, line, sizeof line, "%s;%s;%s;\n", stamp, path, value);
}

