#include "recorder/check.h"

#include <cstdio>

#include "recorder/discovery.h"
#include "recorder/log.h"
#include "recorder/store.h"

namespace recorder {

int check_config(const std::string& file, const Settings& s, const std::string& conf) {
    say(stdout, "configuration " + file + ": outdir " + s.outdir + ", daemon_config " + s.daemon_config +
                    ", rrd_dir " + s.rrd_dir + ", www_dir " + s.www_dir + ", lock_file " + s.lock_file);
    say(stdout, "step " + std::to_string(s.step) + " s, heartbeat " + std::to_string(s.heartbeat) +
                    " s, stale_after " + std::to_string(s.stale_after) + " s, write_every " +
                    std::to_string(s.write_every) + " s");
    const MqttSettings& m = s.mqtt;
    if (m.host.empty())
        say(stdout, "mqtt off");
    else
        say(stdout, "mqtt broker " + m.host + ":" + std::to_string(m.port) + (m.tls_ca.empty() ? "" : " with TLS") +
                        (m.username.empty() ? "" : " as user " + m.username) + ", client id quillbrix-rrd-" +
                        m.node_id + ", topics " + m.base_topic + "/" + m.node_id + "/..., discovery under " +
                        m.discovery_prefix + "/");
    Discovery d = discover(conf, file_names(s.outdir));
    Store store(s, [](const std::string& m) { say(stdout, "note: " + m); }, false);
    int recorded = 0;
    for (const Known& k : d.devices) {
        std::string head = "device " + label(k.dev) + ": " +
                           kind_name(k.dev.kind);
        if (k.dev.kind == Kind::PulseInput) head += " (" + std::to_string(k.dev.imp) + " impulses per kWh)";
        std::string why = k.why;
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
    say(stdout, std::to_string(recorded) + " of " + std::to_string(d.devices.size()) + " devices recorded");
    return 0;
}

}  // namespace recorder
