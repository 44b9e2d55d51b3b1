// The recorder's MQTT settings: the mqtt_* keys of its configuration file.
#pragma once
#include <string>
#include <vector>

namespace recorder {

struct MqttSettings {
    std::string host;            // broker; empty: MQTT off
    int port = 1883;
    std::string tls_ca;          // CA file; set: TLS on
    std::string username;
    std::string password_file;   // the password is read from here, never kept in the settings
    std::string node_id;         // this board's name on the broker; default: the host name
    std::string base_topic = "quillbrix";
    std::string discovery_prefix = "homeassistant";
    int interval = 1;            // seconds: the least time between two states of a device
    bool port_given = false;     // mqtt_port was set: TLS without it uses 8883
    std::string state_dir;       // the recorder's state_dir (not an mqtt_ key): what is kept across starts
};

// The mqtt_* keys mqtt_setting takes.
const std::vector<std::string>& mqtt_keys();

// Takes one configuration key beginning with "mqtt_" and its value (trimmed).
// False with what is wrong with it in err, for a message that names the
// line.
bool mqtt_setting(MqttSettings& s, const std::string& key, const std::string& value, std::string& err);

// After the whole file: defaults the node id to the host name, the TLS port
// to 8883 when none was given, and checks that the CA and password files can
// be read and that the password is not empty. Nothing is checked while MQTT
// is off. False with err (never with the password in it).
bool mqtt_settings_finish(MqttSettings& s, std::string& err);

// Reads the password: the first line of the file, without its line end.
// False with err; `pw` is cleared then.
bool mqtt_read_password(const std::string& path, std::string& pw, std::string& err);

// Overwrites a secret before it is freed.
void mqtt_wipe(std::string& secret);

// A topic we publish under: not empty, no wildcard (+ #), no empty level,
// no leading "$", no control characters, valid UTF-8, at most 200 bytes.
bool mqtt_topic_ok(const std::string& topic);
// A node id: 1 to 64 of A-Z a-z 0-9 _ -, so it fits a topic level, a client
// id and a Home Assistant unique_id.
bool mqtt_node_id_ok(const std::string& id);

}  // namespace recorder
