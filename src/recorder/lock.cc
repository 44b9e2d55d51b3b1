#include "recorder/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int take_lock(const std::string& path, std::string& err) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = "lock file " + path + ": " + strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        err = e == EWOULDBLOCK ? "another quillbrix-rrd runs already (it holds " + path + ")"
                               : "lock file " + path + ": " + strerror(e);
        return -1;
    }
    // The holder's PID, for whoever looks.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0 && write(fd, pid.data(), pid.size()) < 0) {
    }
    return fd;
}
