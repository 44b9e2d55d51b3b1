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
    // Size -1 marks anything that is not a regular file.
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

namespace {

// Opened without blocking (a FIFO), never through a symbolic link nor as a
// controlling terminal. (A device node in the output directory could only
// have been made there by root.) -1 with fr telling why.
int open_value_file(int dir, const char* name, FileRead& fr) {
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        fr.what = e == ENOENT || e == ENOTDIR ? FileRead::Missing : FileRead::Special;
        fr.why = e == ELOOP ? "a symbolic link" : strerror(e);
    }
    return fd;
}

// Only a regular file is read: anything else is told by its type.
bool regular_or_told(const struct stat& st, FileRead& fr) {
    fr.stamp = stamp_from(st);
    if (S_ISREG(st.st_mode)) return true;
    fr.what = FileRead::Special;
    fr.why = type_name(st.st_mode);
    return false;
}

// The whole file from its start, as it is now.
void read_whole(int fd, const struct stat& st, Kind kind, FileRead& fr) {
    char buf[kMaxValueFile + 1];
    size_t got = 0;
    // Read to its end, or to the size fstat told: the common file in one
    // read. One that grew meanwhile is read on until a read gives nothing.
    const size_t told = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    while (got < sizeof buf) {
        ssize_t n = pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == told) break;
    }
    fr.r.time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    ParseResult p = parse_value(kind, buf, got, fr.r);
    fr.why = p.why;
    fr.what = p.what == Parse::Ok ? FileRead::Taken : p.what == Parse::Incomplete ? FileRead::Incomplete : FileRead::Garbage;
}

}  // namespace

HeldFile::~HeldFile() { let_go(); }

void HeldFile::let_go() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool HeldFile::holds(const FileStamp& st) const { return fd_ >= 0 && st.dev == dev_ && st.ino == ino_; }

FileRead HeldFile::read(int dir, const char* name, Kind kind) {
    FileRead fr;
    struct stat st {};
    // Removed since: the name may stand for another file by now.
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || st.st_nlink == 0)) let_go();
    if (fd_ < 0) {
        int fd = open_value_file(dir, name, fr);
        if (fd < 0) return fr;
        if (fstat(fd, &st) != 0) st.st_mode = 0;
        if (!regular_or_told(st, fr)) {
            close(fd);
            return fr;
        }
        fd_ = fd;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    fr.stamp = stamp_from(st);
    read_whole(fd_, st, kind, fr);
    return fr;
}

// One attempt through a file held for it alone, let go at once.
FileRead read_value_file(const std::string& path, Kind kind) {
    HeldFile once;
    return once.read(AT_FDCWD, path.c_str(), kind);
}

}  // namespace recorder
