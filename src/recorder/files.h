// Directories and files the recorder makes itself (the RRD files and
// graphs are librrd's).
#pragma once
#include <string>

namespace recorder {

// Makes dir and the directories above it (mode 0755) where missing, as a
// service's StateDirectory would. False with err when one cannot be made or
// dir is no directory.
bool make_dirs(const std::string& dir, std::string& err);

// Writes text to dir/name through the temporary file dir/.name.tmp renamed
// into place, so a reader sees the old file or the new one, never half.
// False with err (naming the file) when it failed; the old file then stays.
bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& text, std::string& err);

}  // namespace recorder
