// quillbrix-rrd: keeps a history of the daemon's readings in RRD files.
//
//   quillbrix-rrd [-c FILE] [--once] [--check-config] [-v] [--forget ID]
//
// One process, one thread for everything it does with librrd; it never
// forks (a child would carry the name into the daemon's instance count).
// Since librrd keeps a little memory with every graph it draws, after
// reexec_drawings() graphs the process writes what it kept and executes its
// own program anew, in place (reexec.h).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "recorder/check.h"
#include "recorder/daemon_conf.h"
#include "recorder/discovery.h"
#include "recorder/files.h"
#include "recorder/lock.h"
#include "recorder/log.h"
#include "recorder/reexec.h"
#include "recorder/recorder.h"
#include "recorder/settings.h"
#include "recorder/store.h"

#ifdef QB_HAVE_GRAPHS
#include "recorder/graphs.h"
#endif
#ifdef QB_HAVE_PAGES
#include "recorder/pages.h"
#endif
#ifdef QB_HAVE_MQTT
#include "recorder/mqtt.h"

using namespace recorder;
#endif

namespace {

SystemClock the_clock;

const char kUsage[] =
    "usage: quillbrix-rrd [-c FILE] [--once] [--check-config] [-v] [--forget ID]\n"
    "  -c FILE         the configuration (default /etc/quillbrix/quillbrix-rrd.conf)\n"
    "  --once          take every value file once, write, draw, and end\n"
    "  --check-config  check the configuration, show what would be recorded, and end\n"
    "  -v              a line for every reading taken or rejected\n"
    "  --forget ID     clear the device's retained discovery on the MQTT broker, and end\n";

// The graphs from what the RRD files hold, then the pages. Returns the
// graphs librrd drew (or tried to).
unsigned long draw(const Recorder& rec, const Settings& s, const Clock& clock) {
    unsigned long n = 0;
#if defined(QB_HAVE_GRAPHS) || defined(QB_HAVE_PAGES)
    const std::vector<DeviceStatus> st = rec.status();
    const double now = clock.now();
#ifdef QB_HAVE_GRAPHS
    GraphDrawer::Result r = draw_graphs(st, s, now);
    n = static_cast<unsigned long>(r.drawn + r.failed);
#endif
#ifdef QB_HAVE_PAGES
    std::string err;
    write_pages(st, s, now, err);
#endif
#else
    (void)rec;
    (void)s;
#endif
    return n;
}

// The pages alone (no librrd call): the values, their age and staleness
// as they are now.
void write_pages_now(const Recorder& rec, const Settings& s, const Clock& clock) {
#ifdef QB_HAVE_PAGES
    std::string err;
    write_pages(rec.status(), s, clock.now(), err);
#else
    (void)rec;
    (void)s;
#endif
}

bool stop_pending(const sigset_t& stop) {
    sigset_t p;
    if (sigpending(&p) != 0) return false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigismember(&stop, sig) && sigismember(&p, sig)) return true;
    return false;
}

// MQTT again after an exec that failed, telling what a start would: the
// devices, then every reading there is.
void mqtt_again(const Settings& s, const Hooks& hooks, const Recorder& rec) {
#ifdef QB_HAVE_MQTT
    std::string err;
    if (!mqtt_start(s.mqtt, s.stale_after, the_clock, err)) {
        log_line("mqtt: " + err + "; going on without it");
        return;
    }
    const std::vector<DeviceStatus> st = rec.status();
    if (hooks.devices) hooks.devices(st);
    for (const DeviceStatus& d : st)
        if (d.has_reading && hooks.reading) hooks.reading(d);
#else
    (void)s;
    (void)hooks;
    (void)rec;
#endif
}

// Executes the program anew, once everything it kept is written and its
// configuration would start it: MQTT is stopped in order, the lock handed
// on. A stop signal that comes meanwhile waits for the new image, which
// ends in order on it. Returns only when it did not execute: "" when it is
// put off (a pending stop signal, or what put_off tells, once per reason),
// or why the exec failed.
std::string execute_anew(Recorder& rec, const std::string& file, const Settings& s, const Hooks& hooks,
                         char* const* argv, int lock, unsigned long drawings, const sigset_t& stop,
                         std::string& put_off) {
    std::string why;
    rec.flush();
    Settings next;
    std::string conf, err;
    if (stop_pending(stop)) {
        return "";  // the loop ends in order instead
    } else if (rec.pending()) {
        why = std::to_string(rec.pending()) + " readings not written yet";
    } else if (!load_all_settings(file, next, err)) {
        why = err;
    } else if (!read_daemon_config(next.daemon_config, conf, err)) {
        why = "daemon_config: " + err;
    }
    if (!why.empty()) {
        if (why != put_off) log_line("executing anew put off: " + why);
        put_off = why;
        return "";
    }
    put_off.clear();
    log_line("executing anew, pid " + std::to_string(getpid()) + ", after " + std::to_string(drawings) +
             " graphs: librrd keeps some memory with every graph");
#ifdef QB_HAVE_MQTT
    mqtt_stop();
#endif
    exec_anew(argv, lock, err);
    mqtt_again(s, hooks, rec);
    return err;
}

