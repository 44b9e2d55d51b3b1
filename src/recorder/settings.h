// The recorder's configuration file: lines "key = value", "#" comment lines.
#pragma once
#include <string>

#include "recorder/mqtt_settings.h"

namespace recorder {

struct Settings {
    std::string outdir = "/run/quillbrix";                     // the daemon's output directory
    std::string daemon_config = "/etc/quillbrix/quillbrix-config.txt";
    std::string rrd_dir = "/var/lib/quillbrix-rrd";            // one ID.rrd per device
    std::string www_dir = "/run/quillbrix-rrd/www";            // graphs and pages
    std::string lock_file = "/run/quillbrix-rrd/quillbrix-rrd.lock";
    int step = 60;          // seconds per RRD step; divides 300
    int heartbeat = 300;    // seconds; default 5 × step
    int stale_after = 180;  // seconds; default 3 × step
    int write_every = 1800; // seconds between RRD writes
    MqttSettings mqtt;
};

// The RRD file of the device with this ID: ID.rrd in rrd_dir.
std::string rrd_path(const Settings& s, const std::string& id);

constexpr const char* kDefaultConfig = "/etc/quillbrix/quillbrix-rrd.conf";

// Reads the text of a configuration file into s (which starts from the
// defaults). False with the first error in err as "FILE:LINE: message".
bool parse_settings(const std::string& text, const std::string& file, Settings& s, std::string& err);

// Reads and parses the file; an unreadable file is an error too.
bool load_settings(const std::string& file, Settings& s, std::string& err);

// The settings as a whole: load_settings, then the MQTT part finished
// (node id, password file, CA file: mqtt_settings_finish). What the program
// starts from, and what an exec anew must find in order.
bool load_all_settings(const std::string& file, Settings& s, std::string& err);

}  // namespace recorder
