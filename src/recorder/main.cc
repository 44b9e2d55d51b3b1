// quillbrix-rrd: keeps a history of the daemon's readings in RRD files.
//
//   quillbrix-rrd [-c FILE] [--once] [--check-config] [--check-setup [--unit FILE] [--user USER]]
//                 [--status] [-v] [--forget ID | --remember ID]
//
// main parses the options, checks everything before it touches anything,
// and wires the parts: the core (recorder.h) and its outputs in order, the
// RRD store, the site and MQTT (output.h), all driven by the loop (loop.h).
// One process, one thread for everything, MQTT included; it never
// forks (a child would carry the name into the daemon's instance count).
// Since librrd keeps a little memory with every graph it draws, after
// reexec_drawings() graphs the process writes what it kept and executes its
// own program anew, in place (reexec.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "recorder/bus_health.h"
#include "recorder/check.h"
#include "recorder/clock.h"
#include "recorder/daemon_conf.h"
#include "recorder/files.h"
#include "recorder/lock.h"
#include "recorder/log.h"
#include "recorder/loop.h"
#include "recorder/metrics.h"
#include "recorder/mqtt.h"
#include "recorder/recorder.h"
#include "recorder/reexec.h"
#include "recorder/settings.h"
#include "recorder/setup.h"
#include "recorder/site.h"
#include "recorder/status.h"
#include "recorder/store.h"

using namespace recorder;

namespace {

const char kUsage[] =
    "usage: quillbrix-rrd [-c FILE] [--once] [--check-config] [--check-setup [--unit FILE] [--user USER]]\n"
    "                     [--status] [-v] [--forget ID | --remember ID]\n"
    "  -c FILE         the configuration (default /etc/quillbrix/quillbrix-rrd.conf)\n"
    "  --once          take every value file once, write, draw, and end\n"
    "  --check-config  check the configuration, show what would be recorded, and end\n"
    "  --check-setup   check the daemon's set-up as its service user meets it (device,\n"
    "                  working directory, output directory, board models), and end\n"
    "  --unit FILE     with --check-setup: the daemon's unit (default: the installed quillbrix.service)\n"
    "  --user USER     with --check-setup: check as this user (default: the unit's User=)\n"
    "  --status        a line per device from what the running recorder last saw, and end\n"
    "  -v              a line for every reading taken or rejected\n"
    "  --forget ID     never announce the device over MQTT again and clear its retained\n"
    "                  discovery on the broker, and end\n"
    "  --remember ID   announce a forgotten device again from its next reading on, and end\n";

struct Options {
    std::string file = kDefaultConfig;
    bool once = false, check = false, setup = false, verbose = false, status = false;
    std::string forget, remember;
    bool forget_given = false, remember_given = false;
    SetupOptions setup_with;
};

// False with the exit status when the options say to end at once.
bool parse_options(int argc, char** argv, Options& o, int& status) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-c" && i + 1 < argc) {
            o.file = argv[++i];
        } else if (a == "--once") {
            o.once = true;
        } else if (a == "--status") {
            o.status = true;
        } else if (a == "--check-config") {
            o.check = true;
        } else if (a == "--check-setup") {
            o.setup = true;
        } else if (a == "--unit" && i + 1 < argc) {
            o.setup_with.unit = argv[++i];
        } else if (a == "--user" && i + 1 < argc) {
            o.setup_with.user = argv[++i];
        } else if (a == "-v") {
            o.verbose = true;
        } else if (a == "--forget" && i + 1 < argc && !o.remember_given) {
            o.forget = argv[++i];
            o.forget_given = true;
        } else if (a == "--remember" && i + 1 < argc && !o.forget_given) {
            o.remember = argv[++i];
            o.remember_given = true;
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            status = 0;
            return false;
        } else {
            fputs(kUsage, stderr);
            status = 2;
            return false;
        }
    }
    if ((!o.setup_with.unit.empty() || !o.setup_with.user.empty()) && !o.setup) {
        fputs("quillbrix-rrd: --unit and --user go with --check-setup\n", stderr);
        fputs(kUsage, stderr);
        status = 2;
        return false;
    }
    return true;
}

