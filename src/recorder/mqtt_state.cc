/*
 * Reads and writes the small text files that carry MQTT state over a restart: the forgotten IDs,
 * and the time last sent for each ID. Both readers fetch the text through read_state_file, split
 * it with each_line and skip lines that do not parse, so a damaged line costs only itself. The
 * writers build the whole text first and hand it to write_file_atomic. state_file_changed lets a
 * caller poll cheaply and reread only when something moved.
 */
#include "recorder/mqtt_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "recorder/files.h"
#include "recorder/mqtt_payload.h"

namespace recorder {

namespace {

constexpr size_t kMaxStateFile = 1 << 20;

// The lines of a text, without their line ends; blank lines left out.
template <class F>
void each_line(const std::string& text, F f) {
    // A last line without a newline still counts, so a text of "a", CRLF, an empty line and a bare
    // "b" yields a and b.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) f(line);
    }
}

}  // namespace

bool read_state_file(const std::string& dir, const std::string& name, std::string& text, std::string& err) {
    text.clear();
    // Having no state directory is no error: it reads as nothing kept, just like a missing file
    // below.
    if (dir.empty()) return true;
    const std::string path = dir + "/" + name;
    // Non-blocking and no link followed: a FIFO or a link put there is
    // left alone.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        err = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // The size is tested before a byte is read; the loop's own test bounds the text should the
    // file grow meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxStateFile) {
        err = path + (S_ISREG(st.st_mode) ? ": larger than 1 MB" : ": not a regular file");
        close(fd);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = path + ": " + strerror(errno);
            close(fd);
            text.clear();
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxStateFile) break;
    }
    close(fd);
    return true;
}

bool read_forgotten(const std::string& dir, std::set<std::string>& ids, std::string& err) {
    ids.clear();
    std::string text;
    if (!read_state_file(dir, kForgottenFile, text, err)) return false;
    each_line(text, [&](const std::string& l) {
        if (mqtt_device_id_ok(l)) ids.insert(l);
    });
    return true;
}

bool set_forgotten(const std::string& dir, const std::string& id, bool forget, bool& changed, std::string& err) {
    std::set<std::string> ids;
    changed = false;
    // A failed read must end here: going on with an empty set would overwrite the IDs already
    // listed.
    if (!read_forgotten(dir, ids, err)) return false;
    // insert and erase both tell whether the set moved, so forgetting an ID twice writes nothing
    // the second time. As this is set before the write, it can be true although the function
    // returns false.
    changed = forget ? ids.insert(id).second : ids.erase(id) > 0;
    if (!changed) return true;
    std::string text;
    for (const std::string& i : ids) text += i + "\n";
    if (!make_dirs(dir, err)) return false;
    return write_file_atomic(dir, kForgottenFile, text, err);
}

bool read_sent(const std::string& dir, std::map<std::string, double>& sent, std::string& err) {
    sent.clear();
    std::string text;
    if (!read_state_file(dir, kSentFile, text, err)) return false;
    each_line(text, [&](const std::string& l) {
        size_t sp = l.find(' ');
        if (sp == std::string::npos) return;
        const std::string id = l.substr(0, sp), t = l.substr(sp + 1);
        char* end = nullptr;
        double v = strtod(t.c_str(), &end);
        // strtod must have used at least one character and stopped at the end of the line, so
        // "12x" is dropped, as are nan and inf. When an ID occurs twice, the later line wins.
        if (mqtt_device_id_ok(id) && end != t.c_str() && *end == 0 && std::isfinite(v)) sent[id] = v;
    });
    return true;
}

bool write_sent(const std::string& dir, const std::map<std::string, double>& sent, std::string& err) {
    if (dir.empty()) return true;
    std::string text;
    for (const auto& kv : sent) {
        char b[64];
        snprintf(b, sizeof b, " %.17g\n", kv.second);  // exact: the same double read back
        text += kv.first + b;
    }
    return write_file_atomic(dir, kSentFile, text, err);
}

bool state_file_changed(const std::string& dir, const std::string& name, std::string& stamp) {
    if (dir.empty()) return false;
    struct stat st;
    std::string now = "none";
    // A file replaced by renaming shows in the inode, one edited in place in its size or time. A
    // file that cannot be looked up is "none", so with an empty stamp the first call returns true
    // even then.
    if (lstat((dir + "/" + name).c_str(), &st) == 0)
        now = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
              "." + std::to_string(st.st_mtim.tv_nsec);
    if (now == stamp) return false;
    stamp = now;
    return true;
}

}  // namespace recorder
