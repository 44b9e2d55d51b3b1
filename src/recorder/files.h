// Directories and files the recorder makes itself (the RRD files and
// graphs are librrd's).
#pragma once
#include <string>

namespace recorder {

// Makes dir and the directories above it (mode 0755) where missing, as a
// service's StateDirectory would. False with err when one cannot be made or
// dir is no directory.
bool make_dirs(const std::string& dir, std::string& err);

// Writes text to path through the temporary file ".NAME.tmp" beside it
// (a name no "*.prom" or "*.txt" pattern takes), renamed into place, so a
// reader sees the old file or the new one, never half. Whatever stands at
// the temporary name is unlinked first and the file made anew with
// O_EXCL|O_NOFOLLOW: a symbolic link or a file someone else put there is
// never written through. durable: the file is flushed to the disk before
// the rename and the directory after it (state that must outlive a power
// cut). False with err (naming the file and the reason) when anything
// failed; path then keeps what it held and the temporary file is gone.
bool replace_file(const std::string& path, const std::string& text, bool durable, std::string& err);

// replace_file of dir/name, not durable.
bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& text, std::string& err);

}  // namespace recorder
