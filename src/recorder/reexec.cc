#include "recorder/reexec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "recorder/lock.h"

namespace recorder {

unsigned long reexec_drawings() {
    const char* v = getenv("QB_RRD_REEXEC_DRAWINGS");
    if (!v || !*v) return kReexecDrawings;
    char* end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    return errno == 0 && *end == 0 && n > 0 && v[0] != '-' ? n : kReexecDrawings;
}

void cloexec_all_but(int keep) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) {
        // No /proc: every number up to the limit.
        long max = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (max > 0 && max < 1 << 20 ? max : 1024); ++fd)
            if (fd != keep) fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd <= 2 || fd == keep || fd == own) continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(d);
}

namespace {

// The program's path while it still names the file this process runs: the
// kernel names the process after the file executed, so it is quillbrix-rrd
// from the first instruction on. Otherwise (the file was replaced or removed
// since) /proc/self/exe, which is still the very file.
std::string own_program() {
    const char* self = "/proc/self/exe";
    char buf[PATH_MAX];
    ssize_t n = readlink(self, buf, sizeof buf - 1);
    if (n <= 0) return self;
    std::string path(buf, static_cast<size_t>(n));
    struct stat running, named;
    if (path[0] != '/' || stat(self, &running) != 0 || stat(path.c_str(), &named) != 0 ||
        running.st_dev != named.st_dev || running.st_ino != named.st_ino)
        return self;
    return path;
}

}  // namespace

bool exec_anew(char* const* argv, int lock_fd, std::string& err) {
    const std::string program = own_program();
    if (!lock_hand_on(lock_fd, err)) return false;
    cloexec_all_but(lock_fd);
    fflush(nullptr);
    execv(program.c_str(), argv);
    err = program + ": " + strerror(errno);
    lock_keep(lock_fd);
    return false;
}

void name_after_exec() {
    if (getenv(kLockFdVar)) prctl(PR_SET_NAME, "quillbrix-rrd", 0, 0, 0);
}

}  // namespace recorder
