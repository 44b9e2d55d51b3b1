/*
 * Turns mqtt_* keys and values into a checked MqttSettings and reads the broker password from a
 * file of its own. A caller feeds mqtt_setting one pair at a time and then calls
 * mqtt_settings_finish once, since the defaults for the node id and the TLS port depend on which
 * keys came before. Each value is checked before it is stored, so a refused one leaves the old
 * setting in place. The settings hold only the path of the password file; mqtt_read_password hands
 * the password to its caller, which has to wipe it with mqtt_wipe.
 */
#include "recorder/mqtt_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace recorder {

namespace {

bool alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool valid_utf8(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length; 0 marks a stray continuation
        // byte or a byte from 0xf8 up. For 0xC3 0xA9, c >> 5 is 6, so len is 2, the mask 0x7f >> 2
        // keeps 3, and the six bits of the next byte make it 0xE9.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        unsigned cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses what decodes but is still not UTF-8: a code point spelled in more bytes than it
        // needs (0xC0 0x80 gives 0, below 0x80), one above 0x10ffff, and the surrogates.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// An empty name passes, as that is how MQTT is switched off; the colon lets IPv6 addresses
// through.
bool host_ok(const std::string& h) {
    if (h.size() > 253) return false;
    for (unsigned char c : h)
        if (!(alnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
    return true;
}

// Up to five decimal digits and nothing else.
bool small_number(const std::string& value, long& v) {
    // Five digits keep v at 99999 or less, so the sum cannot overflow and callers need only check
    // their own range. Without the empty test, "" would read as 0.
    if (value.empty() || value.size() > 5) return false;
    v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

bool check_file(const char* key, const std::string& path, std::string& err) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. The type is then
    // asked of the descriptor, so it is the file actually opened that is judged.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = std::string(key) + " " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
        err = std::string(key) + " " + path + ": not a regular file";
        return false;
    }
    return true;
}

}  // namespace

bool mqtt_topic_ok(const std::string& t) {
    if (t.empty() || t.size() > 200 || t[0] == '$' || has_control(t) || !valid_utf8(t)) return false;
    // A slash at either end, or two in a row, would make an empty topic level.
    if (t.front() == '/' || t.back() == '/' || t.find("//") != std::string::npos) return false;
    return t.find_first_of("+#") == std::string::npos;
}

bool mqtt_node_id_ok(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!(alnum(c) || c == '_' || c == '-')) return false;
    return true;
}

void mqtt_wipe(std::string& secret) {
    // The volatile pointer keeps the compiler from dropping the zeroing as a store nobody reads.
    // The loop must come before clear(), which sets the size it counts by to 0.
    volatile char* p = secret.empty() ? nullptr : &secret[0];
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
    secret.shrink_to_fit();
}

const std::vector<std::string>& mqtt_keys() {
    static const std::vector<std::string> k = {"mqtt_host",     "mqtt_port",          "mqtt_tls_ca",
                                               "mqtt_username", "mqtt_password_file", "mqtt_node_id",
                                               "mqtt_base_topic", "mqtt_discovery_prefix", "mqtt_interval"};
    return k;
}

bool mqtt_setting(MqttSettings& s, const std::string& key, const std::string& value, std::string& err) {
    auto fail = [&](const std::string& msg) {
        err = msg;
        return false;
    };
    if (has_control(value)) return fail(key + " must not hold control characters");
    if (key == "mqtt_host") {
        if (!host_ok(value)) return fail("mqtt_host must be a host name or address, not '" + value + "'");
        s.host = value;
    } else if (key == "mqtt_port") {
        long v = 0;
        if (!small_number(value, v) || v < 1 || v > 65535) return fail("mqtt_port must be a port number from 1 to 65535, not '" + value + "'");
        s.port = static_cast<int>(v);
        s.port_given = true;
    } else if (key == "mqtt_interval") {
        long v = 0;
        if (!small_number(value, v) || v < 1 || v > 3600)
            return fail("mqtt_interval must be a number of seconds from 1 to 3600, not '" + value + "'");
        s.interval = static_cast<int>(v);
    } else if (key == "mqtt_tls_ca") {
        s.tls_ca = value;
    } else if (key == "mqtt_username") {
        if (!valid_utf8(value) || value.size() > 256) return fail("mqtt_username must be UTF-8 of at most 256 bytes");
        s.username = value;
    } else if (key == "mqtt_password_file") {
        s.password_file = value;
    } else if (key == "mqtt_password") {
        // The message does not quote the value, which may well be a password.
        return fail("mqtt_password is no key: the password is read from the file named by mqtt_password_file, "
                    "never from the configuration");
    } else if (key == "mqtt_node_id") {
        // An empty node id is accepted and stands for the default, which mqtt_settings_finish
        // fills in from the host name.
        if (!value.empty() && !mqtt_node_id_ok(value))
            return fail("mqtt_node_id must be 1 to 64 letters, digits, '_' or '-', not '" + value + "'");
        s.node_id = value;
    } else if (key == "mqtt_base_topic" || key == "mqtt_discovery_prefix") {
        if (!mqtt_topic_ok(value))
            return fail(key + " must be a topic without '+', '#', empty levels or a leading '$', not '" + value + "'");
        (key == "mqtt_base_topic" ? s.base_topic : s.discovery_prefix) = value;
    } else {
        return fail("unknown key '" + key + "'");
    }
    return true;
}

bool mqtt_read_password(const std::string& path, std::string& pw, std::string& err) {
    pw.clear();
    const char* key = "mqtt_password_file";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = std::string(key) + " " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = std::string(key) + " " + path + ": not a regular file";
        return false;
    }
    // One byte more than the 4096 allowed: a full buffer without a newline shows that the line is
    // too long, while 4096 bytes and their newline still fit.
    char buf[4097];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof buf) break;
    }
    close(fd);
    bool ok = false;
    size_t end = 0;
    while (end < got && buf[end] != '\n') ++end;
    if (end == sizeof buf) {
        err = std::string(key) + " " + path + ": the password is longer than 4096 bytes";
    } else {
        size_t len = end;
        // The CR of a CRLF line end goes before the length is tested, so a first line of nothing
        // but CRLF counts as empty.
        if (len > 0 && buf[len - 1] == '\r') --len;
        if (len == 0) err = std::string(key) + " " + path + ": the first line is empty";
        else if (memchr(buf, 0, len)) err = std::string(key) + " " + path + ": a NUL byte in the password";
        else {
            pw.assign(buf, len);
            ok = true;
        }
    }
    // Reached on success and failure alike. The buffer may hold more of the file than its first
    // line, so every byte read is zeroed, not just the password's.
    volatile char* p = buf;
    for (size_t i = 0; i < got; ++i) p[i] = 0;
    return ok;
}

