#include "recorder/store.h"

#include <fcntl.h>
#include <rrd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "recorder/files.h"

// librrd's client header has no C++ linkage of its own.
extern "C" {
#include <rrd_client.h>
}

namespace recorder {

namespace {

constexpr size_t kMaxKept = 100000;  // readings kept per file when writes keep failing

// A write that comes this long (in the readings' time) after the previous
// one of the file finds its pages written out long ago.
constexpr double kColdSeconds = 300;

// Drops the file's pages from the page cache before such a write. The cache
// may hold them in large folios (as the file was made, or read ahead for the
// graphs), and a write into one makes all of it dirty, to be written out
// whole: a dozen rows of an update would rewrite a few hundred kB. Dropped,
// the pages an update touches are read back one by one, and only those go
// out again. Pages still dirty stay (their writeback is started).
void drop_cached(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// librrd's message about the call that just failed. librrd often gives
// none where the system refused a write (a full file system, a file-size
// limit): then the reason is found by writing as much into the file's
// directory ourselves (write_probe), or it is the errno the call left.
std::string rrd_error(int saved_errno, const std::string& dir = "", size_t bytes = 0) {
    const char* m = rrd_get_error();
    std::string e = m ? m : "";
    rrd_clear_error();
    if (!e.empty()) return e;
    if (!dir.empty()) {
        std::string w = write_probe(dir, bytes);
        if (!w.empty()) return w;
    }
    return saved_errno ? strerror(saved_errno) : "librrd gave no reason";
}

// The file as it stands, to see it change: "" when missing.
std::string signature(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

const SystemClock kSystemClock;

bool energy_kind(Kind k) { return k == Kind::PulseBoard || k == Kind::PulseInput; }

std::string num(double v) {
    if (std::isnan(v)) return "U";
    char b[32];
    snprintf(b, sizeof b, "%.10g", v);
    return b;
}

}  // namespace

std::vector<std::string> rrd_layout(Kind kind, const Settings& s) {
    std::vector<std::string> a;
    const std::string hb = std::to_string(s.heartbeat);
    for (const std::string& n : ds_names(kind)) {
        std::string range = n == "temp" ? "-55:125" : n == "limit" ? "0:1" : n[0] == 'r' ? "0:255" : "0:U";
        a.push_back("DS:" + n + (n == "energy" ? ":DERIVE:" : ":GAUGE:") + hb + ":" + range);
    }
    const long step = s.step;
    auto rra = [&](const char* cf, long seconds, long rows) {
        a.push_back(std::string("RRA:") + cf + ":0.5:" + std::to_string(seconds / step) + ":" + std::to_string(rows));
    };
    // Two days of single steps (the 5-minute rows cover them when a step is
    // 5 minutes); MIN and MAX of single steps would equal AVERAGE.
    if (step < 300) rra("AVERAGE", step, 2 * 86400 / step);
    for (const char* cf : {"AVERAGE", "MIN", "MAX"}) {
        rra(cf, 300, 14 * 288);     // 2 weeks of 5 minutes
        rra(cf, 3600, 62 * 24);     // 2 months of hours
        rra(cf, 86400, 3653);       // 10 years of days
    }
    if (energy_kind(kind)) {
        // The counter at the end of each hour and day: exact kWh per day
        // and month from differences.
        rra("LAST", 3600, 62 * 24);
        rra("LAST", 86400, 3653);
    }
    return a;
}

std::string rrd_update_text(Kind kind, const Reading& r) {
    char t[40];
    snprintf(t, sizeof t, "%.6f", r.time);
    std::string s = t;
    for (const std::string& n : ds_names(kind)) s += ":" + num(ds_value(r, n));
    return s;
}

Store::Store(const Settings& s, Log log, bool touch, const Clock* clock)
    : s_(s), log_(std::move(log)), touch_(touch), clock_(clock ? *clock : kSystemClock) {}

Store::Entry& Store::entry(const Device& d) {
    Entry& e = entries_[d.id];
    if (e.checked && e.dev.kind != d.kind) {
        // The device became another kind: what was kept goes out first, then
        // the file is looked at again for the new layout.
        if (!e.readings.empty()) flush();
        e.checked = false;
    }
    e.dev = d;
    // A file found unusable is looked at again once it has changed, or the
    // clock has caught up with it.
    if (e.checked && !e.ok &&
        (signature(path(d)) != e.seen ||
         (e.ahead && e.stored <= clock_.now() + ahead_slack(s_))))
        e.checked = false;
    if (!e.checked) check(e);
    return e;
}

void Store::check(Entry& e) {
    e.checked = true;
    e.ok = true;
    e.ahead = false;
    e.why.clear();
    e.stored = 0;
    e.last = e.readings.empty() ? 0 : e.readings.back().time;
    const std::string p = path(e.dev);
    e.seen = signature(p);
    std::string what;
    const Found f = look_at(p, what);
    if (f == Found::Missing) return;  // made at the first write
    if (f == Found::Other) {
        // librrd would open it, and an open of a FIFO blocks.
        e.ok = false;
        e.why = p + ": " + what + ", not a regular file: left alone";
        return;
    }
    // What the RRD daemon still holds of the file goes in first, so its last
    // update is the one the daemon will go by.
    if (!s_.rrdcached.empty()) flush_through_daemon(p);
    rrd_clear_error();
    errno = 0;
    rrd_info_t* info = rrd_info_r(p.c_str());
    if (!info) {
        e.ok = false;
        e.why = p + " is no RRD file: " + rrd_error(errno) + ": move it away to start a new history";
        return;
    }
    unsigned long step = 0;
    std::map<std::string, std::string> types;
    std::map<std::string, unsigned long> beats;
    for (rrd_info_t* i = info; i; i = i->next) {
        std::string key = i->key;
        if (key == "step") step = i->value.u_cnt;
        if (key == "last_update") e.stored = static_cast<double>(i->value.u_cnt);
        if (key.compare(0, 3, "ds[") == 0) {
            size_t close = key.find("].");
            if (close == std::string::npos) continue;
            std::string ds = key.substr(3, close - 3), what = key.substr(close + 2);
            if (what == "type") types[ds] = i->value.u_str;
            if (what == "minimal_heartbeat") beats[ds] = i->value.u_cnt;
        }
    }
    rrd_info_free(info);
    e.last = e.stored;

    std::map<std::string, std::string> want;
    for (const std::string& n : ds_names(e.dev.kind)) want[n] = n == "energy" ? "DERIVE" : "GAUGE";
    if (types != want) {
        e.ok = false;
        e.why = p + " holds other data sources than the device's kind needs: move it away to start a new history";
        return;
    }
    if (step != static_cast<unsigned long>(s_.step)) {
        e.ok = false;
        e.why = p + " has a step of " + std::to_string(step) + " s, not " + std::to_string(s_.step) +
                " s: set step back or move the file away";
        return;
    }
    const double now = clock_.now();
    if (e.stored > now + ahead_slack(s_)) {
        // Every reading would be older than the file's last update, for as
        // long as that lies ahead: the history would stand still.
        e.ok = false;
        e.ahead = true;
        e.why = p + ": its last update, " + local_time(e.stored) + ", lies ahead of this machine's clock (" +
                local_time(now) + "), so no reading can go in before then. If the clock is right, move the file "
                "away (mv " + p + " " + p + ".ahead): a new history starts at once";
        return;
    }
    for (const auto& b : beats) {
        if (b.second == static_cast<unsigned long>(s_.heartbeat)) continue;
        if (!touch_) {
            log_(p + ": heartbeat of " + b.first + " is " + std::to_string(b.second) + " s, will be set to " +
                 std::to_string(s_.heartbeat) + " s");
            continue;
        }
        std::string arg = b.first + ":" + std::to_string(s_.heartbeat);
        const char* argv[] = {"tune", p.c_str(), "--heartbeat", arg.c_str(), nullptr};
        rrd_clear_error();
        errno = 0;
        if (rrd_tune(4, const_cast<char**>(argv)) != 0)
            log_(p + ": heartbeat of " + b.first + " not changed: " + rrd_error(errno));
        else
            log_(p + ": heartbeat of " + b.first + " set to " + std::to_string(s_.heartbeat) + " s");
    }
}

bool Store::usable(const Device& d, std::string& why) {
    Entry& e = entry(d);
    why = e.why;
    return e.ok;
}

Store::Add Store::add(const Device& d, const Reading& r) {
    Entry& e = entry(d);
    if (!e.ok) return Unusable;
    if (r.time == e.last) return Duplicate;
    if (r.time < e.last || r.time < e.stored) return Past;
    if (e.readings.size() >= kMaxKept) {
        if (e.dropped++ == 0)
            log_(path(d) + ": " + std::to_string(kMaxKept) + " readings kept and none written: the oldest are dropped");
        e.readings.erase(e.readings.begin());
    }
    e.readings.push_back(r);
    e.last = r.time;
    return Added;
}

bool Store::can_take(const Device& d, std::string& why) { return usable(d, why); }

double Store::history_end(const Device& d) {
    const Entry& e = entry(d);
    return e.last > e.stored ? e.last : e.stored;
}

void Store::reading_taken(const DeviceStatus& st) { add(st.device, st.last); }

double Store::last_time(const std::string& id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? 0 : it->second.last;
}

size_t Store::pending() const {
    size_t n = 0;
    for (const auto& e : entries_) n += e.second.readings.size();
    return n;
}

bool Store::create(Entry& e, std::string& err) {
    const std::string p = path(e.dev);
    const std::string tmp = p + ".new";
    std::vector<std::string> layout = rrd_layout(e.dev.kind, s_);
    std::vector<const char*> argv;
    size_t rows = 0;
    for (const std::string& a : layout) {
        argv.push_back(a.c_str());
        if (a.compare(0, 4, "RRA:") == 0) rows += std::stoul(a.substr(a.rfind(':') + 1));
    }
    // Starts just before the first reading: nothing is made up before it.
    time_t start = static_cast<time_t>(std::floor(e.readings.front().time)) - 1;
    // Whatever stands at the temporary name goes first (librrd would open
    // a FIFO there and block, or follow a link).
    unlink(tmp.c_str());
    rrd_clear_error();
    errno = 0;
    if (rrd_create_r2(tmp.c_str(), static_cast<unsigned long>(s_.step), start, 1, nullptr, nullptr,
                      static_cast<int>(argv.size()), argv.data()) != 0) {
        const int saved = errno;
        unlink(tmp.c_str());
        // About the size of the file: rows of 8-byte values per data source.
        err = p + ": not made: " + rrd_error(saved, s_.rrd_dir, rows * ds_names(e.dev.kind).size() * 8 + 4096);
        return false;
    }
    // Made whole under another name, then renamed: a half-made file never
    // stands under the real name.
    if (rename(tmp.c_str(), p.c_str()) != 0) {
        err = p + ": not made: " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    e.stored = static_cast<double>(start);
    e.made = e.readings.front().time;
    return true;
}

bool Store::flush_through_daemon(const std::string& p) {
    rrd_clear_error();
    bool ok = rrdc_flush_if_daemon(s_.rrdcached.c_str(), absolute_path(p).c_str()) == 0;
    rrd_clear_error();
    return ok;
}

bool Store::update(const std::string& p, std::vector<const char*>& argv, std::string& why) {
    rrd_clear_error();
    if (s_.rrdcached.empty()) {
        // Skipping what is not newer than the file's last update keeps one
        // such reading from losing all after it.
        errno = 0;
        if (rrd_updatex_r(p.c_str(), nullptr, RRD_SKIP_PAST_UPDATES, static_cast<int>(argv.size()), argv.data()) == 0)
            return true;
        why = rrd_error(errno, s_.rrd_dir, 4096);
        return false;
    }
    // Through the RRD daemon: it keeps the updates and writes them out as it
    // is set to. Connecting again is nothing while the connection stands.
    if (rrdc_connect(s_.rrdcached.c_str()) != 0) {
        why = "the RRD daemon at " + s_.rrdcached + " is not reached: " + rrd_error(errno);
        daemon_down_ = true;
        return false;
    }
    if (rrdc_update(absolute_path(p).c_str(), static_cast<int>(argv.size()), argv.data()) == 0) return true;
    why = "the RRD daemon at " + s_.rrdcached + " did not take the update: " + rrd_error(errno);
    return false;
}

bool Store::young(const Entry& e) const {
    if (!e.ok) return false;
    if (!e.made) return e.stored == 0;  // no file when it was looked at, none made since
    return e.last - e.made < s_.write_every;
}

bool Store::young(const std::string& id) const {
    auto it = entries_.find(id);
    return it != entries_.end() && young(it->second);
}

void Store::step(const std::vector<DeviceStatus>&, double) { write_young(); }

void Store::failed(Entry& e, const std::string& why) {
    if (why != e.failure)
        log_(why + " (" + std::to_string(e.readings.size()) + " readings kept for the next write)");
    e.failure = why;
}

void Store::flush() { write_kept(false); }

void Store::write_young() { write_kept(true); }

void Store::write_kept(bool young_only) {
    bool tried_daemon = false;
    daemon_down_ = false;
    for (auto& it : entries_) {
        Entry& e = it.second;
        if (young_only && !young(e)) continue;
        e.before_flush = e.readings.size();
        if (e.readings.empty() || !e.ok) continue;
        const std::string p = path(e.dev);
        std::string what, err;
        const Found f = look_at(p, what);
        if (f == Found::Other) {
            failed(e, p + ": " + what + ", not a regular file: left alone, nothing written");
            continue;
        }
        if (f == Found::Missing && !create(e, err)) {
            failed(e, err);
            continue;
        }
        std::vector<std::string> texts;
        texts.reserve(e.readings.size());
        for (const Reading& r : e.readings) texts.push_back(rrd_update_text(e.dev.kind, r));
        std::vector<const char*> argv;
        for (const std::string& t : texts) argv.push_back(t.c_str());
        if (s_.rrdcached.empty() && e.readings.back().time - e.stored >= kColdSeconds) drop_cached(p);
        tried_daemon = tried_daemon || !s_.rrdcached.empty();
        std::string why;
        if (update(p, argv, why)) {
            e.stored = e.readings.back().time;
            e.readings.clear();
            if (!e.failure.empty()) log_(p + ": written again");
            e.failure.clear();
            continue;
        }
        if (daemon_down_) {
            // Said once until the daemon is reached again; the readings
            // stay for every file.
            if (!daemon_told_) log_("RRD writes: " + why + "; readings are kept until it is back");
            daemon_told_ = true;
            e.failure = why;
            continue;
        }
        failed(e, p + ": write failed: " + why);
        // A batch stops at its first failure: what went in stays in.
        if (look_at(p, what) != Found::Regular) continue;
        if (!s_.rrdcached.empty()) flush_through_daemon(p);
        time_t last = rrd_last_r(p.c_str());
        rrd_clear_error();
        if (last > 0) {
            e.stored = static_cast<double>(last);
            size_t keep = 0;
            while (keep < e.readings.size() && e.readings[keep].time <= e.stored) ++keep;
            e.readings.erase(e.readings.begin(), e.readings.begin() + static_cast<long>(keep));
        }
    }
    if (tried_daemon && !daemon_down_ && daemon_told_) {
        log_("RRD writes: the RRD daemon at " + s_.rrdcached + " is reached again");
        daemon_told_ = false;
    }
}

unsigned long Store::report_end() {
    unsigned long kept = 0, written = 0, lost = 0;
    for (auto& it : entries_) {
        const Entry& e = it.second;
        const unsigned long before = e.before_flush, left = e.readings.size();
        if (before == 0 && e.dropped == 0) continue;
        const unsigned long wrote = before > left ? before - left : 0;
        const unsigned long gone = left + e.dropped;
        kept += before;
        written += wrote;
        lost += gone;
        std::string line = label(e.dev) + ": " + std::to_string(wrote) + " of " + std::to_string(before) +
                           " kept readings written";
        if (left) line += ", " + std::to_string(left) + " lost: " + (e.failure.empty() ? e.why : e.failure);
        if (e.dropped) line += ", " + std::to_string(e.dropped) + " dropped before (too many kept)";
        log_(line);
    }
    if (kept == 0 && lost == 0) return 0;
    if (lost == 0)
        log_("wrote " + std::to_string(written) + " kept readings");
    else
        log_("wrote " + std::to_string(written) + " of " + std::to_string(kept) + " kept readings; " +
             std::to_string(lost) + " readings lost");
    return lost;
}

}  // namespace recorder
