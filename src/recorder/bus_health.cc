#include "recorder/bus_health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "recorder/files.h"

namespace recorder {

const char* fault_label(Fault f) {
    switch (f) {
    case Fault::CheckByte: return "check_byte";
    case Fault::Crc: return "crc";
    case Fault::SensorGone: return "sensor_gone";
    case Fault::BusShorted: return "bus_shorted";
    case Fault::NotRegular: return "not_regular_file";
    case Fault::Other: break;
    }
    return "other";
}

bool failed_poll(Fault f) {
    return f == Fault::CheckByte || f == Fault::Crc || f == Fault::SensorGone || f == Fault::BusShorted;
}

namespace {

bool digits(std::string_view s, size_t at, int& v) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "dd.mm.yy hh:mm:ss" as local time.
bool parse_stamp(std::string_view s, double& t) {
    if (s.size() != 17 || s[2] != '.' || s[5] != '.' || s[8] != ' ' || s[11] != ':' || s[14] != ':') return false;
    int d, mo, y, h, mi, se;
    if (!digits(s, 0, d) || !digits(s, 3, mo) || !digits(s, 6, y) || !digits(s, 9, h) || !digits(s, 12, mi) ||
        !digits(s, 15, se))
        return false;
    if (d < 1 || d > 31 || mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return false;
    // mktime costs more than all the rest of a line: the start of the
    // hour, once per hour of the log (an hour is whole minutes in every
    // time zone of the day's date, but for the hour a clock is set back).
    thread_local char hour_key[11] = {};
    thread_local double hour_start = 0;
    thread_local bool hour_ok = false;
    if (memcmp(hour_key, s.data(), 11) != 0) {
        struct tm tm = {};
        tm.tm_mday = d;
        tm.tm_mon = mo - 1;
        tm.tm_year = y + 100;
        tm.tm_hour = h;
        tm.tm_isdst = -1;
        time_t v = mktime(&tm);
        hour_ok = v != static_cast<time_t>(-1) && tm.tm_mday == d && tm.tm_hour == h;
        hour_start = static_cast<double>(v);
        memcpy(hour_key, s.data(), 11);
    }
    if (!hour_ok) return false;
    t = hour_start + mi * 60 + se;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The kind of an "err crc bus" entry by its data field: bytes 0 to 8 at
// characters 3k and 3k+1, all FF (nobody answered) or all 00 (a short).
Fault scratchpad_fault(std::string_view field) {
    bool ff = true, zero = true;
    for (size_t k = 0; k < 9; ++k) {
        if (3 * k + 1 >= field.size()) return Fault::Crc;
        int a = hex_digit(field[3 * k]), b = hex_digit(field[3 * k + 1]);
        if (a < 0 || b < 0) return Fault::Crc;
        int v = a * 16 + b;
        if (v != 0xFF) ff = false;
        if (v != 0) zero = false;
    }
    return ff ? Fault::SensorGone : zero ? Fault::BusShorted : Fault::Crc;
}

}  // namespace

ErrLine parse_err_line(std::string_view line) {
    ErrLine e;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // STAMP;NAME;MARKER;FIELD;
    std::string_view f[4];
    size_t n = 0, at = 0;
    while (n < 4) {
        size_t semi = line.find(';', at);
        if (semi == std::string_view::npos) break;
        f[n++] = line.substr(at, semi - at);
        at = semi + 1;
    }
    if (n == 0) return e;
    e.stamped = parse_stamp(f[0], e.time);
    if (n < 4 || !e.stamped) return e;  // no entry of the daemon's shape: Other, with no name
    e.name = f[1];
    if (f[2] == "err cnc ser")
        e.fault = Fault::CheckByte;
    else if (f[2] == "err crc bus")
        e.fault = scratchpad_fault(f[3]);
    else if (f[2] == "err not a regular file")
        e.fault = Fault::NotRegular;
    return e;
}

namespace {

// Faults of every kind, or only of those that cost a poll its reading.
template <class Counts>
uint64_t sum_of(const Counts& c, bool failed_polls_only = false) {
    uint64_t n = 0;
    for (int f = 0; f < kFaults; ++f)
        if (!failed_polls_only || failed_poll(static_cast<Fault>(f))) n += c[f];
    return n;
}

}  // namespace

uint64_t HealthCounts::faults_total() const { return sum_of(total); }
uint64_t HealthCounts::faults_hour() const { return sum_of(hour); }
uint64_t HealthCounts::faults_day() const { return sum_of(day); }
uint64_t HealthCounts::failed_hour() const { return sum_of(hour, true); }
uint64_t HealthCounts::failed_day() const { return sum_of(day, true); }
double HealthCounts::good_share_hour() const {
    uint64_t all = readings_hour + failed_hour();
    return all ? static_cast<double>(readings_hour) / static_cast<double>(all) : NAN;
}
double HealthCounts::good_share_day() const {
    uint64_t all = readings_day + failed_day();
    return all ? static_cast<double>(readings_day) / static_cast<double>(all) : NAN;
}

std::string health_text(const HealthCounts& c) {
    double share = c.good_share_day();
    uint64_t faults = c.faults_day();
    if (std::isnan(share) && faults == 0) return "no readings yet";
    char buf[96];
    std::string s;
    if (!std::isnan(share)) {
        // Never "100.0 %" while a poll failed, never "0.0 %" while one was good.
        double pct = share * 100;
        if (pct > 99.9 && pct < 100) pct = 99.9;
        if (pct > 0 && pct < 0.1) pct = 0.1;
        snprintf(buf, sizeof buf, "%.1f %%", pct);
        s = buf;
        s += " \xC2\xB7 ";
    }
    snprintf(buf, sizeof buf, "%llu fault%s in 24 h", static_cast<unsigned long long>(faults), faults == 1 ? "" : "s");
    return s + buf;
}

namespace {

constexpr int kMinutes = 60, kHours = 24;
static_assert(kFaultHours <= kHours, "the hours shown are kept");
constexpr size_t kMaxKeys = 1024;  // devices and unknown names counted apart; the rest under ""
const std::string kNoName;
constexpr size_t kHead = 64;  // bytes of the log's start kept to know it again

struct Bucket {
    int64_t idx = -1;  // minute or hour since the epoch
    uint32_t f[kFaults] = {};
    uint32_t good = 0;
};

struct Counts {
    uint64_t total[kFaults] = {};
    uint64_t readings = 0;
    double last_reading = 0;  // the time of the latest good reading counted
    Bucket minute[kMinutes];
    Bucket hour[kHours];
};

int64_t floor_div(double t, double unit) { return static_cast<int64_t>(std::floor(t / unit)); }

// The bucket of idx in a ring of n, emptied when it held an older one;
// null when it holds a newer one (idx is out of the window).
Bucket* slot(Bucket* ring, int n, int64_t idx) {
    if (idx < 0) return nullptr;
    Bucket& b = ring[idx % n];
    if (b.idx > idx) return nullptr;
    if (b.idx != idx) b = Bucket{idx, {}, 0};
    return &b;
}

std::string escape_key(const std::string& k) {
    if (k.empty()) return "-";
    std::string s;
    for (unsigned char c : k) {
        if (c <= ' ' || c == '%' || c >= 0x7f || (c == '-' && k.size() == 1)) {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            s += b;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

bool unescape_key(const std::string& s, std::string& k) {
    k.clear();
    if (s == "-") return true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            k += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        int a = hex_digit(s[i + 1]), b = hex_digit(s[i + 2]);
        if (a < 0 || b < 0) return false;
        k += static_cast<char>(a * 16 + b);
        i += 2;
    }
    return true;
}

std::string to_hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h.empty() ? "-" : h;
}

bool from_hex(const std::string& h, std::string& s) {
    s.clear();
    if (h == "-") return true;
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        int a = hex_digit(h[i]), b = hex_digit(h[i + 1]);
        if (a < 0 || b < 0) return false;
        s += static_cast<char>(a * 16 + b);
    }
    return true;
}

constexpr const char* kStateHead = "quillbrix-rrd bus health 1";

}  // namespace

struct BusHealth::Impl {
    HealthSettings s;
    std::map<std::string, std::string> names;
    std::map<std::string, Counts> devs;
    HealthStats stats;

    // Where the log has been read to: its file (device and inode), the
    // offset of the first byte not taken, the first bytes of the file (to
    // know it again after a truncation and a regrowth past the offset),
    // and whether a line too long is being skipped to its end.
    bool have = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t off = 0;
    std::string head;
    bool skipping = false;

    int fd = -1;               // the log, open, at dev/ino
    uint64_t seen_size = 0;    // its size when last read: no read while it stays
    bool lines_changed = false, readings_changed = false;
    double now = 0;            // of the poll going on

    ~Impl() {
        if (fd >= 0) close(fd);
    }

    std::string key_of(std::string_view name) const {
        std::string n(name);
        auto it = names.find(n);
        if (it != names.end()) return it->second;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) {
            std::string stem = n.substr(0, n.size() - 4);
            it = names.find(stem);
            if (it != names.end()) return it->second;
            if (!stem.empty() && (stem.back() == 'v' || stem.back() == 'e')) {
                it = names.find(stem.substr(0, stem.size() - 1));
                if (it != names.end()) return it->second;
            }
        }
        return n;
    }

    void count(const std::string& name, Fault f, double t) {
        // Names nobody knows come from the log's text: a log full of made-up
        // ones must not grow the counts (and the state) without end.
        const bool room = devs.count(name) || devs.size() + (devs.count(kNoName) ? 0 : 1) < kMaxKeys;
        const std::string& key = room ? name : kNoName;
        Counts& c = devs[key];
        int k = static_cast<int>(f);
        ++c.total[k];
        if (Bucket* b = slot(c.minute, kMinutes, floor_div(t, 60))) ++b->f[k];
        if (Bucket* b = slot(c.hour, kHours, floor_div(t, 3600))) ++b->f[k];
        lines_changed = true;
    }

    void line(std::string_view text) {
        ++stats.lines;
        if (text.size() > kMaxErrLine) {
            ++stats.too_long;
            count("", Fault::Other, now);
            return;
        }
        ErrLine e = parse_err_line(text);
        double t = e.stamped && e.time <= now ? e.time : now;
        count(e.name.empty() ? std::string() : key_of(e.name), e.fault, t);
    }

    // Reads fd from `from` to its end, taking every whole line; returns the
    // offset after the last line taken. finished: the file will not grow
    // again (rotated away), so a last line without its end is taken too.
    bool read_lines(int f, uint64_t& from, bool finished, std::string& err) {
        static char buf[1 << 16];
        std::string carry;
        uint64_t pos = from;
        for (;;) {
            ssize_t n = pread(f, buf, sizeof buf, static_cast<off_t>(pos));
            ++stats.reads;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = s.err_log + ": " + strerror(errno);
                return false;
            }
            if (n == 0) break;
            size_t start = 0;
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                if (buf[i] != '\n') continue;
                if (skipping) {
                    skipping = false;
                } else if (carry.empty()) {
                    line(std::string_view(buf + start, i - start));
                } else {
                    carry.append(buf + start, i - start);
                    line(carry);
                    carry.clear();
                }
                start = i + 1;
                from = pos + i + 1;
            }
            pos += static_cast<uint64_t>(n);
            size_t rest = static_cast<size_t>(n) - start;
            if (skipping) {
                from = pos;
            } else if (carry.size() + rest > kMaxErrLine) {
                ++stats.lines;
                ++stats.too_long;
                count("", Fault::Other, now);
                carry.clear();
                skipping = true;
                from = pos;
            } else {
                carry.append(buf + start, rest);
            }
        }
        if (finished) {
            if (!carry.empty()) line(carry);
            from = pos;
            skipping = false;
        }
        return true;
    }

