#include "recorder/daemon_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/lookup.h"
#include "control/run.h"
#include "control/sys.h"
#include "decode/decode.h"
#include "output/files.h"

namespace {

constexpr size_t kInputNameLen = 19;  // the daemon keeps this much of a pulse input's name

// One run state serves every lookup: only its configuration text and the
// first table entry are used.
Run& run() {
    static std::unique_ptr<Run> r = [] {
        auto p = std::make_unique<Run>();
        run_init(*p);
        return p;
    }();
    return *r;
}

void set_conf(Run& r, const std::string& conf) {
    size_t n = conf.size() < static_cast<size_t>(kConfLen) ? conf.size() : static_cast<size_t>(kConfLen);
    memcpy(r.conf, conf.data(), n);
    r.conf[n] = 0;
    r.conf[kConfLen] = 0;
}

// The lookups trace what they find on the daemon's console ("idn[0]=...");
// in the recorder that is noise on its standard output.
struct Quiet {
    void (*saved)(const char*, size_t);
    Quiet() {
        tr_flush();
        saved = sys.out;
        sys.out = [](const char*, size_t) {};
    }
    ~Quiet() {
        tr_flush();
        sys.out = saved;
    }
};

// A str_ele field copied out of its shared buffer; empty for null.
std::string field(const Run& r, const char* key, int n) {
    const char* s = str_ele(r.conf, key, ';', n);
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
    Quiet quiet;
    Run& r = run();
    set_conf(r, conf);
    r.dbg = 0;
    r.idi = 0;
    snprintf(r.id[0], sizeof r.id[0], "%s", id.c_str());
    r.idn[0][0] = 0;
    name_lookup(r, 0);
    board_lookup(r);

    DaemonEntry e;
    e.entry_name = device_name(r, 0);
    e.value_stem = e.entry_name;
    e.model = r.sbm;
    if (id == "S01" || id == "S02") {
        // As the pulse-counter line names its inputs: the first field, cut
        // to 19 characters, unless it is empty or no safe file name.
        std::string name = field(r, id.c_str(), 1);
        e.value_stem = !name.empty() && safe_name(name.c_str()) ? name.substr(0, kInputNameLen) : id;
        std::string imp = field(r, id.c_str(), 2);
        e.imp = imp.empty() ? 1000u : static_cast<uint32_t>(parse_dec(imp.c_str()));
    }
    return e;
}

bool daemon_mentions(const std::string& conf, const std::string& key) {
    Run& r = run();
    set_conf(r, conf);
    return strstr(r.conf, key.c_str()) != nullptr;
}
