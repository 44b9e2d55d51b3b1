// Executing the recorder's own program anew, in the same process: the same
// PID, the same name, the lock held throughout, a fresh heap. librrd keeps
// a few hundred bytes with every graph it draws and gives them back only
// with the process; a recorder that must not fork (a child would carry its
// name into the daemon's instance count) starts over in place instead.
#pragma once
#include <string>

namespace recorder {

// Graphs drawn after which the recorder executes itself anew: some 3 MB of
// librrd's losses (about 300 bytes a graph), every few days with 20
// devices. The environment variable QB_RRD_REEXEC_DRAWINGS sets another
// number (for tests).
constexpr unsigned long kReexecDrawings = 10000;
unsigned long reexec_drawings();

// Marks every open descriptor above standard error close-on-exec, but keep.
void cloexec_all_but(int keep);

// Executes the program this process runs with argv (through /proc/self/exe
// when its file has been replaced or removed since); every descriptor but
// the standard ones and the lock's is closed on the way. Returns only when
// the exec failed: false with err, and the lock the process's own again.
bool exec_anew(char* const* argv, int lock_fd, std::string& err);

// At the start of main: after an exec of /proc/self/exe the kernel names
// the process "exe"; this gives it its own name back. Nothing on a plain
// start.
void name_after_exec();

}  // namespace recorder
