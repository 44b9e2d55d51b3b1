/*
 * Reads a device's value file and checks it strictly against the format of its kind before a
 * reading is accepted. read_value_file opens only regular files, takes the reading's time from the
 * file's modification time and passes the bytes to parse_value. That checks the first line field
 * by field, then compares the rest with the fixed header of the kind. Text that could be the
 * beginning of a valid file is reported as incomplete, apart from text that can never become
 * valid, so the caller can tell a file still being written from a bad one.
 */
#include "recorder/valuefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

const char kPulseHeader[] = "counter [Wh]; consumption[Wh]; limit/LED\n";
// The literal is split before "C" because C is a hex digit and would otherwise be taken into the
// \xB0 escape.
const char kEnvHeader[] = "T[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n";

bool digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// An unsigned decimal number as "%u" writes it, at most `max`.
bool unsigned_num(const std::string& s, double max, double& v, std::string& why, const char* what) {
    // Ten digits are enough for 4294967295, and a double holds every such number exactly.
    if (!digits(s) || s.size() > 10) {
        why = std::string(what) + " is not a whole number";
        return false;
    }
    v = strtod(s.c_str(), nullptr);
    if (v > max) {
        why = std::string(what) + " " + s + " out of range 0 to " + std::to_string(static_cast<unsigned long>(max));
        return false;
    }
    return true;
}

// A temperature as "%.Nf" writes it, -55 to 125 °C.
bool temperature(const std::string& s, int decimals, double& v, std::string& why) {
    // The sign is set aside for the shape check only; the conversion below uses s, so it counts
    // there. Callers pass a non-empty string.
    std::string t = s[0] == '-' ? s.substr(1) : s;
    size_t dot = t.find('.');
    // One to three digits, a point, then exactly the given number of decimals. For "21.500" the
    // point is at 2 and 6 - 2 - 1 = 3 decimals remain; "21.5" leaves 1 and is refused when 3 are
    // wanted.
    if (dot == std::string::npos || !digits(t.substr(0, dot)) || dot > 3 || !digits(t.substr(dot + 1)) ||
        t.size() - dot - 1 != static_cast<size_t>(decimals)) {
        why = "not a temperature with " + std::to_string(decimals) + (decimals == 1 ? " decimal" : " decimals");
        return false;
    }
    v = strtod(s.c_str(), nullptr);
    if (v < -55 || v > 125) {
        why = "temperature " + s + " out of range -55 to 125";
        return false;
    }
    return true;
}

// Empty fields are kept, so "1;;0" gives three fields and the callers' field counts stay strict.
// Empty input gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return out;
        b = e + 1;
    }
}

bool flag(const std::string& s, double& v, std::string& why) {
    if (s != "0" && s != "1") {
        why = "limit/LED flag is not 0 or 1";
        return false;
    }
    v = s == "1";
    return true;
}

// Fills fields of r as it goes, so r may be partly set when this returns false; parse_value passes
// a scratch reading for that reason.
bool first_line(Kind kind, const std::string& line, Reading& r, std::string& why) {
    if (line.empty()) {
        why = "empty first line";
        return false;
    }
    switch (kind) {
    case Kind::DS18S20: return temperature(line, 1, r.temp, why);
    case Kind::DS18B20: return temperature(line, 3, r.temp, why);
    case Kind::PulseInput: return unsigned_num(line, 4294967295.0, r.wh, why, "counter");
    case Kind::PulseBoard: {
        std::vector<std::string> f = split(line, ';');
        if (f.size() != 3) {
            why = "not counter;consumption;limit";
            return false;
        }
        // The chain stops at the first bad field, so why describes that one.
        return unsigned_num(f[0], 4294967295.0, r.wh, why, "counter") &&
               unsigned_num(f[1], 65535, r.cons, why, "consumption") && flag(f[2], r.limit, why);
    }
    case Kind::EnvBoard: {
        std::vector<std::string> f = split(line, ';');
        if (f.size() != 5) {
            why = "not temperature;rLf;rLi;rLq;limit";
            return false;
        }
        // "%7.3f": blanks in front only to fill 7 characters.
        std::string t = f[0];
        size_t b = t.find_first_not_of(' ');
        // " 21.500" and "-10.125" pass with 7 characters; "21.500" has 6 and is refused. Longer
        // text passes only without leading blanks and is then left to the range check.
        if (b == std::string::npos || t.size() < 7 || (b > 0 && t.size() != 7)) {
            why = "temperature not as the daemon writes it";
            return false;
        }
        t = t.substr(b);
        // A board of an unknown family has no temperature source: the daemon
        // writes nan there, which is no reading of it.
        if (t == "nan" || t == "-nan") {
            // NaN is accepted as a value here and goes into the RRD update as "U", so the board's
            // other fields are still recorded.
            r.temp = NAN;
        } else if (!temperature(t, 3, r.temp, why)) {
            return false;
        }
        return unsigned_num(f[1], 255, r.rlf, why, "rLf") && unsigned_num(f[2], 255, r.rli, why, "rLi") &&
               unsigned_num(f[3], 255, r.rlq, why, "rLq") && flag(f[4], r.limit, why);
    }
    }
    why = "unknown kind";
    return false;
}

