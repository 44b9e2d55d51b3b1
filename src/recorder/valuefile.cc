#include "recorder/valuefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "recorder/files.h"

namespace recorder {

namespace {

FileStamp stamp_from(const struct stat& st) {
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = S_ISREG(st.st_mode) ? st.st_size : -1;
    s.mtime = st.st_mtim;
    return s;
}

}  // namespace

ParseResult parse_value(Kind kind, const char* data, size_t len, Reading& r) {
    ParseResult res;
    char why[devices::kWhySize];
    res.what = devices::parse_value(kind, data, len, r, why);
    if (res.what != Parse::Ok) res.why = why;
    return res;
}

bool stamp_of(const std::string& path, FileStamp& st, bool& regular) {
    return stamp_at(AT_FDCWD, path.c_str(), st, regular);
}

bool stamp_at(int dir, const char* name, FileStamp& st, bool& regular) {
    struct stat s;
    if (fstatat(dir, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return false;
    st = stamp_from(s);
    regular = S_ISREG(s.st_mode);
    return true;
}

FileRead read_value_file(const std::string& path, Kind kind) { return read_value_file_at(AT_FDCWD, path.c_str(), kind); }

FileRead read_value_file_at(int dir, const char* name, Kind kind) {
    FileRead fr;
    // Opened without blocking (a FIFO), never through a symbolic link nor
    // as a controlling terminal; only a regular file is read: anything else
    // is told by its type. (A device node in the output directory could
    // only have been made there by root.)
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        fr.what = e == ENOENT || e == ENOTDIR ? FileRead::Missing : FileRead::Special;
        fr.why = e == ELOOP ? "a symbolic link" : strerror(e);
        return fr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fr.stamp = stamp_from(st);
        fr.what = FileRead::Special;
        fr.why = type_name(st.st_mode);
        return fr;
    }
    fr.stamp = stamp_from(st);
    char buf[kMaxValueFile + 1];
    size_t got = 0;
    // Read to its end, or to the size fstat told: the common file in one
    // read. One that grew meanwhile is read on until a read gives nothing.
    const size_t told = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == told) break;
    }
    close(fd);
    fr.r.time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    ParseResult p = parse_value(kind, buf, got, fr.r);
    fr.why = p.why;
    fr.what = p.what == Parse::Ok ? FileRead::Taken : p.what == Parse::Incomplete ? FileRead::Incomplete : FileRead::Garbage;
    return fr;
}

}  // namespace recorder
