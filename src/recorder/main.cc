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
#include "recorder/mqtt.h"
#include "recorder/reexec.h"
#include "recorder/recorder.h"
#include "recorder/settings.h"
#include "recorder/site.h"
#include "recorder/store.h"

using namespace recorder;

namespace {

SystemClock the_clock;

const char kUsage[] =
    "usage: quillbrix-rrd [-c FILE] [--once] [--check-config] [-v] [--forget ID]\n"
    "  -c FILE         the configuration (default /etc/quillbrix/quillbrix-rrd.conf)\n"
    "  --once          take every value file once, write, draw, and end\n"
    "  --check-config  check the configuration, show what would be recorded, and end\n"
    "  -v              a line for every reading taken or rejected\n"
    "  --forget ID     clear the device's retained discovery on the MQTT broker, and end\n";

bool stop_pending(const sigset_t& stop) {
    sigset_t p;
    if (sigpending(&p) != 0) return false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigismember(&stop, sig) && sigismember(&p, sig)) return true;
    return false;
}

// Executes the program anew, once everything it kept is written and its
// configuration would start it: MQTT is stopped in order, the lock handed
// on. A stop signal that comes meanwhile waits for the new image, which
// ends in order on it. Returns only when it did not execute: "" when it is
// put off (a pending stop signal, or what put_off tells, once per reason),
// or why the exec failed.
std::string execute_anew(Recorder& rec, const Store& store, MqttOutput& mqtt, const std::string& file,
                         char* const* argv, int lock, unsigned long drawings, const sigset_t& stop,
                         std::string& put_off) {
    std::string why;
    rec.flush();
    Settings next;
    std::string conf, err;
    if (stop_pending(stop)) {
        return "";  // the loop ends in order instead
    } else if (store.pending()) {
        why = std::to_string(store.pending()) + " readings not written yet";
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
    mqtt.stop();
    exec_anew(argv, lock, err);
    // MQTT again, telling what a start would.
    std::string mqtt_err;
    if (mqtt.start(mqtt_err))
        mqtt.tell_again(rec.status());
    else
        log_line("mqtt: " + mqtt_err + "; going on without it");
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
    if (!forget.empty()) {
        // Beside a running recorder: no lock, nothing else touched.
        std::string done;
        bool ok = mqtt_forget(s.mqtt, forget, done, err);
        log_line("mqtt: " + (ok ? done : err));
        return ok ? 0 : 1;
    }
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

    Log note;
    if (verbose) note = [](const std::string& m) { say(stdout, m); };
    Recorder rec(s, the_clock, log_line, note);
    // The outputs in order: the RRD files are written before the site draws
    // from them; every reading and every change of staleness goes out over
    // MQTT (nothing, while mqtt_host is empty).
    Store store(s, log_line);
    Site site(s, log_line);
    MqttOutput mqtt(s.mqtt, s.stale_after, the_clock);
    rec.add_output(store);
    rec.add_output(site);
    rec.add_output(mqtt);
    if (!mqtt.start(err)) {
        log_line("mqtt: " + err);
        return 1;
    }
    if (!rec.start(err)) {
        log_line("daemon_config: " + err);
        mqtt.stop();
        return 1;
    }
    int recorded = 0;
    for (const DeviceStatus& d : rec.status()) recorded += d.recorded;
    log_line("recording " + std::to_string(recorded) + " devices from " + s.outdir + " into " + s.rrd_dir);

    if (once) {
        rec.flush();
        rec.draw();
        mqtt.stop();
        return 0;
    }

    // The page at once, and the graphs of what the RRD files hold from
    // before; what was just taken is written at the first write_every.
    rec.draw();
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
        const bool write = now >= next_write;
        if (now >= next_step) {
            rec.step(write);
            next_step += step;
            if (next_step <= now) next_step = now + step;
        }
        if (write) {
            rec.flush();
            rec.draw();
            const unsigned long drawings = site.drawings();
            next_write += write_every;
            if (next_write <= now) next_write = now + write_every;
            if (drawings >= next_anew) {
                std::string failed = execute_anew(rec, store, mqtt, file, argv, lock, drawings, stop, put_off);
                if (!failed.empty()) {
                    log_line("not executed anew: " + failed + "; going on, tried again after another " +
                             std::to_string(bound) + " graphs");
                    next_anew = drawings + bound;
                }
            }
        }
    }
    // Nothing recorded is lost on an orderly stop.
    size_t kept = store.pending();
    rec.flush();
    if (kept) log_line("wrote " + std::to_string(kept) + " kept readings");
    mqtt.stop();
    close(lock);
    return status;
}
