#include "recorder/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace recorder {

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

namespace {

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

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
        err = tmp + ": " + strerror(errno);
        return false;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = tmp + ": " + strerror(errno);
        return false;
    }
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
            int e = n < 0 ? errno : ENOSPC;
            close(fd);
            if (done > 0)
                return give_up("short write, " + std::to_string(done) + " of " + std::to_string(text.size()) +
                               " bytes: " + strerror(e));
            return give_up(std::string("write failed: ") + strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    if (durable && fsync(fd) != 0) {
        int e = errno;
        close(fd);
        return give_up(std::string("fsync: ") + strerror(e));
    }
    // Some file systems tell of a full disk only at the close.
    if (close(fd) != 0 && errno != EINTR) return give_up(std::string("close: ") + strerror(errno));
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (durable) {
        // The rename itself on the disk: without it a power cut may bring
        // back the old file.
        int d = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

}  // namespace recorder
