/*
 * Opens files for reading only when they are regular, and replaces files so that a reader finds
 * the old content or the whole new one. open_regular judges the type on the descriptor it has
 * opened, and look_at uses it to test that a file can be read. replace_file fills a temporary file
 * beside the target and renames it over the target; write_file_atomic does the same without
 * syncing to disk. write_probe tries out whether a directory takes a given amount of data.
 * Failures come back as text for a message.
 */
#include "recorder/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace recorder {

const char* type_name(unsigned m) {
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISLNK(m)) return "a symbolic link";
    if (S_ISDIR(m)) return "a directory";
    if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

bool make_dirs(const std::string& dir, std::string& err) {
    // Makes each prefix that ends at a slash or at the end: "/a/b" gives "/a", then "/a/b".
    // Starting at 1 skips the empty prefix before a leading slash.
    for (size_t p = 1; p <= dir.size(); ++p) {
        if (p < dir.size() && dir[p] != '/') continue;
        std::string part = dir.substr(0, p);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            err = part + ": " + strerror(errno);
            return false;
        }
    }
    // mkdir reports EEXIST for a plain file of that name too, so the type of the finished path
    // decides.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = dir + ": not a directory";
        return false;
    }
    return true;
}

Found look_at(const std::string& path, std::string& what) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int e = errno;
        // stat follows the link and lstat does not, so a link whose target is gone fails the first
        // and passes the second.
        if (e == ENOENT && lstat(path.c_str(), &st) == 0) {
            what = "a dangling symbolic link";
            return Found::Other;
        }
        what = strerror(e);
        return e == ENOENT ? Found::Missing : Found::Other;
    }
    if (!S_ISREG(st.st_mode)) {
        what = type_name(st.st_mode);
        return Found::Other;
    }
    int fd = -1;
    std::string err;
    if (!open_regular(path, false, fd, err)) {
        // open_regular starts its message with the path and ": "; these size + 2 characters are
        // cut off to leave the reason.
        what = err.substr(path.size() + 2);
        // Relies on the errno that open_regular sets when it fails. ENOENT here means that the
        // file went away after the stat above.
        return errno == ENOENT ? Found::Missing : Found::Other;
    }
    close(fd);
    return Found::Regular;
}

bool open_regular(const std::string& path, bool nofollow, int& fd, std::string& err) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int f = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    if (f < 0) {
        const int e = errno;
        err = path + ": " + (e == ELOOP && nofollow ? "a symbolic link, not a regular file: left alone" : strerror(e));
        errno = e;
        return false;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the answer holds even if the path is
    // swapped meanwhile.
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno;
        close(f);
        err = path + ": " + type_name(st.st_mode) + ", not a regular file: left alone";
        // A successful fstat leaves errno as it was; an old ENOENT passed on would make look_at
        // call an existing file missing.
        errno = e == ENOENT ? EINVAL : e;
        return false;
    }
    // The reads that follow may wait as reads of a regular file do.
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
    // Set on success only; from here the caller owns the descriptor and must close it.
    fd = f;
    return true;
}

namespace {

// "x" gives ".", "/x" gives "/" and "/a/x" gives "/a".
std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Stays in the target's directory, because rename cannot cross file systems: "/a/b.txt" gives
// "/a/.b.txt.tmp".
std::string temporary_name(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t at = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, at) + "." + path.substr(at) + ".tmp";
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, bool durable, std::string& err) {
    const std::string tmp = temporary_name(path);
    // A leftover of an earlier run, or something planted: never written
    // through. A directory there cannot be unlinked, and the open fails.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        struct stat st;
        err = tmp + ": " + (lstat(tmp.c_str(), &st) == 0 ? std::string(type_name(st.st_mode)) + " stands there"
                                                         : std::string(strerror(e)));
        return false;
    }
    // O_EXCL fails if anything has appeared under the name since the unlink, so the text goes only
    // into a file made here.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        struct stat st;
        err = tmp + ": " +
              (e == EEXIST && lstat(tmp.c_str(), &st) == 0 ? std::string(type_name(st.st_mode)) + " stands there"
                                                            : strerror(e));
        return false;
    }
    // Does not close fd, so callers do that first; they also build the reason beforehand, as
    // unlink may change errno.
    auto give_up = [&](const std::string& why) {
        err = tmp + ": " + why;
        unlink(tmp.c_str());
        return false;
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            int e = n < 0 ? errno : ENOSPC;
            close(fd);
            // The reason alone, without the sizes: a failure that repeats
            // reads the same each time, and is told once.
            return give_up(std::string(done > 0 ? "cut short: " : "write failed: ") + strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    // What the file holds, not what the writes said: a size limit or a
    // full disk may cut it without an error.
    struct stat st;
    const bool seen = fstat(fd, &st) == 0;
    const int e = errno;
    if (!seen || st.st_size != static_cast<off_t>(text.size())) {
        close(fd);
        return give_up(seen ? std::string("cut short by the file system") : std::string("fstat: ") + strerror(e));
    }
    // Must come before the rename, or a power cut could leave the new name on a file whose data
    // never reached the disk.
    if (durable && fsync(fd) != 0) {
        int e = errno;
        close(fd);
        return give_up(std::string("fsync: ") + strerror(e));
    }
    // Some file systems tell of a full disk only at the close.
    if (close(fd) != 0 && errno != EINTR) return give_up(std::string("close: ") + strerror(errno));
    // Until this succeeds the target is untouched, so each failure above leaves the old content in
    // place.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (durable) {
        // The rename itself on the disk: without it a power cut may bring
        // back the old file.
        int d = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The new file already stands, so a failure to open or sync the directory does not change
        // the result.
        if (d >= 0) {
            fsync(d);
            close(d);
        }
    }
    return true;
}

bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& text, std::string& err) {
    return replace_file(dir + "/" + name, text, false, err);
}

std::string absolute_path(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[4096];
    // Without a working directory to prepend, the path is returned still relative.
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

// Returns "" when all the bytes were written, synced and closed, else the first reason met. The
// process ID in the name keeps probes of different processes apart.
std::string write_probe(const std::string& dir, size_t bytes) {
    const std::string tmp = dir + "/.write-probe-" + std::to_string(getpid()) + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return strerror(errno);
    std::vector<char> zeros(65536, 0);
    std::string why;
    size_t done = 0;
    while (done < bytes && why.empty()) {
        // With full writes, 150000 bytes go out as 65536, 65536 and 18928.
        size_t chunk = bytes - done < zeros.size() ? bytes - done : zeros.size();
        ssize_t n = write(fd, zeros.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) why = strerror(n < 0 ? errno : ENOSPC);
        else done += static_cast<size_t>(n);
    }
    if (why.empty() && fsync(fd) != 0) why = strerror(errno);
    if (close(fd) != 0 && why.empty()) why = strerror(errno);
    unlink(tmp.c_str());
    return why;
}

}  // namespace recorder
