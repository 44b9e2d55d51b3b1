// The single instance: an exclusive flock on the lock file, held for the
// life of the process, across an execution of its own program anew too.
#pragma once
#include <string>

namespace recorder {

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
