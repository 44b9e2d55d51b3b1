// The recorder's configuration file: lines "key = value", "#" comment
// lines, and a comment after a value from a "#" that follows a blank.
#pragma once
#include <map>
#include <string>
#include <vector>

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
    std::string rrdcached;  // the RRD daemon's address ("unix:/path", "host:port"); empty: off
    std::string metrics_file;  // the Prometheus text file written every step; "" off
    double health_mark_below = 99;  // %: a day's share of good readings below it is marked on the pages
    MqttSettings mqtt;
    std::map<std::string, int> given;  // every key the file sets, with its line
};

// Every key a configuration file may set.
const std::vector<std::string>& settings_keys();

// The known key nearest to an unknown one (by edit distance, letter case
// aside), or "" when none is near enough to be meant.
std::string nearest_key(const std::string& key);

// A value without the comment after it: from the first "#" that follows a
// blank or a tab, which a value of its own cannot hold ("/srv/a#b" keeps
// its "#"). Not trimmed.
std::string without_comment(const std::string& value);

// How far a reading's time, or an RRD file's last update, may lie ahead of
// the recorder's clock: two steps, at least 10 s. Anything later is dated
// wrongly (a writer whose clock was wrong) and would stop the history.
double ahead_slack(const Settings& s);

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