    // The first bytes of the file open at f.
    std::string head_of(int f) {
        char b[kHead];
        ssize_t n = pread(f, b, sizeof b, 0);
        ++stats.reads;
        return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
    }

    bool same_start(int f) {
        if (head.empty()) return true;
        std::string h = head_of(f);
        return h.size() >= head.size() && h.compare(0, head.size(), head) == 0;
    }

    int open_log(const std::string& path, struct stat& st) {
        int f = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (f < 0) return -1;
        ++stats.stats;
        if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(f);
            return -1;
        }
        return f;
    }

    // The rest of the log as it was before a rotation, from the file it
    // went to: the old inode (renamed), or a copy holding our start at
    // least up to off (copied, then truncated).
    void bridge(bool by_inode, std::string& err) {
        struct stat st;
        int f = open_log(s.err_log + ".1", st);
        if (f < 0) return;
        bool ours = by_inode ? st.st_dev == dev && st.st_ino == ino
                             : static_cast<uint64_t>(st.st_size) >= off && !(st.st_dev == dev && st.st_ino == ino) &&
                                   same_start(f);
        if (ours && static_cast<uint64_t>(st.st_size) > off) {
            ++stats.bridged;
            uint64_t o = off;
            read_lines(f, o, true, err);
        }
        close(f);
    }

    void begin(int f, const struct stat& st) {
        if (fd >= 0 && fd != f) close(fd);
        fd = f;
        have = true;
        dev = st.st_dev;
        ino = st.st_ino;
        off = 0;
        head.clear();
        skipping = false;
        seen_size = 0;
    }

    bool poll(std::string& err) {
        struct stat st;
        ++stats.stats;
        bool there = stat(s.err_log.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0 && there && st.st_dev == dev && st.st_ino == ino) {
            uint64_t size = static_cast<uint64_t>(st.st_size);
            if (size == seen_size) return true;  // nothing new: no read
            if (size < off || !same_start(fd)) {
                // Truncated in place (copytruncate), perhaps written again
                // past where we were: the rest went to the copy.
                ++stats.truncations;
                bridge(false, err);
                begin(fd, st);
            }
            return take(st, err);
        }
        if (!there) {
            // Renamed away and not made anew yet: what is still written to
            // the old file (nothing, by the daemon) is taken from it.
            if (fd < 0) return true;
            struct stat old;
            ++stats.stats;
            if (fstat(fd, &old) != 0 || static_cast<uint64_t>(old.st_size) == seen_size) return true;
            return take(old, err);
        }
        // A file under the name we do not have open: the first, a new one
        // after a rotation, or after a restart.
        struct stat nst;
        int f = open_log(s.err_log, nst);
        if (f < 0) return true;  // gone again in between, or not a regular file
        if (fd >= 0) {
            // Rotated while we run: the old file's rest, to its end.
            ++stats.rotations;
            uint64_t o = off;
            if (!read_lines(fd, o, true, err)) {
                close(f);
                return false;
            }
            if (o > off) ++stats.bridged;
            close(fd);
            fd = -1;
            begin(f, nst);
        } else if (have && nst.st_dev == dev && nst.st_ino == ino) {
            // The file of the state kept: on from where we were.
            fd = f;
            if (static_cast<uint64_t>(nst.st_size) < off || !same_start(fd)) {
                ++stats.truncations;
                bridge(false, err);
                begin(f, nst);
            }
        } else {
            if (have) {
                // Rotated while we were not running.
                ++stats.rotations;
                bridge(true, err);
            }
            begin(f, nst);
        }
        return take(nst, err);
    }

    bool take(const struct stat& st, std::string& err) {
        if (!read_lines(fd, off, false, err)) return false;
        seen_size = static_cast<uint64_t>(st.st_size);
        if (head.size() < kHead && off > head.size()) head = head_of(fd).substr(0, std::min<uint64_t>(off, kHead));
        return true;
    }

    std::string state() const {
        std::ostringstream o;
        o << kStateHead << "\n";
        if (have)
            o << "log " << dev << " " << ino << " " << off << " " << (skipping ? 1 : 0) << " " << to_hex(head) << "\n";
        for (const auto& [k, c] : devs) {
            std::string ek = escape_key(k);
            o << "dev " << ek;
            for (uint64_t v : c.total) o << " " << v;
            char t[32];
            snprintf(t, sizeof t, "%.3f", c.last_reading);
            o << " " << c.readings << " " << t << "\n";
            auto ring = [&](const char* tag, const Bucket* b, int n) {
                for (int i = 0; i < n; ++i) {
                    if (b[i].idx < 0) continue;
                    o << tag << " " << ek << " " << b[i].idx;
                    for (uint32_t v : b[i].f) o << " " << v;
                    o << " " << b[i].good << "\n";
                }
            };
            ring("m", c.minute, kMinutes);
            ring("h", c.hour, kHours);
        }
        o << "end\n";
        return o.str();
    }

    bool load(const std::string& text) {
        std::istringstream in(text);
        std::string l;
        if (!std::getline(in, l) || l != kStateHead) return false;
        bool ended = false;
        while (std::getline(in, l)) {
            std::istringstream w(l);
            std::string tag, a;
            w >> tag;
            if (tag == "end") {
                ended = true;
                break;
            }
            if (tag == "log") {
                unsigned long long d, i, o;
                int sk;
                std::string h;
                if (!(w >> d >> i >> o >> sk >> h) || !from_hex(h, head)) return false;
                have = true;
                dev = static_cast<dev_t>(d);
                ino = static_cast<ino_t>(i);
                off = o;
                skipping = sk != 0;
                continue;
            }
            std::string key;
            if (!(w >> a) || !unescape_key(a, key)) return false;
            Counts& c = devs[key];
            if (tag == "dev") {
                for (uint64_t& v : c.total)
                    if (!(w >> v)) return false;
                if (!(w >> c.readings >> c.last_reading)) return false;
            } else if (tag == "m" || tag == "h") {
                Bucket b;
                if (!(w >> b.idx) || b.idx < 0) return false;
                for (uint32_t& v : b.f)
                    if (!(w >> v)) return false;
                if (!(w >> b.good)) return false;
                if (tag == "m")
                    c.minute[b.idx % kMinutes] = b;
                else
                    c.hour[b.idx % kHours] = b;
            } else {
                return false;
            }
        }
        return ended;
    }
};

