/*
 * Turns the device statuses into tab-separated text and that text back into lines for a person.
 * StatusOutput::step puts the result of status_text in place of the file's content; a separate
 * --status run reads the file in print_status and has status_lines check and reword it. The two
 * sides share nothing but the text, so the head line and the order and number of the fields must
 * change in both functions together.
 */
#include "recorder/status.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "recorder/files.h"
#include "recorder/log.h"
#include "recorder/pages.h"

namespace recorder {

namespace {

constexpr const char* kHead = "quillbrix-rrd status 1";

// Each separator becomes one blank, so a tab or line end within a name cannot shift the fields
// after it or split the device's line.
std::string field(const std::string& s) {
    std::string o = s;
    for (char& c : o)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return o;
}

// Empty fields are kept: "a\t\tb" gives three, and a line ending in a tab gives a last empty one.
// The count in status_lines relies on this, as the health at the end may be empty.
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

// "/run/x/lock" gives "/run/x/status", a bare "lock" gives "./status", and "/lock" gives
// "/status", its directory being left empty so that the slash is not doubled.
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
        // A time of 0 stands for no reading; status_lines then shows a dash instead of an age.
        snprintf(t, sizeof t, "%.0f", st.has_reading ? st.last.time : 0.0);
        std::string state = !st.recorded ? "not recorded" : !st.has_reading ? "no reading" : st.stale ? "stale" : "ok";
        std::string h = health && st.recorded ? health_text(health->counts(d.id, now)) : "";
        o += field(d.id) + "\t" + field(d.name) + "\t" + field(kind_text(d)) + "\t" + field(value) + "\t" + t + "\t" +
             state + "\t" + field(h) + "\n";
    }
    return o;
}

// On a damaged line, lines already holds what came before it, so the caller must go by the result.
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
    // With 1000 written and now 1301, ago is 301 and the note is added; at exactly 300 it is not.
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
        // A reading stamped later than now counts as age 0, not as a negative one.
        std::string age = t > 0 ? age_text(static_cast<time_t>(std::max(0.0, now - t))) : "—";
        std::string who = f[1] == f[0] || f[1].empty() ? f[0] : f[1] + " (" + f[0] + ")";
        std::string s = who + ": " + f[2] + ", " + f[3] + ", " + age + ", " + f[5];
        if (!f[6].empty()) s += ", " + f[6];
        lines.push_back(s);
    }
    return true;
}

int print_status(const Settings& s) {
    std::string path = status_path(s);
    // A recorder started by hand whose default lock directory could not be
    // made keeps its lock, and so its status, beside the RRD files.
    if (s.lock_file == Settings().lock_file && access(path.c_str(), F_OK) != 0 &&
        access((s.rrd_dir + "/status").c_str(), F_OK) == 0)
        path = s.rrd_dir + "/status";
    // Never blocks on a FIFO put there: a regular file or nothing.
    int fd = -1;
    std::string why;
    if (!open_regular(path, true, fd, why)) {
        say(stderr, "quillbrix-rrd: " + why + " (is the recorder running?)");
        return 1;
    }
    std::string text;
    char buf[4096];
    // An interrupted read is tried again; any other error ends the loop, and the text read so far
    // is still parsed.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > (1u << 20)) break;  // a status file is a line per device
    }
    close(fd);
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
    // The same failure at every step is logged once; a success clears told_, so its return is
    // logged again.
    if (err != told_ && log_) log_("status: " + err);
    told_ = err;
}

}  // namespace recorder
