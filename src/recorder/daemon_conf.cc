#include "recorder/daemon_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>

#include "base/run.h"
#include "config/lookup.h"
#include "devices/names.h"
#include "recorder/files.h"

namespace recorder {

namespace {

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
    // A symbolic link is followed, as the daemon follows it; anything but a
    // regular file is left alone.
    int fd = -1;
    if (!open_regular(path, false, fd, err)) return false;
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
    e.configured_name = name;
    // The daemon's files carry the configured name, or the ID without one.
    e.entry_name = name[0] ? name : id.substr(0, kIdSize - 1);
    e.value_stem = e.entry_name;
    e.model = sbm;
    if (devices::is_pulse_input(id.c_str())) {
        // As the pulse-counter line names its inputs and takes their rates.
        char in[devices::kInputNameLen + 1];
        devices::input_name(field(text, id.c_str(), 1).c_str(), id.c_str(), in);
        e.value_stem = in;
        e.imp = devices::input_rate(field(text, id.c_str(), 2).c_str());
    }
    return e;
}

std::vector<std::string> refuse_colliding_names(const std::string& conf, std::vector<DaemonEntry>& entries,
                                                const std::vector<std::string>& ids) {
    // The daemon's table: an entry per device, the name its lookup gave.
    static char id[kTableSize][kIdSize];
    static char idn[kTableSize][kIdSize];
    int n = 0;
    for (size_t i = 0; i < ids.size() && n < kTableSize; ++i, ++n) {
        snprintf(id[n], kIdSize, "%s", ids[i].c_str());
        snprintf(idn[n], kIdSize, "%s", entries[i].configured_name.c_str());
    }
    std::vector<std::string> told;
    struct Ctx {
        std::vector<std::string>* told;
        const char (*id)[kIdSize];
    } ctx{&told, id};
    devices::refuse_colliding_names(
        id, idn, n, conf_text(conf),
        [](void* c, int p, const char* name, const char* why) {
            Ctx* x = static_cast<Ctx*>(c);
            x->told->push_back(std::string(name) + " (" + x->id[p] + ") not taken: " + why);
        },
        &ctx);
    for (int p = 0; p < n; ++p) {
        DaemonEntry& e = entries[static_cast<size_t>(p)];
        if (idn[p][0] || e.configured_name.empty()) continue;
        // Not taken: the device's files go under its ID.
        e.configured_name.clear();
        e.entry_name = id[p];
        if (!devices::is_pulse_input(id[p])) e.value_stem = id[p];
    }
    return told;
}

bool daemon_mentions(const std::string& conf, const std::string& key) {
    return strstr(conf_text(conf), key.c_str()) != nullptr;
}

}  // namespace recorder
