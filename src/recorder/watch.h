// inotify on the daemon's output directory: files created or moved in,
// and the files the caller follows closed after writing (the value files:
// the daemon's other files, rewritten as often, wake nobody). The
// directory may go away (the daemon's service removes it when it stops)
// and come back; the watch follows it. A second inotify descriptor tells
// at once of the files the caller is in a hurry for (hurry): the first
// descriptor may be read once a tick, this one is read as it comes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace recorder {

class DirWatch {
  public:
    explicit DirWatch(const std::string& dir);
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    int fd() const { return fd_; }       // to poll; -1 when inotify is not available
    bool armed() const { return wd_ >= 0; }
    // The watched directory, open (O_PATH) while it is watched, to open its
    // files by name; -1 otherwise.
    int dir_fd() const { return dir_fd_; }

    // Sets the watch up when the directory is there and not watched, or was
    // replaced by another one; drops it when the directory is gone. Returns
    // true when the watch was set up now (the caller then looks at every
    // file, since writes may have gone unseen).
    bool check();

    // Tells of every write of the file `name` in the directory from now on
    // (until it is removed or replaced: follow it again when it is created
    // or moved in anew).
    void follow(const std::string& name);

    // What befell a file of the directory.
    enum class Change {
        Written,   // a followed file closed after writing
        Appeared,  // a file created or moved in under the name
        Vanished,  // the name removed or moved away
    };
    // Reads what inotify has: on_file(name, change) for every event.
    // Returns true when the caller should look at every file (the directory
    // came back, or events were lost); `any` tells whether there was an
    // event at all.
    bool drain(const std::function<void(const std::string&, Change)>& on_file, bool* any = nullptr);

    // The descriptor for the hurried files, to poll as it comes; -1 when
    // inotify is not available.
    int urgent_fd() const { return urgent_fd_; }
    // The next write of `name` is told on urgent_fd too, once. False when
    // the file cannot be watched (not there, say).
    bool hurry(const std::string& name);
    // Reads what urgent_fd has: on_file(name, written) for every hurried
    // file, with written false when its watch ended without a write (the
    // file went away).
    void drain_urgent(const std::function<void(const std::string&, bool)>& on_file);

  private:
    void drop();
    void pin();
    void unpin();
    std::string dir_, parent_, base_;
    int fd_ = -1;
    int wd_ = -1;         // the directory itself
    int parent_wd_ = -1;  // its parent, while the directory is gone
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int dir_fd_ = -1;
    std::map<int, std::string> files_;  // the followed files' watches
    int urgent_fd_ = -1;
    std::map<int, std::string> urgent_;  // the hurried files' watches (each ends after one write)
};

}  // namespace recorder
