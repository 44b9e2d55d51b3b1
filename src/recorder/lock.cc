#include "recorder/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "recorder/files.h"

namespace recorder {

namespace {

// The descriptor the image before handed on, when the environment names
// one; the variable goes, whatever it held.
int handed_on() {
    const char* v = getenv(kLockFdVar);
    if (!v) return -1;
    char* end = nullptr;
    errno = 0;
    long fd = strtol(v, &end, 10);
    bool ok = errno == 0 && end != v && *end == 0 && fd > 2 && fd < 1 << 20;
    unsetenv(kLockFdVar);
    return ok ? static_cast<int>(fd) : -1;
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool lock_place(const std::string& lock_file, bool fall_back, const std::string& rrd_dir, std::string& path,
                std::string& why) {
    path = lock_file;
    const size_t slash = lock_file.rfind('/');
    std::string err;
    if (slash == std::string::npos || slash == 0 || make_dirs(lock_file.substr(0, slash), err) || !fall_back)
        return true;  // a lock_file of one's own: its error, if any, comes with the lock
    path = rrd_dir + "/quillbrix-rrd.lock";
    why = "lock_file: " + err + "; the lock is " + path + " instead";
    return false;
}

bool take_lock(const std::string& path, int& lock_fd, std::string& err) {
    const int kept = handed_on();
    // Never blocks on a FIFO, never follows a link; only a regular file
    // holds the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0) {
        const int e = errno;
        err = "lock file " + path + ": " +
              ((e == ELOOP || e == EISDIR) && lstat(path.c_str(), &st) == 0
                   ? std::string(type_name(st.st_mode)) + ", not a regular file: left alone"
                   : strerror(e));
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = "lock file " + path + ": " + type_name(st.st_mode) + ", not a regular file: left alone";
        return false;
    }
    if (kept >= 0 && kept != fd) {  // the same number: it was not open
        if (same_file(kept, fd)) {
            // The open file description that holds the lock: flock on it
            // again succeeds, on the new one it would fail.
            close(fd);
            fd = kept;
        }
        // Not the lock file (the configuration names another one now): not
        // ours to close, but not handed on any further either.
        fcntl(kept, F_SETFD, FD_CLOEXEC);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        err = e == EWOULDBLOCK ? "another quillbrix-rrd runs already (it holds " + path + ")"
                               : "lock file " + path + ": " + strerror(e);
        return false;
    }
    // The holder's PID, for whoever looks.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    }
    lock_fd = fd;
    return true;
}

bool lock_hand_on(int fd, std::string& err) {
    if (fcntl(fd, F_SETFD, 0) != 0) {
        err = std::string("lock descriptor: ") + strerror(errno);
        return false;
    }
    if (setenv(kLockFdVar, std::to_string(fd).c_str(), 1) != 0) {
        err = std::string("environment: ") + strerror(errno);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return false;
    }
    return true;
}

void lock_keep(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    unsetenv(kLockFdVar);
}

}  // namespace recorder
