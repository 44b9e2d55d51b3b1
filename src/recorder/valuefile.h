// Reading one of the daemon's value files, strictly: its exact shape for the
// device's kind, its values in range, nothing else.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "recorder/device.h"

namespace recorder {

constexpr size_t kMaxValueFile = devices::kValueFileMax;  // bytes read of a value file, at most

using devices::Parse;

struct ParseResult {
    Parse what = Parse::Garbage;
    std::string why;  // for Garbage and Incomplete; never the file's content
};

// Parses the content of a value file of the given kind into r (its time is
// left alone), by the daemon's own definitions (devices/values.h).
ParseResult parse_value(Kind kind, const char* data, size_t len, Reading& r);

// Identifies one version of a file: a rewrite changes its size or mtime.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{0, 0};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

struct FileRead {
    enum What {
        Taken,       // r holds the reading, its time the file's mtime
        Incomplete,  // empty or half written
        Garbage,     // a regular file whose content is no reading
        Special,     // not a regular file (FIFO, symbolic link, directory, device)
        Missing,     // not there
    } what = Missing;
    std::string why;
    Reading r;
    FileStamp stamp;  // of the file read (Taken, Incomplete, Garbage)
};

// Looks at the file without opening it: its stamp, or false when it is
// missing. A file that is not regular gets a stamp too (size -1 and its
// type in the mode bits are not compared: only regular files are read).
bool stamp_of(const std::string& path, FileStamp& st, bool& regular);
// The same for `name` in the directory open at dir (AT_FDCWD: name is a path).
bool stamp_at(int dir, const char* name, FileStamp& st, bool& regular);

// One attempt: open with O_NOFOLLOW|O_NONBLOCK, fstat, read at most
// kMaxValueFile bytes, parse. Never blocks on a FIFO or a device.
FileRead read_value_file(const std::string& path, Kind kind);

// A value file kept open from one reading to the next. The daemon rewrites
// its files in place (it truncates and writes), so the one open file shows
// every version, read with an fstat and a pread. The holder lets it go
// whenever the name may stand for another file (one created or moved in
// under it, the name removed, another directory); a file removed is seen
// by its link count and opened anew by name.
class HeldFile {
  public:
    HeldFile() = default;
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // As read_value_file, for `name` in the directory open at dir
    // (AT_FDCWD: name is a path), through the file held when there is one.
    FileRead read(int dir, const char* name, Kind kind);
    void let_go();
    // Whether the file held is the one of this stamp.
    bool holds(const FileStamp& st) const;
    bool open() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace recorder
