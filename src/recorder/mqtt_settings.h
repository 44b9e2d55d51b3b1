// The recorder's MQTT settings: the configuration keys that begin with
// "mqtt_" are handed to mqtt_setting one by one.
#pragma once
#include <string>

struct MqttSettings {
    std::string host;  // broker; empty: no MQTT
    int port = 1883;
    std::string tls_ca, username, password_file, node_id, base_topic = "quillbrix", discovery_prefix = "homeassistant";
};

// Takes one "mqtt_..." key and its value into s. Returns "" when fine,
// otherwise the message for the line (without file and line number).
std::string mqtt_setting(MqttSettings& s, const std::string& key, const std::string& value);
