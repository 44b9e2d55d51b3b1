// Directories and files the recorder makes itself, and the one way it looks
// at a file before it opens it: every directory it reads or writes is one
// other programs may put things into (a FIFO, a symbolic link, a device),
// and an open of a FIFO blocks until a writer comes, where no stop signal
// reaches the program.
#pragma once
#include <string>

namespace recorder {

// Makes dir and the directories above it (mode 0755) where missing, as a
// service's StateDirectory would. False with err when one cannot be made or
// dir is no directory.
bool make_dirs(const std::string& dir, std::string& err);

// What stands at a path.
enum class Found {
    Regular,  // a regular file (or a symbolic link to one)
    Missing,  // nothing
    Other,    // a FIFO, a directory, a device, a socket, a dangling link: left alone
};

// Looks at path without any effect on what stands there: stat, and only for
// a regular file an open with O_NONBLOCK and fstat of what was opened (it
// may have been replaced in between). `what` names anything else ("a FIFO",
// "a directory", ...) or the error.
Found look_at(const std::string& path, std::string& what);

// What a file's mode says it is: "a FIFO", "a directory", "a symbolic
// link", "a device", "a socket".
const char* type_name(unsigned mode);

// Opens path for reading: O_NONBLOCK (a FIFO never blocks the open), then
// fstat must show a regular file. nofollow: a symbolic link is not followed.
// False with err ("PATH: a FIFO, not a regular file: left alone", or the
// error) and nothing left open.
bool open_regular(const std::string& path, bool nofollow, int& fd, std::string& err);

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

// Also: renamed only when the file holds every byte (its size checked
// after the writes, and the close succeeded).
//
// replace_file of dir/name, not durable.
bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& text, std::string& err);

// p made absolute against the working directory (as it stands when p
// already is, or when the working directory cannot be told).
std::string absolute_path(const std::string& p);

// Why writing into dir fails, when a library only said that it did: a file
// of `bytes` bytes is written there (a temporary name, removed again). The
// reason ("No space left on device", "File too large", ...), or "" when it
// could be written.
std::string write_probe(const std::string& dir, size_t bytes);

}  // namespace recorder