BusHealth::BusHealth() : p_(new Impl) {}
BusHealth::~BusHealth() = default;

bool BusHealth::start(const HealthSettings& s, std::string& err) {
    p_.reset(new Impl);
    p_->s = s;
    std::ifstream in(s.state_file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        err = s.state_file + ": " + strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!p_->load(text)) {
        p_.reset(new Impl);
        p_->s = s;
        err = s.state_file + ": damaged, the bus's health is counted afresh from the start of " + s.err_log;
        return false;
    }
    return true;
}

void BusHealth::set_names(const std::map<std::string, std::string>& stem_to_id) { p_->names = stem_to_id; }

bool BusHealth::poll(double now, std::string& err) {
    p_->now = now;
    return p_->poll(err);
}

void BusHealth::reading(const std::string& id, double t) {
    Counts& c = p_->devs[id];
    ++c.readings;
    c.last_reading = std::max(c.last_reading, t);
    if (Bucket* b = slot(c.minute, kMinutes, floor_div(t, 60))) ++b->good;
    if (Bucket* b = slot(c.hour, kHours, floor_div(t, 3600))) ++b->good;
    p_->readings_changed = true;
}

HealthCounts BusHealth::counts(const std::string& key, double now) const {
    HealthCounts h;
    auto it = p_->devs.find(key);
    if (it == p_->devs.end()) return h;
    const Counts& c = it->second;
    for (int f = 0; f < kFaults; ++f) h.total[f] = c.total[f];
    h.readings_total = c.readings;
    h.last_reading = c.last_reading;
    int64_t m = floor_div(now, 60), hr = floor_div(now, 3600);
    for (const Bucket& b : c.minute) {
        if (b.idx < 0 || b.idx > m || b.idx <= m - kMinutes) continue;
        for (int f = 0; f < kFaults; ++f) h.hour[f] += b.f[f];
        h.readings_hour += b.good;
    }
    for (const Bucket& b : c.hour) {
        if (b.idx < 0 || b.idx > hr || b.idx <= hr - kHours) continue;
        for (int f = 0; f < kFaults; ++f) h.day[f] += b.f[f];
        h.readings_day += b.good;
    }
    return h;
}

