/*
 * Prints a report of what the recorder would do under the given settings and turns the problems it
 * finds into a return value. The settings come first, then the paths that health_settings derives.
 * Discovery then combines the daemon's configuration text with the file names in outdir, and each
 * device it yields is put to a Store to decide whether it counts as recorded. Problems with a
 * suggested fix come last, before the closing tally, so one run shows them all.
 */
#include "recorder/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "recorder/bus_health.h"
#include "recorder/discovery.h"
#include "recorder/log.h"
#include "recorder/store.h"

namespace recorder {

namespace {

// A line of the file for a message: "FILE:LINE: " for a key it sets.
std::string where(const std::string& file, const Settings& s, const std::string& key) {
    // A key missing from s.given gives an empty prefix, so the message then starts with the key's
    // own name instead of a line number.
    auto g = s.given.find(key);
    return g == s.given.end() ? "" : file + ":" + std::to_string(g->second) + ": ";
}

}  // namespace

int check_config(const std::string& file, const Settings& s, const std::string& conf, const std::string& conf_err) {
    say(stdout, "configuration " + file + ": outdir " + s.outdir + ", daemon_config " + s.daemon_config +
                    ", rrd_dir " + s.rrd_dir + ", www_dir " + s.www_dir + ", lock_file " + s.lock_file);
    say(stdout, "step " + std::to_string(s.step) + " s, heartbeat " + std::to_string(s.heartbeat) +
                    " s, stale_after " + std::to_string(s.stale_after) + " s, write_every " +
                    std::to_string(s.write_every) + " s");
    if (!s.rrdcached.empty()) say(stdout, "RRD updates through the RRD daemon at " + s.rrdcached);
    const MqttSettings& m = s.mqtt;
    if (m.host.empty())
        say(stdout, "mqtt off");
    else
        say(stdout, "mqtt broker " + m.host + ":" + std::to_string(m.port) + (m.tls_ca.empty() ? "" : " with TLS") +
                        (m.username.empty() ? "" : " as user " + m.username) + ", client id quillbrix-rrd-" +
                        m.node_id + ", topics " + m.base_topic + "/" + m.node_id + "/..., discovery under " +
                        m.discovery_prefix + "/");
    say(stdout, s.metrics_file.empty() ? std::string("metrics off")
                                        : "metrics every step into " + s.metrics_file);
    HealthSettings h = health_settings(s);
    char mark[32];
    // %g drops trailing zeros, so 95.0 prints as "95" where std::to_string would give "95.000000".
    snprintf(mark, sizeof mark, "%g", s.health_mark_below);
    say(stdout, "bus health from " + h.err_log + ", kept in " + h.state_file + ", marked below " + mark +
                    " % good readings a day");
    // Runs even when conf_err is set or outdir is missing; both are reported as errors further
    // down.
    Discovery d = discover(conf, file_names(s.outdir));
    Store store(s, [](const std::string& m) { say(stdout, "note: " + m); }, false);
    int recorded = 0;
    for (const Known& k : d.devices) {
        std::string head = "device " + label(k.dev) + ": " +
                           kind_name(k.dev.kind);
        if (k.dev.kind == Kind::PulseInput) head += " (" + std::to_string(k.dev.imp) + " impulses per kWh)";
        std::string why = k.why;
        // The store is asked only about devices that discovery accepted, so a device turned down
        // earlier is printed with discovery's own reason.
        if (k.recorded && store.usable(k.dev, why)) {
            ++recorded;
            say(stdout, head + ", value file " + s.outdir + "/" + k.dev.name + "v.txt, RRD file " + store.path(k.dev));
        } else {
            say(stdout, head + ", not recorded: " + why);
        }
    }
    // The daemon's verdicts, as its trace gives them at the end of a listing.
    for (const std::string& w : d.refused) say(stdout, "warning: " + w);
    for (const std::string& w : d.warnings) say(stdout, "warning: " + w);

    // What the recorder would not find, and keys that do nothing.
    int errors = 0;
    // is_error only picks the word printed. The caller must raise errors itself, or an "error:"
    // line would still end in return value 0.
    auto tell = [](bool is_error, const std::string& what, const std::string& fix) {
        say(stdout, (is_error ? "error: " : "warning: ") + what);
        say(stdout, "  fix: " + fix);
    };
    if (!conf_err.empty()) {
        ++errors;
        tell(true, where(file, s, "daemon_config") + "daemon_config " + conf_err + ": the recorder would not start",
             "daemon_config = the daemon's quillbrix-config.txt, in the WorkingDirectory of its unit (/etc/quillbrix "
             "in the package's); quillbrix-rrd --check-setup shows it");
    }
    struct stat st;
    const bool there = stat(s.outdir.c_str(), &st) == 0;
    // Copied straight after stat, since later library calls may change errno; it has meaning only
    // when there is false.
    const int stat_errno = errno;
    if (!there || !S_ISDIR(st.st_mode)) {
        ++errors;
        std::string state = there                  ? " is no directory"
                            : stat_errno == ENOENT ? " does not exist"
                                                   : ": " + std::string(strerror(stat_errno));
        tell(true,
             where(file, s, "outdir") + "outdir " + s.outdir + state +
                 ": the recorder would wait for it and record nothing",
             "outdir = the daemon's output directory, the second argument of its ExecStart (/run/quillbrix in the "
             "package's unit, made as the daemon starts: systemctl start quillbrix)");
    }
    if (s.mqtt.host.empty()) {
        std::vector<std::pair<int, std::string>> set;
        for (const auto& g : s.given)
            if (g.first.compare(0, 5, "mqtt_") == 0) set.emplace_back(g.second, g.first);
        std::sort(set.begin(), set.end());
        std::string keys;
        for (const auto& k : set)
            keys += (keys.empty() ? "" : ", ") + k.second + " (line " + std::to_string(k.first) + ")";
        if (!keys.empty())
            tell(false, file + ": " + keys + " set, but not mqtt_host: MQTT is off",
                 "mqtt_host = the broker's host name or address, for MQTT; or '#' before the mqtt_ lines");
    }
    say(stdout, std::to_string(recorded) + " of " + std::to_string(d.devices.size()) + " devices recorded");
    // Warnings, refused devices and a tally of 0 recorded leave the result at 0; only a
    // daemon_config or outdir error makes it 1.
    return errors ? 1 : 0;
}

}  // namespace recorder
