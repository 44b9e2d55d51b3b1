// The single instance: an exclusive flock on the lock file, held for the
// life of the process.
#pragma once
#include <string>

// Takes the lock. Returns the descriptor (kept open), or -1 with a message
// in err: another instance holds it, or the file cannot be opened.
int take_lock(const std::string& path, std::string& err);
