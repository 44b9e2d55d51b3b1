/*
 * Stores one key and value pair into the settings struct, or returns the message that says why it
 * was refused; a refused pair leaves the struct unchanged.
 */
#include "recorder/mqtt_settings.h"

#include <cstdlib>

std::string mqtt_setting(MqttSettings& s, const std::string& key, const std::string& value) {
    if (key == "mqtt_port") {
        char* end = nullptr;
        // Empty or signed text becomes -1 without calling strtol, so end stays null; the test
        // below then stops at v < 1 before it would dereference end. For "1883x" v is 1883 but end
        // points at "x", which is refused.
        long v = value.empty() || value[0] == '-' || value[0] == '+' ? -1 : strtol(value.c_str(), &end, 10);
        if (v < 1 || v > 65535 || *end) return "mqtt_port must be a port number from 1 to 65535, not '" + value + "'";
        s.port = static_cast<int>(v);
        return "";
    }
    std::string* field = key == "mqtt_host"             ? &s.host
                         : key == "mqtt_tls_ca"         ? &s.tls_ca
                         : key == "mqtt_username"       ? &s.username
                         : key == "mqtt_password_file"  ? &s.password_file
                         : key == "mqtt_node_id"        ? &s.node_id
                         : key == "mqtt_base_topic"     ? &s.base_topic
                         : key == "mqtt_discovery_prefix" ? &s.discovery_prefix
                                                        : nullptr;
    if (!field) return "unknown key '" + key + "'";
    if (value.empty()) return key + " needs a value";
    *field = value;
    return "";
}