std::vector<uint64_t> BusHealth::faults_per_hour(const std::string& key, double now) const {
    std::vector<uint64_t> out(kFaultHours, 0);
    auto it = p_->devs.find(key);
    if (it == p_->devs.end()) return out;
    const int64_t hr = floor_div(now, 3600);
    for (const Bucket& b : it->second.hour) {
        if (b.idx < 0 || b.idx > hr || b.idx <= hr - kFaultHours) continue;
        uint64_t n = 0;
        for (int f = 0; f < kFaults; ++f) n += b.f[f];
        out[static_cast<size_t>(kFaultHours - 1 - (hr - b.idx))] = n;
    }
    return out;
}

double BusHealth::last_reading(const std::string& key) const {
    auto it = p_->devs.find(key);
    return it == p_->devs.end() ? 0 : it->second.last_reading;
}

std::vector<std::string> BusHealth::keys() const {
    std::vector<std::string> k;
    for (const auto& [key, c] : p_->devs) k.push_back(key);
    return k;
}

bool BusHealth::save(std::string& err) {
    if (!p_->lines_changed && !p_->readings_changed) return true;
    if (p_->s.state_file.empty()) return true;
    if (!replace_file(p_->s.state_file, p_->state(), true, err)) return false;
    ++p_->stats.saves;
    p_->lines_changed = p_->readings_changed = false;
    return true;
}