// What the first line of each kind is made of: a line of only these
// characters without its line end may still be in the writing.
const char* line_chars(Kind kind) {
    switch (kind) {
    case Kind::DS18S20:
    case Kind::DS18B20: return "-.0123456789";
    case Kind::PulseInput: return "0123456789";
    case Kind::PulseBoard: return "0123456789;";
    // Includes the letters of "nan", so a line cut inside that word still counts as half written.
    case Kind::EnvBoard: return " -.0123456789;nan";
    }
    return "";
}

// For kinds without a header the tail is empty, so nothing may follow their first line.
const char* tail_of(Kind kind) {
    return kind == Kind::PulseBoard ? kPulseHeader : kind == Kind::EnvBoard ? kEnvHeader : "";
}

const char* type_name(mode_t m) {
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISLNK(m)) return "a symbolic link";
    if (S_ISDIR(m)) return "a directory";
    if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

FileStamp stamp_from(const struct stat& st) {
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    // Size -1 marks anything that is not a regular file.
    s.size = S_ISREG(st.st_mode) ? st.st_size : -1;
    s.mtime = st.st_mtim;
    return s;
}

}  // namespace

ParseResult parse_value(Kind kind, const char* data, size_t len, Reading& r) {
    ParseResult res;
    if (len == 0) {
        res.what = Parse::Incomplete;
        res.why = "empty";
        return res;
    }
    if (memchr(data, 0, len)) {
        res.why = "holds a NUL byte";
        return res;
    }
    if (len > kMaxValueFile) {
        res.why = "longer than " + std::to_string(kMaxValueFile) + " bytes";
        return res;
    }
    std::string text(data, len);
    size_t nl = text.find('\n');
    if (nl == std::string::npos) {
        // For a DS18S20, "21." without a line end is incomplete, while "abc" can never become a
        // reading.
        if (text.find_first_not_of(line_chars(kind)) == std::string::npos) {
            res.what = Parse::Incomplete;
            res.why = "half a line";
        } else {
            res.why = "no line end and not a reading";
        }
        return res;
    }
    Reading got;
    if (!first_line(kind, text.substr(0, nl), got, res.why)) return res;
    std::string rest = text.substr(nl + 1);
    std::string tail = tail_of(kind);
    if (rest != tail) {
        // A proper prefix of the header, even an empty one, means the writing may not be finished:
        // "12;3;0" and its line end alone is incomplete for a PulseBoard. With an empty tail this
        // test cannot hold.
        if (rest.size() < tail.size() && tail.compare(0, rest.size(), rest) == 0) {
            res.what = Parse::Incomplete;
            res.why = "header line missing or cut short";
        } else {
            res.why = tail.empty() ? "more than one line" : "wrong header line";
        }
        return res;
    }
    // r is replaced only after the whole text has passed; until then it is untouched. The time is
    // carried over because the text holds none.
    got.time = r.time;
    r = got;
    res.what = Parse::Ok;
    return res;
}

// lstat describes a symbolic link itself, not its target. On failure st and regular are left as
// they were.
bool stamp_of(const std::string& path, FileStamp& st, bool& regular) {
    struct stat s;
    if (lstat(path.c_str(), &s) != 0) return false;
    st = stamp_from(s);
    regular = S_ISREG(s.st_mode);
    return true;
}

FileRead read_value_file(const std::string& path, Kind kind) {
    FileRead fr;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        fr.what = FileRead::Missing;
        fr.why = strerror(errno);
        return fr;
    }
    fr.stamp = stamp_from(st);
    // Only regular files are opened at all: opening a device or a FIFO can
    // block or have effects of its own.
    if (!S_ISREG(st.st_mode)) {
        fr.what = FileRead::Special;
        fr.why = type_name(st.st_mode);
        return fr;
    }
    // The path can change after lstat, so the flags guard the open as well: O_NOFOLLOW refuses a
    // link with ELOOP, and O_NONBLOCK keeps a FIFO from blocking.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        fr.what = e == ENOENT ? FileRead::Missing : FileRead::Special;
        fr.why = e == ELOOP ? "a symbolic link" : strerror(e);
        return fr;
    }
    // Replaced between lstat and open: what counts is what was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fr.what = FileRead::Special;
        fr.why = type_name(st.st_mode);
        return fr;
    }
    fr.stamp = stamp_from(st);
    // One byte more than the limit, so that an overlong file reaches parse_value with a length
    // above kMaxValueFile instead of looking like one that just fits.
    char buf[kMaxValueFile + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // Must be set before parse_value, which keeps it: 1000 s and 500000000 ns give 1000.5.
    fr.r.time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    ParseResult p = parse_value(kind, buf, got, fr.r);
    fr.why = p.why;
    fr.what = p.what == Parse::Ok ? FileRead::Taken : p.what == Parse::Incomplete ? FileRead::Incomplete : FileRead::Garbage;
    return fr;
}