bool mqtt_settings_finish(MqttSettings& s, std::string& err) {
    if (s.host.empty()) return true;
    if (s.node_id.empty()) {
        char h[HOST_NAME_MAX + 1] = {};
        // The last byte is held back, so the zeroed array stays terminated even if a long name is
        // cut. A failed call leaves an empty name, which mqtt_node_id_ok refuses below.
        if (gethostname(h, sizeof h - 1) != 0) h[0] = 0;
        std::string name = h;
        name = name.substr(0, name.find('.'));
        if (!mqtt_node_id_ok(name)) {
            err = "mqtt_node_id: the host name '" + name + "' does not make a node id; set mqtt_node_id";
            return false;
        }
        s.node_id = name;
    }
    if (!s.tls_ca.empty()) {
        if (!check_file("mqtt_tls_ca", s.tls_ca, err)) return false;
        // A port set by hand wins, even 1883; port_given tells that apart from the default of the
        // same value.
        if (!s.port_given) s.port = 8883;
    }
    if (!s.password_file.empty()) {
        if (s.username.empty()) {
            err = "mqtt_password_file needs mqtt_username";
            return false;
        }
        // Read here only so that a bad file is reported at once. The copy is wiped before the
        // result is looked at, so both ways out have it cleared.
        std::string pw;
        bool ok = mqtt_read_password(s.password_file, pw, err);
        mqtt_wipe(pw);
        if (!ok) return false;
    }
    return true;
}

}  // namespace recorder
