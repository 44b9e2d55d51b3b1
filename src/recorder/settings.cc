/*
 * Turns the text of a configuration file into a Settings, one "key = value" line at a time, and
 * stops at the first error. load_all_settings goes through load_settings, which reads the file and
 * hands its text to parse_settings, and then has the MQTT part finished. One table maps the
 * recorder's own keys to their type and the member they fill; the same table feeds the list of
 * known keys, and so the check for unknown ones and the suggestions. Rules that join several keys
 * wait until after the last line, because keys may come in any order.
 */
#include "recorder/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "recorder/files.h"
#include "recorder/nearest.h"

namespace recorder {

namespace {

constexpr long kMaxSeconds = 7 * 86400;  // a week: beyond that a setting is a mistake

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Whole seconds, digits only.
bool seconds(const std::string& v, long& out) {
    // At most nine digits, so the number fits even a 32-bit long and strtol cannot overflow. A
    // sign or a blank is refused too.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    out = strtol(v.c_str(), nullptr, 10);
    return true;
}

enum class Key { Path, Seconds, Address };
// One of path and number points at the member the key fills, the other is null. health_mark_below
// has neither, its member being a double: parse_settings must deal with it before it follows a
// pointer.
struct KeyDef {
    Key type;
    std::string Settings::*path;
    int Settings::*number;
};

const std::map<std::string, KeyDef>& keys() {
    static const std::map<std::string, KeyDef> k = {
        {"outdir", {Key::Path, &Settings::outdir, nullptr}},
        {"daemon_config", {Key::Path, &Settings::daemon_config, nullptr}},
        {"rrd_dir", {Key::Path, &Settings::rrd_dir, nullptr}},
        {"www_dir", {Key::Path, &Settings::www_dir, nullptr}},
        {"lock_file", {Key::Path, &Settings::lock_file, nullptr}},
        {"metrics_file", {Key::Path, &Settings::metrics_file, nullptr}},
        {"health_mark_below", {Key::Path, nullptr, nullptr}},
        {"step", {Key::Seconds, nullptr, &Settings::step}},
        {"heartbeat", {Key::Seconds, nullptr, &Settings::heartbeat}},
        {"stale_after", {Key::Seconds, nullptr, &Settings::stale_after}},
        {"write_every", {Key::Seconds, nullptr, &Settings::write_every}},
        {"rrdcached", {Key::Address, &Settings::rrdcached, nullptr}},
    };
    return k;
}

// An address as librrd's client takes it: "unix:/path" or "/path" (a
// socket), or "host" or "host:port" (TCP; an IPv6 address in brackets).
// Nothing else: it goes to librrd as it stands.
bool rrd_address(const std::string& v) {
    // Socket paths are done here. "unix:run/x" without the slash falls through to the TCP case,
    // where "run/x" is no port, and is refused.
    if (v.compare(0, 6, "unix:/") == 0 || v[0] == '/') return true;
    size_t colon = std::string::npos;
    std::string host = v;
    if (v[0] == '[') {
        size_t close = v.find(']');
        if (close == std::string::npos || close == 1) return false;
        // The first character that is not a hex digit, ":" or "." must be the closing bracket:
        // "[fe80::1%eth0]" is refused at the "%".
        if (v.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close) return false;
        if (close + 1 < v.size() && v[close + 1] != ':') return false;
        colon = close + 1 < v.size() ? close + 1 : std::string::npos;
        host.clear();
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "::1" has an
        // empty host, "fe80::1" the port ":1".
        colon = v.find(':');
        host = v.substr(0, colon);
        if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                                std::string::npos)
            return false;
    }
    if (colon == std::string::npos) return true;
    const std::string port = v.substr(colon + 1);
    long n = 0;
    // seconds() serves as the digit check here; an empty port ("host:") fails in it.
    return seconds(port, n) && n >= 1 && n <= 65535;
}

// A directory path without its trailing "/" (but "/" stays "/").
std::string strip_slash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

// Built at the first call and kept: the table's keys in the map's sorted order, then the MQTT
// ones.
const std::vector<std::string>& settings_keys() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> k;
        for (const auto& e : keys()) k.push_back(e.first);
        for (const std::string& m : mqtt_keys()) k.push_back(m);
        return k;
    }();
    return all;
}

std::string nearest_key(const std::string& key) {
    // An MQTT key without its "mqtt_" ("port", "host") means that key.
    for (const std::string& m : mqtt_keys())
        if (m == "mqtt_" + key) return m;
    return nearest(key, settings_keys());
}

std::string without_comment(const std::string& value) {
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) return value.substr(0, i);
    return value;
}
// A step of 60 gives 120 s; a step of 5 or less gives the floor of 10 s.
double ahead_slack(const Settings& s) { return s.step * 2 > 10 ? s.step * 2.0 : 10.0; }

std::string rrd_path(const Settings& s, const std::string& id) { return s.rrd_dir + "/" + id + ".rrd"; }

