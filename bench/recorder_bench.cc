// bench-recorder: the recorder's core at the daemon's cadence, for
// bench/run-recorder.
//
//   bench-recorder day MODE SCENARIO DAEMON_CONFIG WORKDIR TMPDIR CYCLE_S DAYS [EXPIRE_S FLUSHER_S]
//   bench-recorder live CONFIG
//
// day: a day (or DAYS) of the daemon's value files in compressed time. This
// process plays the daemon: the simulator's bus model (with its drift)
// answers each poll, the daemon's own decoding and file writing make the
// value and raw files in TMPDIR/out (tmpfs, as /run/quillbrix is), each
// file's modification time set to the simulated moment, at the daemon's
// cadence: every CYCLE_S seconds the listing, whose pulse-counter line
// writes the pulse inputs' files, then one poll every 0.101 s from the
// highest table entry down, 1.501 s after the cycle began. The recorder's
// core takes them as main does (events after every write, step once a
// step); MODE kept: a write and a drawing every write_every (1800 s);
// MODE each: one RRD update per reading (a write after every event), no
// drawing. RRD files in WORKDIR/rrd (on disk), pages in TMPDIR/www (tmpfs).
//
// The kernel's writeback is played too, as it runs beside a recorder in
// real time: a file's dirty pages are written out once they have been dirty
// for EXPIRE_S seconds, at the flusher's wake-ups every FLUSHER_S seconds
// (default: this machine's dirty_expire_centisecs and
// dirty_writeback_centisecs). write_bytes in /proc/self/io counts a page
// when it becomes dirty, so it counts what goes to the disk. The first
// write_every seconds make the files and are left out; then DAYS days are
// measured.
//
// One line of "key=value" on standard output at the end.
//
// live: the baseline beside the real recorder in real time: the recorder's
// core from CONFIG (a quillbrix-rrd configuration) with one RRD update per
// reading and no drawing, until SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bus.h"
#include "daemon_files.h"
#include "recorder/daemon_conf.h"
#include "recorder/graphs.h"
#include "recorder/pages.h"
#include "recorder/recorder.h"
#include "recorder/settings.h"
#include "recorder/site.h"
#include "recorder/store.h"

using namespace recorder;

namespace {

SystemClock the_clock;

[[noreturn]] void fail(const std::string& m) {
    fprintf(stderr, "bench-recorder: %s\n", m.c_str());
    exit(2);
}

std::string read_all(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) fail(path + ": " + strerror(errno));
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

long proc_number(const char* path, const char* key) {
    std::string t = read_all(path);
    size_t at = t.find(key);
    return at == std::string::npos ? -1 : atol(t.c_str() + at + strlen(key));
}

double thread_cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double mono() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU and wall time of the calls made between start() and stop().
struct Meter {
    double cpu = 0, wall = 0;
    double c0 = 0, w0 = 0;
    void start() { c0 = thread_cpu(), w0 = mono(); }
    void stop() { cpu += thread_cpu() - c0, wall += mono() - w0; }
};

void write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail(path + ": write failed");
    close(fd);
}

void set_mtime(const std::string& path, double when) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(std::floor(when));
    t[0].tv_nsec = t[1].tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
    if (utimensat(AT_FDCWD, path.c_str(), t, 0) != 0) fail(path + ": utimensat: " + strerror(errno));
}

// One table entry of the daemon and its files.
struct Entry {
    std::string id, raw_file, value_file, sbm;
    unsigned imp = 1000;
    bool pulse = false;
    int input = -1;
};

// The kernel's writeback of the RRD files, in simulated time.
struct Writeback {
    double expire = 30, every = 5;
    std::map<std::string, double> dirty_since;
    double next_tick = 0;
    unsigned long written = 0;