// The recorder itself, once the settings, the daemon's configuration, the
// lock and rrd_dir are there. The loop comes first: its signals are
// blocked before anything else is set up.
int record(const Options& o, const Settings& s, char** argv, int lock) {
    SystemClock clock;
    Loop loop(s, clock, log_line);
    Log note;
    if (o.verbose) note = [](const std::string& m) { say(stdout, m); };
    Recorder rec(s, clock, log_line, note);
    // The outputs in order: the RRD files are written before the site draws
    // from them; every reading and every change of staleness goes out over
    // MQTT (nothing, while mqtt_host is empty).
    // The bus's health comes first, so that every output after it sees
    // err.txt as taken in the same step; the metrics file last.
    BusHealth health;
    std::string herr;
    if (!health.start(health_settings(s), herr)) log_line("bus health: " + herr);
    HealthOutput health_out(health, log_line);
    Store store(s, log_line, true, &clock);
    Site site(s, log_line);
    site.set_health(&health);
    MqttOutput mqtt(s.mqtt, s.stale_after, clock);
    mqtt.set_health([&health](const std::string& id, double now, unsigned long long& faults, double& last) {
        HealthCounts c = health.counts(id, now);
        faults = c.faults_day();
        last = c.last_reading;
        return true;
    });
    MetricsOutput metrics(s.metrics_file, s.stale_after, &health, log_line);
    StatusOutput status(status_path(s), &health, log_line);
    rec.add_output(health_out);
    rec.add_output(store);
    rec.add_output(site);
    rec.add_output(mqtt);
    rec.add_output(metrics);
    rec.add_output(status);

    std::string err;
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

    if (o.once) {
        signal(SIGXFSZ, SIG_IGN);  // a write past a file-size limit fails, told, instead of ending it
        rec.flush();
        const unsigned long lost = store.report_end();
        rec.draw();
        mqtt.stop();
        return lost ? kLostStatus : 0;
    }
    loop.carry(mqtt.source());
    LoopParts parts{rec, store, site, mqtt, o.file, argv, lock};
    return loop.run(parts);
}

}  // namespace

int main(int argc, char** argv) {
    name_after_exec();
    Options o;
    int status = 0;
    if (!parse_options(argc, argv, o, status)) return status;

    // Everything is checked before anything is touched.
    Settings s;
    std::string err;
    if (!load_all_settings(o.file, s, err)) {
        log_line(err);
        return 1;
    }
    // Beside a running recorder: no lock, nothing touched.
    if (o.status) return print_status(s);
    if (o.forget_given || o.remember_given) {
        // Beside a running recorder: no lock, nothing but the state
        // directory and the broker touched.
        std::string done;
        bool ok = o.forget_given ? mqtt_forget(s.mqtt, o.forget, done, err) : mqtt_remember(s.mqtt, o.remember, done, err);
        log_line("mqtt: " + (ok ? done : err));
        return ok ? 0 : 1;
    }
    if (o.check || o.setup) {
        // Both checks, when both are asked for; the worse status.
        int worst = 0;
        if (o.check) {
            std::string conf, conf_err;
            if (!read_daemon_config(s.daemon_config, conf, conf_err)) conf.clear();
            worst = check_config(o.file, s, conf, conf_err);
        }
        if (o.setup) {
            int st = check_setup(o.setup_with, s);
            if (st > worst) worst = st;
        }
        return worst;
    }
    std::string conf;
    if (!read_daemon_config(s.daemon_config, conf, err)) {
        log_line("daemon_config: " + err);
        return 1;
    }

    if (!make_dirs(s.rrd_dir, err)) {
        log_line("rrd_dir: " + err);
        return 1;
    }
    // The default lock_file under /run needs the service's directory (or
    // root): by hand the lock goes beside the RRD files.
    std::string lock_file, why;
    if (!lock_place(s.lock_file, s.lock_file == Settings().lock_file, s.rrd_dir, lock_file, why)) log_line(why);
    int lock = -1;
    if (!take_lock(lock_file, lock, err)) {
        log_line(err);
        return 1;
    }
    // The status file (--status) goes beside the lock, wherever it is.
    Settings run = s;
    run.lock_file = lock_file;
    status = record(o, run, argv, lock);
    close(lock);
    return status;
}
