// How the daemon writes a file of the output directory, or one of its logs.
// Every file is opened, written and closed again for each event, with
// open/write/close: other programs read them at any time, and nothing here
// allocates. What a device's lines write, and where: device_files.h.
#pragma once
#include <cstddef>

// The time stamp "%02d.%02d.%d %02d:%02d:%02d" of local time now;
// kStampSize bytes hold it ("dd.mm.yy hh:mm:ss" with room to spare).
constexpr int kStampSize = 32;
void time_stamp(char* out, size_t size);

// Where the entries about odd files go: outdir + "err.txt". Until it is
// set (start-up sets it), odd files are only traced.
void set_error_log(const char* outdir);

// The results of open_output below 0.
constexpr int kOpenFailed = -1;  // the open failed, errno says why
constexpr int kNotRegular = -2;  // a symlink, FIFO, directory, socket or device stands there

// Opens a file of the output directory, or debug.txt, with flags (O_RDWR,
// or O_WRONLY | O_CREAT and O_TRUNC or O_APPEND): never through a symlink,
// never waiting (a FIFO), and only a regular file. Anything else at the
// path is closed again and left alone, with the trace line "PATH: not a
// regular file (KIND), left alone" every time and an err.txt entry
// "FILE;err not a regular file;KIND" once until a regular file stands
// there again.
int open_output(const char* path, int flags);

// Writes len bytes of data to fd (opened for path) and closes it. A failed
// or short write (a full disk) is said on standard error, "PATH: write
// failed: REASON" or "PATH: short write, N of M bytes: REASON", once until
// a write to the same file succeeds again ("PATH: written again"). True
// when everything was written.
bool write_and_close(const char* path, int fd, const char* data, size_t len);

// Opens path with mode "w" (or "a" when append) through open_output and
// writes len bytes of data. An odd file at the path is left alone; any
// other failing open (the directory missing, read-only, not ours) ends the
// program with perror(path).
void write_file(const char* path, const char* data, size_t len, bool append);

// Composes fmt into buf (size bytes, the text cut to fit) and writes it
// to path in one piece through write_file.
void write_fmt(const char* path, bool append, char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Appends "stamp;msg;\n" to path. A message of up to kErrEntrySize - 1
// characters is kept whole: a 16-character name, a marker such as
// ";err cnc ser;" and a whole data field.
constexpr int kErrEntrySize = 16 + 13 + 255 + 1;
void err(const char* path, const char* msg);

// Appends "stamp;path;value;\n" to "debug.txt" in the working directory.
void debug(const char* path, const char* value);
