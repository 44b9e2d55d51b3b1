// The single instance: an exclusive flock on the lock file, held for the
// life of the process, across an execution of its own program anew too.
#pragma once
#include <string>

namespace recorder {

// Where the lock is taken: lock_file, its directory made when missing. When
// that cannot be made and fall_back is set (lock_file is the default, under
// /run/quillbrix-rrd, which only the service or root can make), the lock is
// rrd_dir/quillbrix-rrd.lock instead, beside the files it guards: false
// then, with why for the operator. path is where to take it.
bool lock_place(const std::string& lock_file, bool fall_back, const std::string& rrd_dir, std::string& path,
                std::string& why);

// Takes the lock: its descriptor in lock_fd (kept open, close-on-exec), or
// false with err: another instance holds it, or the file cannot be opened. A descriptor handed on by the image before (lock_hand_on) that
// is open on this very lock file is taken over instead of a new one: the
// lock was never let go.
bool take_lock(const std::string& path, int& lock_fd, std::string& err);

// Right before the process executes its program anew: the lock's
// descriptor stays open across the exec and the environment names it for
// the new image's take_lock. False with err when it cannot be.
bool lock_hand_on(int fd, std::string& err);
// After an exec that failed: the lock is the process's own again.
void lock_keep(int fd);

// The environment variable that names the handed-on descriptor.
constexpr const char* kLockFdVar = "QB_RRD_LOCK_FD";

}  // namespace recorder