    void dirtied(const std::string& path, double now) { dirty_since.emplace(path, now); }
    static void write_out(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        close(fd);
    }
    void run_to(double now) {
        for (; next_tick <= now; next_tick += every)
            for (auto it = dirty_since.begin(); it != dirty_since.end();) {
                if (next_tick - it->second >= expire) {
                    write_out(it->first);
                    ++written;
                    it = dirty_since.erase(it);
                } else {
                    ++it;
                }
            }
    }
    void all(const std::vector<std::string>& paths) {
        for (const std::string& p : paths) write_out(p);
        dirty_since.clear();
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int day(int argc, char** argv) {
    if (argc != 9 && argc != 11)
        fail("usage: bench-recorder day MODE SCENARIO DAEMON_CONFIG WORKDIR TMPDIR CYCLE_S DAYS [EXPIRE_S FLUSHER_S]");
    const std::string mode = argv[2], scenario = argv[3], daemon_config = argv[4], work = argv[5], tmp = argv[6];
    const double cycle = atof(argv[7]), days = atof(argv[8]);
    const bool kept = mode == "kept";
    if (!kept && mode != "each") fail("MODE is kept or each");
    if (!(cycle > 1.6) || !(days > 0)) fail("CYCLE_S must be over 1.6 s, DAYS above 0");

    Settings s;
    s.outdir = tmp + "/out";
    s.www_dir = tmp + "/www";
    s.lock_file = tmp + "/lock";
    s.rrd_dir = work + "/rrd";
    s.daemon_config = daemon_config;
    for (const std::string& d : {s.outdir, s.rrd_dir})
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) fail(d + ": " + strerror(errno));

    sim::Bus bus;
    try {
        bus.load(read_all(scenario), scenario);
    } catch (const sim::BadScenario& e) {
        fail(e.what());
    }
    if (!bus.drifts()) fail(scenario + ": no drift, the values would stand still");
    std::string conf, err;
    if (!read_daemon_config(daemon_config, conf, err)) fail(err);

    // The daemon's table and the files of each entry.
    std::vector<Entry> table;
    for (const sim::Entry& te : bus.table()) {
        const sim::Device& d = bus.devices()[te.dev];
        Entry e;
        e.pulse = d.kind == sim::Kind::Pulse;
        e.input = te.input;
        e.id = e.pulse ? (te.input == 0 ? "S01" : "S02") : d.id;
        DaemonEntry de = daemon_entry(conf, e.id);
        e.raw_file = s.outdir + "/" + de.entry_name + ".txt";
        e.value_file = s.outdir + "/" + de.value_stem + "v.txt";
        e.sbm = de.model;
        e.imp = de.imp;
        table.push_back(e);
    }

    Writeback wb;
    wb.expire = argc == 11 ? atof(argv[9]) : proc_number("/proc/sys/vm/dirty_expire_centisecs", "") / 100.0;
    wb.every = argc == 11 ? atof(argv[10]) : proc_number("/proc/sys/vm/dirty_writeback_centisecs", "") / 100.0;
    if (!(wb.expire >= 0) || !(wb.every > 0)) fail("no writeback settings (EXPIRE_S from 0, FLUSHER_S above 0)");

    const Log log = [](const std::string& m) { fprintf(stderr, "bench-recorder: %s\n", m.c_str()); };
    Recorder rec(s, the_clock, log, Log{});
    Store store(s, log);
    Site site(s, log);
    rec.add_output(store);  // the site is drawn by hand, timed
    // Simulated time begins a little ahead of the clock, so no reading is
    // stale by the wall clock either.
    const double t0 = std::floor(the_clock.now()) + 60;
    if (!rec.start(err)) fail(err);

    const double warm = s.write_every, end = warm + days * 86400;
    Meter core, flushes, draws;
    std::vector<double> draw_walls, draw_cpus;
    double first_draw_wall = 0, first_draw_cpu = 0;
    long wb_start = 0, wb_end = 0;
    double core_cpu_start = 0, flush_cpu_start = 0;
    unsigned long readings = 0, readings_start = 0, writes = 0, writes_start = 0;
    std::set<std::string> pending;  // RRD files with readings kept
    bool measuring = false;
    double next_step = s.step, next_write = s.write_every;
    // Devices without a name in the configuration are learned from their
    // first value file: the RRD files by the recorder's own rule, ID.rrd.
    std::vector<std::string> rrd_files;
    std::map<std::string, std::string> rrd_of;  // value file -> RRD file
    for (const Entry& e : table) {
        rrd_files.push_back(s.rrd_dir + "/" + e.id + ".rrd");
        rrd_of[e.value_file] = rrd_files.back();
    }
    wb.next_tick = wb.every;

    auto flush = [&](double now) {
        flushes.start();
        rec.flush();
        flushes.stop();
        ++writes;
        for (const std::string& p : pending) wb.dirtied(p, now);
        pending.clear();
    };
    auto draw = [&](double now) {
        const std::vector<DeviceStatus> st = rec.status();
        Meter m;
        m.start();
        site.draw(st, t0 + now);
        m.stop();
        draws.cpu += m.cpu, draws.wall += m.wall;
        if (first_draw_wall == 0) {
            first_draw_wall = m.wall, first_draw_cpu = m.cpu;
        } else if (measuring) {
            draw_walls.push_back(m.wall);
            draw_cpus.push_back(m.cpu);
        }
    };
    // Everything due up to simulated time `now`, in order.
    auto timers = [&](double now) {
        for (;;) {
            double next = std::min({next_step, next_write, wb.next_tick, measuring ? end : warm + 0.5});
            if (next > now) break;
            if (next == wb.next_tick) {
                wb.run_to(next);
            } else if (next == next_step) {
                core.start();
                rec.step();
                core.stop();
                next_step += s.step;
            } else if (next == next_write) {
                if (kept) {
                    flush(next);
                    draw(next);
                }
                next_write += s.write_every;
            } else if (!measuring) {
                // The files are made: from a clean start, the measured days.
                wb.all(rrd_files);
                measuring = true;
                wb_start = proc_number("/proc/self/io", "write_bytes:");
                core_cpu_start = core.cpu, flush_cpu_start = flushes.cpu;
                readings_start = readings, writes_start = writes;
            } else {
                return false;
            }
        }
        return true;
    };
    auto reading = [&](const Entry& e, const std::string& text, double when) {
        write_text(e.value_file, text);
        set_mtime(e.value_file, t0 + when);
        pending.insert(rrd_of[e.value_file]);
        ++readings;
    };
    auto taken = [&](double now) {
        core.start();
        rec.events();
        core.stop();
        if (!kept) flush(now);
    };

    const int n = static_cast<int>(table.size());
    for (long c = 0;; ++c) {
        const double begin = static_cast<double>(c) * cycle;
        // The listing, 1 s after the list command: the pulse-counter line
        // writes both inputs' files.
        double t = begin + 1.0;
        if (!timers(t)) break;
        bus.set_clock(t);
        for (const std::string& line : bus.command("$?").lines) {
            unsigned long a, b;
            if (sscanf(line.c_str(), "$S0;%lu;%lu", &a, &b) != 2) continue;
            for (const Entry& e : table) {
                if (!e.pulse) continue;
                daemon_energy_file(e.value_file, static_cast<uint32_t>(e.input == 0 ? a : b), e.imp);
                set_mtime(e.value_file, t0 + t);
                pending.insert(rrd_of[e.value_file]);
                ++readings;
            }
            taken(t);
        }
        // The polls, from the highest entry down.
        for (int k = 0; k < n; ++k) {
            const int i = n - 1 - k;
            const Entry& e = table[static_cast<size_t>(i)];
            t = begin + 1.501 + 0.101 * k;
            if (!timers(t)) break;
            bus.set_clock(t);
            std::string line = bus.command("$" + std::to_string(i)).lines.at(0);
            std::string field = line.substr(line.find(';', line.find(';') + 1) + 1);
            // The raw file: the nine data bytes, each with its separator.
            write_text(e.raw_file, field.substr(0, 27));
            set_mtime(e.raw_file, t0 + t);
            std::string value;
            if (!e.pulse && daemon_value_text(field, e.id, e.sbm, value)) reading(e, value, t);
            taken(t);
        }
        if (t >= end) break;
    }
    wb_end = proc_number("/proc/self/io", "write_bytes:");
    wb.all(rrd_files);

    // All graphs of every device at once, with the measured history.
    Meter all;
    int drawn = 0;
    if (kept) {
        GraphDrawer fresh;
        all.start();
        const std::vector<DeviceStatus> st = rec.status();
        for (const DeviceStatus& d : st)
            drawn += fresh.draw(d.device, rrd_path(s, d.device.id), s.www_dir, static_cast<time_t>(t0 + end)).drawn;
        std::string failed;
        site.write_pages(st, t0 + end, failed);
        all.stop();
    }

    const double measured = end - warm;
    const double devices = static_cast<double>(rrd_files.size());
    printf("mode=%s devices=%.0f cycle_s=%.3f simulated_s=%.0f readings=%lu writes=%lu write_bytes=%ld "
           "bytes_per_device_day=%.0f core_cpu_s=%.4f core_cpu_pct=%.5f flush_cpu_s=%.4f draws=%zu "
           "draw_median_s=%.4f draw_max_s=%.4f draw_cpu_median_s=%.4f first_draw_s=%.4f first_draw_cpu_s=%.4f "
           "all_graphs=%d all_graphs_s=%.4f all_graphs_cpu_s=%.4f writebacks=%lu hwm_kb=%ld expire_s=%.0f "
           "flusher_s=%.0f\n",
           mode.c_str(), devices, cycle, measured, readings - readings_start, writes - writes_start, wb_end - wb_start,
           static_cast<double>(wb_end - wb_start) / devices / (measured / 86400), core.cpu - core_cpu_start,
           100 * (core.cpu - core_cpu_start) / measured, flushes.cpu - flush_cpu_start, draw_walls.size(),
           median(draw_walls), draw_walls.empty() ? 0 : *std::max_element(draw_walls.begin(), draw_walls.end()),
           median(draw_cpus), first_draw_wall, first_draw_cpu, drawn, all.wall, all.cpu, wb.written,
           proc_number("/proc/self/status", "VmHWM:"), wb.expire, wb.every);
    return 0;
}

int live(int argc, char** argv) {
    if (argc != 3) fail("usage: bench-recorder live CONFIG");
    Settings s;
    std::string err;
    if (!load_settings(argv[2], s, err)) fail(err);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (mkdir(s.rrd_dir.c_str(), 0755) != 0 && errno != EEXIST) fail(s.rrd_dir + ": " + strerror(errno));
    const Log log = [](const std::string& m) { fprintf(stderr, "bench-recorder: %s\n", m.c_str()); };
    Recorder rec(s, the_clock, log, Log{});
    Store store(s, log);
    rec.add_output(store);
    if (!rec.start(err)) fail(err);
    rec.flush();
    using Mono = std::chrono::steady_clock;
    auto next_step = Mono::now() + std::chrono::seconds(s.step);
    for (;;) {
        auto now = Mono::now();
        long ms = next_step > now
                      ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(next_step - now).count()) + 1
                      : 0;
        pollfd p[2] = {{sfd, POLLIN, 0}, {rec.fd(), POLLIN, 0}};
        int r = poll(p, 2, static_cast<int>(ms));
        if (r < 0 && errno != EINTR) fail(std::string("poll: ") + strerror(errno));
        if (r > 0 && (p[0].revents & POLLIN)) break;
        if (r > 0 && (p[1].revents & POLLIN)) {
            rec.events();
            rec.flush();  // one update per reading
        }
        if (Mono::now() >= next_step) {
            rec.step();
            rec.flush();
            next_step += std::chrono::seconds(s.step);
        }
    }
    rec.flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "day") return day(argc, argv);
    if (what == "live") return live(argc, argv);
    fail("usage: bench-recorder day ... | live CONFIG");
}
