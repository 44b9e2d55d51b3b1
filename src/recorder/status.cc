#include "recorder/status.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "recorder/files.h"
#include "recorder/log.h"
#include "recorder/pages.h"

namespace recorder {

namespace {

constexpr const char* kHead = "quillbrix-rrd status 1";

std::string field(const std::string& s) {
    std::string o = s;
    for (char& c : o)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return o;
}

std::vector<std::string> split_tabs(const std::string& l) {
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        size_t tab = l.find('\t', at);
        f.push_back(l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return f;
        at = tab + 1;
    }
}

}  // namespace

std::string status_path(const Settings& s) {
    size_t slash = s.lock_file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "" : s.lock_file.substr(0, slash);
    return dir + "/status";
}

std::string status_text(const std::vector<DeviceStatus>& all, const BusHealth* health, double now) {
    char t[32];
    snprintf(t, sizeof t, "%.0f", now);
    std::string o = std::string(kHead) + "\t" + t + "\n";
    for (const DeviceStatus& st : all) {
        const Device& d = st.device;
        std::string value = st.has_reading ? value_text(d, st.last) : "—";
        snprintf(t, sizeof t, "%.0f", st.has_reading ? st.last.time : 0.0);
        std::string state = !st.recorded ? "not recorded" : !st.has_reading ? "no reading" : st.stale ? "stale" : "ok";
        std::string h = health && st.recorded ? health_text(health->counts(d.id, now)) : "";
        o += field(d.id) + "\t" + field(d.name) + "\t" + field(kind_text(d)) + "\t" + field(value) + "\t" + t + "\t" +
             state + "\t" + field(h) + "\n";
    }
    return o;
}

bool status_lines(const std::string& text, double now, std::vector<std::string>& lines, std::string& err) {
    std::istringstream in(text);
    std::string l;
    if (!std::getline(in, l) || l.compare(0, strlen(kHead), kHead) != 0) {
        err = "not a status file of quillbrix-rrd";
        return false;
    }
    std::vector<std::string> head = split_tabs(l);
    double written = head.size() > 1 ? atof(head[1].c_str()) : 0;
    lines.clear();
    double ago = now - written;
    lines.push_back("written " + local_time(written) + (ago > 300 ? " (" + age_text(static_cast<time_t>(ago)) +
                                                                         " ago: is the recorder running?)"
                                                                   : ""));
    while (std::getline(in, l)) {
        std::vector<std::string> f = split_tabs(l);
        if (f.size() != 7) {
            err = "a damaged line in the status file";
            return false;
        }
        double t = atof(f[4].c_str());
        std::string age = t > 0 ? age_text(static_cast<time_t>(std::max(0.0, now - t))) : "—";
        std::string who = f[1] == f[0] || f[1].empty() ? f[0] : f[1] + " (" + f[0] + ")";
        std::string s = who + ": " + f[2] + ", " + f[3] + ", " + age + ", " + f[5];
        if (!f[6].empty()) s += ", " + f[6];
        lines.push_back(s);
    }
    return true;
}

int print_status(const Settings& s) {
    const std::string path = status_path(s);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        say(stderr, "quillbrix-rrd: " + path + ": " + strerror(errno) + " (is the recorder running?)");
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::string err;
    if (!status_lines(text, static_cast<double>(time(nullptr)), lines, err)) {
        say(stderr, "quillbrix-rrd: " + path + ": " + err);
        return 1;
    }
    for (const std::string& l : lines) say(stdout, l);
    return 0;
}

void StatusOutput::step(const std::vector<DeviceStatus>& all, double now) {
    std::string err;
    if (replace_file(path_, status_text(all, health_, now), false, err)) {
        told_.clear();
        return;
    }
    if (err != told_ && log_) log_("status: " + err);
    told_ = err;
}

}  // namespace recorder