const HealthStats& BusHealth::stats() const { return p_->stats; }

}  // namespace recorder

namespace recorder {

HealthSettings health_settings(const Settings& s) {
    HealthSettings h;
    h.err_log = s.outdir + (!s.outdir.empty() && s.outdir.back() == '/' ? "" : "/") + "err.txt";
    h.state_file = s.rrd_dir + "/bus-health.state";
    return h;
}

void HealthOutput::devices_known(const std::vector<DeviceStatus>& all) {
    std::map<std::string, std::string> names;
    for (const DeviceStatus& st : all) {
        names[st.device.id] = st.device.id;
        names[st.device.name] = st.device.id;
    }
    h_.set_names(names);
}

double HealthOutput::history_end(const Device& d) { return h_.last_reading(d.id); }

void HealthOutput::reading_taken(const DeviceStatus& st) { h_.reading(st.device.id, st.last.time); }

void HealthOutput::step(const std::vector<DeviceStatus>&, double now) {
    std::string err;
    tell(h_.poll(now, err), err);
}

void HealthOutput::draw(const std::vector<DeviceStatus>& all, double now) { step(all, now); }

void HealthOutput::flush() {
    std::string err;
    tell(h_.save(err), err);
}

void HealthOutput::tell(bool ok, const std::string& err) {
    if (ok) {
        told_.clear();
        return;
    }
    if (err != told_ && log_) log_("bus health: " + err);
    told_ = err;
}

}  // namespace recorder