using Mono = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    name_after_exec();
    std::string file = kDefaultConfig;
    bool once = false, check = false, verbose = false;
    std::string forget;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-c" && i + 1 < argc) {
            file = argv[++i];
        } else if (a == "--once") {
            once = true;
        } else if (a == "--check-config") {
            check = true;
        } else if (a == "-v") {
            verbose = true;
        } else if (a == "--forget" && i + 1 < argc) {
            forget = argv[++i];
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }

    // Everything is checked before anything is touched.
    Settings s;
    std::string err;
    if (!load_all_settings(file, s, err)) {
        log_line(err);
        return 1;
    }
#ifdef QB_HAVE_MQTT
    if (!forget.empty()) {
        // Beside a running recorder: no lock, nothing else touched.
        std::string done;
        bool ok = mqtt_forget(s.mqtt, forget, done, err);
        log_line("mqtt: " + (ok ? done : err));
        return ok ? 0 : 1;
    }
#else
    if (!forget.empty()) {
        log_line("built without MQTT: nothing to forget");
        return 1;
    }
#endif
    std::string conf;
    if (!read_daemon_config(s.daemon_config, conf, err)) {
        log_line("daemon_config: " + err);
        return 1;
    }
    if (check) return check_config(file, s, conf);

    int lock = -1;
    if (!take_lock(s.lock_file, lock, err)) {
        log_line(err);
        return 1;
    }
    if (!make_dirs(s.rrd_dir, err)) {
        log_line("rrd_dir: " + err);
        return 1;
    }

    // SIGTERM and SIGINT come through a descriptor, between two steps of the
    // loop; blocked before any thread starts, so none of them takes one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // A closed terminal ends it as orderly, instead of losing what was kept.
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int sfd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    Hooks hooks;
#ifdef QB_HAVE_MQTT
    // Every reading and every change of staleness goes out over MQTT
    // (nothing, while mqtt_host is empty).
    if (!mqtt_start(s.mqtt, s.stale_after, the_clock, err)) {
        log_line("mqtt: " + err);
        return 1;
    }
    hooks.devices = [](const std::vector<DeviceStatus>& v) {
        std::vector<Device> recorded;
        for (const DeviceStatus& d : v)
            if (d.recorded) recorded.push_back(d.device);
        mqtt_devices(recorded);
    };
    hooks.reading = [](const DeviceStatus& d) { mqtt_reading(d.device, d.last); };
    hooks.staleness = [](const DeviceStatus& d) { mqtt_availability(d.device, !d.stale); };
#endif
    Log note;
    if (verbose) note = [](const std::string& m) { say(stdout, m); };
    Recorder rec(s, the_clock, hooks, log_line, note);
    if (!rec.start(err)) {
        log_line("daemon_config: " + err);
#ifdef QB_HAVE_MQTT
        mqtt_stop();
#endif
        return 1;
    }
    int recorded = 0;
    for (const DeviceStatus& d : rec.status()) recorded += d.recorded;
    log_line("recording " + std::to_string(recorded) + " devices from " + s.outdir + " into " + s.rrd_dir);

    if (once) {
        rec.flush();
        draw(rec, s, the_clock);
#ifdef QB_HAVE_MQTT
        mqtt_stop();
#endif
        return 0;
    }

    // The page at once, and the graphs of what the RRD files hold from
    // before; what was just taken is written at the first write_every.
    unsigned long drawings = draw(rec, s, the_clock);
    const unsigned long bound = reexec_drawings();
    unsigned long next_anew = bound;
    std::string put_off;

    const auto step = std::chrono::seconds(s.step);
    const auto write_every = std::chrono::seconds(s.write_every);
    auto next_step = Mono::now() + step;
    auto next_write = Mono::now() + write_every;
    int status = 0;
    for (;;) {
        auto now = Mono::now();
        auto until = next_step < next_write ? next_step : next_write;
        long ms = until > now ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1 : 0;
        pollfd p[2] = {{sfd, POLLIN, 0}, {rec.fd(), POLLIN, 0}};
        int n = poll(p, 2, static_cast<int>(ms));
        if (n < 0 && errno != EINTR) {
            log_line(std::string("poll: ") + strerror(errno));
            status = 1;
            break;
        }
        if (n > 0 && (p[0].revents & POLLIN)) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == sizeof si) {
                log_line(std::string("ending on ") + strsignal(static_cast<int>(si.ssi_signo)));
                // What inotify told already is taken too: a file written
                // before the signal came is in the last write.
                rec.events();
                break;
            }
        }
        if (n > 0 && (p[1].revents & POLLIN)) rec.events();
        now = Mono::now();
        bool stepped = false;
        if (now >= next_step) {
            rec.step();
            stepped = true;
            next_step += step;
            if (next_step <= now) next_step = now + step;
        }
        if (now >= next_write) {
            rec.flush();
            drawings += draw(rec, s, the_clock);
            next_write += write_every;
            if (next_write <= now) next_write = now + write_every;
            if (drawings >= next_anew) {
                std::string failed = execute_anew(rec, file, s, hooks, argv, lock, drawings, stop, put_off);
                if (!failed.empty()) {
                    log_line("not executed anew: " + failed + "; going on, tried again after another " +
                             std::to_string(bound) + " graphs");
                    next_anew = drawings + bound;
                }
            }
        } else if (stepped) {
            // Once a step: the age and the staleness on the page stay true.
            write_pages_now(rec, s, the_clock);
        }
    }
    // Nothing recorded is lost on an orderly stop.
    size_t kept = rec.pending();
    rec.flush();
    if (kept) log_line("wrote " + std::to_string(kept) + " kept readings");
#ifdef QB_HAVE_MQTT
    mqtt_stop();
#endif
    close(lock);
    return status;
}
