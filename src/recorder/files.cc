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
    for (size_t p = 1; p <= dir.size(); ++p) {
        if (p < dir.size() && dir[p] != '/') continue;
        std::string part = dir.substr(0, p);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            err = part + ": " + strerror(errno);
            return false;
        }
    }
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
        what = err.substr(path.size() + 2);
        return errno == ENOENT ? Found::Missing : Found::Other;
    }
    close(fd);
    return Found::Regular;
}

bool open_regular(const std::string& path, bool nofollow, int& fd, std::string& err) {
    int f = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    if (f < 0) {
        const int e = errno;
        err = path + ": " + (e == ELOOP && nofollow ? "a symbolic link, not a regular file: left alone" : strerror(e));
        errno = e;
        return false;
    }
    struct stat st;
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno;
        close(f);
        err = path + ": " + type_name(st.st_mode) + ", not a regular file: left alone";
        errno = e == ENOENT ? EINVAL : e;
        return false;
    }
    // The reads that follow may wait as reads of a regular file do.
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
    fd = f;
    return true;
}

bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& text, std::string& err) {
    const std::string path = dir + "/" + name, tmp = dir + "/." + name + ".tmp";
    // Whatever another program left at the temporary name goes: a FIFO
    // there would block the open, a link would be followed.
    // (What cannot be removed, a directory say, makes the open below fail.)
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        struct stat st;
        err = tmp + ": " +
              (e == EEXIST && lstat(tmp.c_str(), &st) == 0 ? std::string(type_name(st.st_mode)) + " stands there"
                                                            : strerror(e));
        return false;
    }
    auto fail = [&](const std::string& why) {
        err = tmp + ": " + why;
        close(fd);
        unlink(tmp.c_str());
        return false;
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(strerror(errno));
        if (n == 0) return fail(strerror(ENOSPC));
        done += static_cast<size_t>(n);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(strerror(errno));
    if (st.st_size != static_cast<off_t>(text.size()))
        return fail("holds " + std::to_string(static_cast<long long>(st.st_size)) + " of " +
                    std::to_string(text.size()) + " bytes");
    if (close(fd) != 0) {
        err = tmp + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string absolute_path(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

std::string write_probe(const std::string& dir, size_t bytes) {
    const std::string tmp = dir + "/.write-probe-" + std::to_string(getpid()) + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return strerror(errno);
    std::vector<char> zeros(65536, 0);
    std::string why;
    size_t done = 0;
    while (done < bytes && why.empty()) {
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