// Fills s as the lines go by, so after a false return s may hold the settings of the lines before
// the error.
bool parse_settings(const std::string& text, const std::string& file, Settings& s, std::string& err) {
    std::map<std::string, int> seen;  // key -> line
    int line_no = 0;
    bool heartbeat_set = false, stale_set = false;
    int step_line = 0, heartbeat_line = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        auto fail = [&](const std::string& msg) {
            err = file + ":" + std::to_string(line_no) + ": " + msg;
            return false;
        };
        // A file with CRLF line ends passes: its "\r" would otherwise be refused as a control
        // character below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Comment lines are skipped before this check. The loop takes unsigned chars because bytes
        // of UTF-8 text can be negative as plain char and would then count as below 0x20.
        for (unsigned char c : line)
            if (c < 0x20 && c != '\t') return fail("control character in the line");
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("expected 'key = value', got '" + t + "'");
        std::string key = trim(t.substr(0, eq));
        // The value as it stands after " = ", up to a comment: "=" and "#"
        // with nothing between them leave no value.
        std::string value = trim(without_comment(" " + t.substr(eq + 1)));
        if (key.empty()) return fail("no key before '='");
        auto dup = seen.find(key);
        if (dup != seen.end()) return fail("'" + key + "' given again (first on line " + std::to_string(dup->second) + ")");
        seen[key] = line_no;
        // mqtt_password gets past this check whether or not the list holds it, so that
        // mqtt_setting gives the answer.
        if (key != "mqtt_password" &&
            std::find(settings_keys().begin(), settings_keys().end(), key) == settings_keys().end()) {
            std::string near = nearest_key(key);
            return fail("unknown key '" + key + "'" + (near.empty() ? "" : " (did you mean '" + near + "'?)"));
        }
        s.given[key] = line_no;

        if (key.compare(0, 5, "mqtt_") == 0) {
            std::string msg;
            if (!mqtt_setting(s.mqtt, key, value, msg)) return fail(msg);
            continue;
        }
        // Used without a test against end(): a key that is known and does not begin with "mqtt_"
        // must stand in the table.
        auto k = keys().find(key);
        if (k->second.type == Key::Address) {
            if (!value.empty() && !rrd_address(value))
                return fail(key + " must be unix:/PATH or HOST:PORT (or empty, for off), not '" + value + "'");
            s.*(k->second.path) = value;
            continue;
        }
        // An empty metrics_file turns the metrics off, as when it is missing.
        if (value.empty() && key != "metrics_file") return fail(key + " needs a value");
        if (key == "health_mark_below") {
            char* end = nullptr;
            double v = strtod(value.c_str(), &end);
            // Written as "not in range" so that "nan", which strtod accepts, is refused as well;
            // *end catches "99%".
            if (*end || !(v >= 0 && v <= 100))
                return fail("health_mark_below must be a percentage from 0 to 100, not '" + value + "'");
            s.health_mark_below = v;
            continue;
        }
        if (key == "metrics_file") {
            if (!value.empty() && value.back() == '/') return fail("metrics_file must name a file, not '" + value + "'");
            s.metrics_file = value;
            continue;
        }
        if (k->second.type == Key::Path) {
            // Directories lose their trailing slash, so that rrd_path joins them to a file name
            // with exactly one. The two keys that name files stay as written.
            s.*(k->second.path) = key == "daemon_config" || key == "lock_file" ? value : strip_slash(value);
            continue;
        }
        long v = 0;
        // The upper limit also keeps the cast to int below from overflowing.
        if (!seconds(value, v) || v < 1 || v > kMaxSeconds)
            return fail(key + " must be a whole number of seconds from 1 to " + std::to_string(kMaxSeconds) + ", not '" +
                        value + "'");
        if (key == "step") {
            // The archives hold 5-minute, hourly and daily rows: each must be
            // a whole number of steps.
            if (300 % v != 0)
                return fail("step must divide 300 seconds (1, 2, 5, 10, 15, 20, 30, 60, 100, 150 or 300, for "
                            "example), not " + value);
            step_line = line_no;
        }
        if (key == "heartbeat") heartbeat_set = true, heartbeat_line = line_no;
        if (key == "stale_after") stale_set = true;
        s.*(k->second.number) = static_cast<int>(v);
    }
    // Worked out only now because step may stand below the other keys, or be missing. "step = 10"
    // alone gives a heartbeat of 50 and a stale_after of 30.
    if (!heartbeat_set) s.heartbeat = 5 * s.step;
    if (!stale_set) s.stale_after = 3 * s.step;
    if (s.heartbeat < s.step) {
        int at = heartbeat_line > step_line ? heartbeat_line : step_line;
        err = file + ":" + std::to_string(at) + ": heartbeat (" + std::to_string(s.heartbeat) +
              " s) must not be shorter than step (" + std::to_string(s.step) + " s)";
        return false;
    }
    return true;
}

bool load_settings(const std::string& file, Settings& s, std::string& err) {
    int fd = -1;
    if (!open_regular(file, false, fd, err)) return false;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = file + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each piece, so that a huge file is given up early instead of being read
        // whole into memory.
        if (text.size() > 1 << 20) {
            close(fd);
            err = file + ": larger than 1 MB, not a configuration file";
            return false;
        }
    }
    close(fd);
    // Looked for in the whole text, comment lines included, which parse_settings does not check
    // for control characters.
    if (text.find('\0') != std::string::npos) {
        // Name the line of the first NUL.
        size_t at = text.find('\0');
        int line = 1;
        for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
        err = file + ":" + std::to_string(line) + ": control character in the line";
        return false;
    }
    return parse_settings(text, file, s, err);
}

bool load_all_settings(const std::string& file, Settings& s, std::string& err) {
    if (!load_settings(file, s, err)) return false;
    // Needs the whole file read first. Its errors get the file's name but no line.
    if (!mqtt_settings_finish(s.mqtt, err)) {
        err = file + ": " + err;
        return false;
    }
    return true;
}

}  // namespace recorder
