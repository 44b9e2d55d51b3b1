#include "recorder/daemon_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/run.h"
#include "config/lookup.h"
#include "decode/decode.h"
#include "output/paths.h"

namespace {

constexpr size_t kInputNameLen = 19;  // the daemon keeps this much of a pulse input's name

// The text as the daemon holds it: its first 100000 bytes, NUL-terminated.
// One buffer serves every lookup (they run on the recorder's main thread).
const char* conf_text(const std::string& conf) {
    static std::unique_ptr<char[]> buf(new char[kConfLen + 1]);
    size_t n = conf.size() < static_cast<size_t>(kConfLen) ? conf.size() : static_cast<size_t>(kConfLen);
    memcpy(buf.get(), conf.data(), n);
    buf[n] = 0;
    return buf.get();
}

// A str_ele field copied out of its shared buffer; empty for null.
std::string field(const char* conf, const char* key, int n) {
    const char* s = str_ele(conf, key, ';', n);
    return s ? s : "";
}

}  // namespace

bool read_daemon_config(const std::string& path, std::string& text, std::string& err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = path + ": " + strerror(errno);
        return false;
    }
    text.clear();
    char buf[8192];
    while (text.size() < static_cast<size_t>(kConfLen)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (text.size() > static_cast<size_t>(kConfLen)) text.resize(kConfLen);
    return true;
}

DaemonEntry daemon_entry(const std::string& conf, const std::string& id) {
    const char* text = conf_text(conf);
    char name[kIdSize] = "";
    char sbm[kSbmSize] = "";
    config_name(text, id.c_str(), name);
    config_model(text, id.c_str(), sbm);

    DaemonEntry e;
    // The daemon's files carry the configured name, or the ID without one.
    e.entry_name = name[0] ? name : id.substr(0, kIdSize - 1);
    e.value_stem = e.entry_name;
    e.model = sbm;
    if (id == "S01" || id == "S02") {
        // As the pulse-counter line names its inputs: the first field, cut
        // to 19 characters, unless it is empty or no safe file name.
        std::string in = field(text, id.c_str(), 1);
        e.value_stem = !in.empty() && safe_name(in.c_str()) ? in.substr(0, kInputNameLen) : id;
        std::string imp = field(text, id.c_str(), 2);
        e.imp = imp.empty() ? 1000u : static_cast<uint32_t>(parse_dec(imp.c_str()));
    }
    return e;
}

bool daemon_mentions(const std::string& conf, const std::string& key) {
    return strstr(conf_text(conf), key.c_str()) != nullptr;
}
