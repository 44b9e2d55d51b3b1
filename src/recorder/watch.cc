#include "recorder/watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace recorder {

namespace {

// Every event the descriptor has now (it is non-blocking).
template <class F>
void each_event(int fd, F f) {
    alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            f(ev);
        }
        // Room was left for the largest event: the queue was empty. What
        // came since makes the descriptor readable again.
        if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buf) break;
    }
}

}  // namespace

DirWatch::DirWatch(const std::string& dir) : dir_(dir) {
    size_t slash = dir_.find_last_of('/');
    parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : dir_.substr(0, slash);
    base_ = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) urgent_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

DirWatch::~DirWatch() {
    if (dir_fd_ >= 0) close(dir_fd_);
    if (fd_ >= 0) close(fd_);
    if (urgent_fd_ >= 0) close(urgent_fd_);
}

bool DirWatch::hurry(const std::string& name) {
    if (urgent_fd_ < 0 || wd_ < 0) return false;
    int w = inotify_add_watch(urgent_fd_, (dir_ + "/" + name).c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW | IN_ONESHOT);
    if (w < 0) return false;
    urgent_[w] = name;
    return true;
}

void DirWatch::drain_urgent(const std::function<void(const std::string&, bool)>& on_file) {
    if (urgent_fd_ < 0) return;
    each_event(urgent_fd_, [&](const struct inotify_event* ev) {
        auto it = urgent_.find(ev->wd);
        if (it == urgent_.end()) return;
        // A one-shot watch: the write, then its end (IN_IGNORED).
        if (ev->mask & IN_CLOSE_WRITE) {
            on_file(it->second, true);
        } else if (ev->mask & IN_IGNORED) {
            const std::string name = it->second;
            urgent_.erase(it);
            on_file(name, false);
        }
    });
}

// The directory open while it is watched, its files opened by name in it.
// An open descriptor keeps a removed directory from being told gone
// (IN_DELETE_SELF comes at its last close): it is let go whenever a file
// in it goes away, as when the whole directory is removed, and opened
// again by the next check() that finds the directory still there.
void DirWatch::pin() {
    dir_fd_ = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat ds;
    // Another directory put under the name meanwhile is not taken for it.
    if (dir_fd_ >= 0 && (fstat(dir_fd_, &ds) != 0 || ds.st_dev != dev_ || ds.st_ino != ino_)) unpin();
}

void DirWatch::unpin() {
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = -1;
}

void DirWatch::drop() {
    if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
    wd_ = -1;
    unpin();
    for (const auto& f : files_) inotify_rm_watch(fd_, f.first);
    files_.clear();
}

void DirWatch::follow(const std::string& name) {
    if (fd_ < 0 || wd_ < 0) return;
    // The same file followed again keeps its watch.
    int w = inotify_add_watch(fd_, (dir_ + "/" + name).c_str(), IN_CLOSE_WRITE | IN_DONT_FOLLOW);
    if (w >= 0) files_[w] = name;
}

bool DirWatch::check() {
    if (fd_ < 0) return false;
    struct stat st;
    bool there = stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!there) {
        drop();
        // The parent tells when the directory comes back.
        if (parent_wd_ < 0) parent_wd_ = inotify_add_watch(fd_, parent_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        return false;
    }
    if (wd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        if (dir_fd_ < 0) pin();
        return false;
    }
    drop();
    // The directory itself tells of files coming and going; a write is
    // told by the file's own watch (follow). Not IN_MODIFY: it fires at the
    // truncating open, when the file is empty.
    wd_ = inotify_add_watch(fd_, dir_.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR);
    if (wd_ < 0) return false;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    pin();
    if (parent_wd_ >= 0) inotify_rm_watch(fd_, parent_wd_);
    parent_wd_ = -1;
    return true;
}

bool DirWatch::drain(const std::function<void(const std::string&, Change)>& on_file, bool* any) {
    if (any) *any = false;
    if (fd_ < 0) return false;
    bool all = false;
    each_event(fd_, [&](const struct inotify_event* ev) {
        if (any) *any = true;
        std::string name = ev->len ? ev->name : "";
        if (ev->mask & IN_Q_OVERFLOW) {
            all = true;
        } else if (ev->wd == wd_ && wd_ >= 0) {
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // Gone or moved away: check() sets it up again when a
                // directory stands under the name.
                if (!(ev->mask & IN_IGNORED)) inotify_rm_watch(fd_, wd_);
                wd_ = -1;
                if (check()) all = true;
            } else if (!(ev->mask & IN_ISDIR) && !name.empty()) {
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) on_file(name, Change::Appeared);
                else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) on_file(name, Change::Vanished);
            }
        } else if (files_.count(ev->wd)) {
            if (ev->mask & IN_IGNORED) {
                files_.erase(ev->wd);
                unpin();  // the directory may be going too
            }
            else if (ev->mask & IN_CLOSE_WRITE) on_file(files_[ev->wd], Change::Written);
        } else if (ev->wd == parent_wd_ && parent_wd_ >= 0 && name == base_) {
            if (check()) all = true;
        }
    });
    return all;
}

}  // namespace recorder
