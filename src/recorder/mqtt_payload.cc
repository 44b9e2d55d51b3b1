#include "recorder/mqtt_payload.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace recorder {

#ifndef QB_VERSION
#define QB_VERSION "unknown"
#endif

namespace {

struct Field {
    const char* key;        // in the state message and in the unique_id
    const char* component;  // Home Assistant entity platform
    const char* name;
    const char* unit;       // nullptr: none
    const char* device_class;
    const char* state_class;
};

const Field kTemp{"temp", "sensor", "Temperature", "\xC2\xB0" "C", "temperature", "measurement"};
const Field kRlf{"rlf", "sensor", "rLf", "%", nullptr, "measurement"};
const Field kRli{"rli", "sensor", "rLi", "%", nullptr, "measurement"};
const Field kRlq{"rlq", "sensor", "rLq", "%", nullptr, "measurement"};
const Field kLimit{"limit", "binary_sensor", "Limit/LED", nullptr, nullptr, nullptr};
const Field kWh{"wh", "sensor", "Energy", "Wh", "energy", "total_increasing"};
const Field kCons{"cons", "sensor", "Consumption", "Wh", "energy", "total_increasing"};
const Field kPower{"power", "sensor", "Power", "W", "power", "measurement"};
const Field* const kAll[] = {&kTemp, &kRlf, &kRli, &kRlq, &kLimit, &kWh, &kCons, &kPower};

std::vector<const Field*> fields_of(Kind k) {
    switch (k) {
    case Kind::DS18S20:
    case Kind::DS18B20: return {&kTemp};
    case Kind::EnvBoard: return {&kTemp, &kRlf, &kRli, &kRlq, &kLimit};
    case Kind::PulseBoard: return {&kWh, &kCons, &kLimit, &kPower};
    case Kind::PulseInput: return {&kWh, &kPower};
    case Kind::None: break;
    }
    return {};
}

bool is_pulse_input(const std::string& id) { return id == "S01" || id == "S02"; }

// The discovery object and device identifier of a device.
std::string object_of(const MqttSettings& s, const std::string& id) {
    return is_pulse_input(id) ? "quillbrix_" + s.node_id + "_" + id : "quillbrix_" + id;
}

std::string bridge_id(const MqttSettings& s) { return "quillbrix-rrd_" + s.node_id; }

const char* model_of(const Device& d) {
    switch (d.kind) {
    case Kind::DS18S20: return "DS18S20";
    case Kind::DS18B20: return "DS18B20";
    case Kind::PulseInput: return "S0 input";
    default: return d.model.empty() ? "board" : d.model.c_str();
    }
}

std::string availability_list(const MqttSettings& s, const std::string& id) {
    return "[{\"topic\":" + json_string(mqtt_status_topic(s)) + "},{\"topic\":" +
           json_string(mqtt_availability_topic(s, id)) + "}]";
}

void add(std::string& out, const char* key, const std::string& json) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    out += json;
}

}  // namespace

std::string json_string(const std::string& s) {
    std::string o = "\"";
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c == '"') o += "\\\"";
            else if (c == '\\') o += "\\\\";
            else if (c == '\n') o += "\\n";
            else if (c == '\r') o += "\\r";
            else if (c == '\t') o += "\\t";
            else if (c < 0x20 || c == 0x7f) {
                char b[8];
                snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else o += static_cast<char>(c);
            ++i;
            continue;
        }
        // A multi-byte sequence is copied only when it is well-formed UTF-8.
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        unsigned cp = len ? c & (0x7f >> len) : 0;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                   (cp >= 0xd800 && cp <= 0xdfff)))
            ok = false;
        if (ok) {
            o.append(s, i, len);
            i += len;
        } else {
            o += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return o + "\"";
}

std::string json_number(double v, int decimals) {
    if (!std::isfinite(v)) return "null";
    char b[64];
    snprintf(b, sizeof b, "%.*f", decimals, v);
    std::string t = b;
    if (t.find('.') != std::string::npos) {
        while (t.back() == '0') t.pop_back();
        if (t.back() == '.') t.pop_back();
    }
    if (t == "-0") t = "0";
    return t;
}

std::string iso_time(double t) {
    time_t sec = static_cast<time_t>(std::floor(t));
    struct tm tm;
    gmtime_r(&sec, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

bool mqtt_device_id_ok(const std::string& id) {
    if (is_pulse_input(id)) return true;
    if (id.size() != 16) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string mqtt_status_topic(const MqttSettings& s) { return s.base_topic + "/" + s.node_id + "/status"; }
std::string mqtt_state_topic(const MqttSettings& s, const std::string& id) {
    return s.base_topic + "/" + s.node_id + "/" + id + "/state";
}
std::string mqtt_availability_topic(const MqttSettings& s, const std::string& id) {
    return s.base_topic + "/" + s.node_id + "/" + id + "/availability";
}
std::string mqtt_ha_status_topic(const MqttSettings& s) { return s.discovery_prefix + "/status"; }

double mqtt_power(double prev_wh, double prev_t, double wh, double t, double max_gap) {
    if (!std::isfinite(prev_wh) || !std::isfinite(wh)) return NAN;
    double dt = t - prev_t;
    if (!(dt > 0) || dt > max_gap || wh < prev_wh) return NAN;
    return (wh - prev_wh) * 3600.0 / dt;
}

std::string mqtt_state_json(const Device& d, const Reading& r, double power) {
    std::string o = "{";
    for (const Field* f : fields_of(d.kind)) {
        std::string key = f->key;
        double v = key == "temp" ? r.temp : key == "rlf" ? r.rlf : key == "rli" ? r.rli : key == "rlq" ? r.rlq
                 : key == "limit" ? r.limit : key == "wh" ? r.wh : key == "cons" ? r.cons : power;
        if (std::isfinite(v)) add(o, f->key, json_number(v, key == "power" ? 1 : 6));
    }
    add(o, "time", json_string(iso_time(r.time)));
    return o + "}";
}

std::vector<MqttMessage> mqtt_discovery(const MqttSettings& s, const Device& d, int expire_after) {
    std::vector<MqttMessage> out;
    const std::string object = object_of(s, d.id);
    std::string device = "{";
    add(device, "identifiers", "[" + json_string(object) + "]");
    add(device, "name", json_string(d.name.empty() ? d.id : d.name));
    add(device, "model", json_string(model_of(d)));
    add(device, "via_device", json_string(bridge_id(s)));
    device += "}";
    for (const Field* f : fields_of(d.kind)) {
        std::string p = "{";
        std::string key = f->key;
        add(p, "name", json_string(f->name));
        add(p, "unique_id", json_string(object + "_" + key));
        add(p, "state_topic", json_string(mqtt_state_topic(s, d.id)));
        // The power is missing from a state that has no earlier counter
        // reading to go by; an empty value leaves the entity as it was.
        add(p, "value_template",
            json_string(key == "power" ? "{{ value_json.power | default('') }}" : "{{ value_json." + key + " }}"));
        if (key == "limit") {
            add(p, "payload_on", "\"1\"");
            add(p, "payload_off", "\"0\"");
        }
        if (f->unit) add(p, "unit_of_measurement", json_string(f->unit));
        if (f->device_class) add(p, "device_class", json_string(f->device_class));
        if (f->state_class) add(p, "state_class", json_string(f->state_class));
        add(p, "expire_after", std::to_string(expire_after));
        add(p, "availability", availability_list(s, d.id));
        add(p, "availability_mode", "\"all\"");
        add(p, "device", device);
        p += "}";
        out.push_back({s.discovery_prefix + "/" + f->component + "/" + object + "/" + key + "/config", p});
    }
    return out;
}

MqttMessage mqtt_bridge_discovery(const MqttSettings& s) {
    std::string p = "{";
    add(p, "name", "\"Recorder\"");
    add(p, "unique_id", json_string(bridge_id(s) + "_status"));
    add(p, "state_topic", json_string(mqtt_status_topic(s)));
    add(p, "payload_on", "\"online\"");
    add(p, "payload_off", "\"offline\"");
    add(p, "device_class", "\"connectivity\"");
    add(p, "entity_category", "\"diagnostic\"");
    std::string device = "{";
    add(device, "identifiers", "[" + json_string(bridge_id(s)) + "]");
    add(device, "name", json_string("quillbrix-rrd " + s.node_id));
    add(device, "model", "\"quillbrix-rrd\"");
    add(device, "manufacturer", "\"quillbrix\"");
    add(device, "sw_version", json_string(QB_VERSION));
    device += "}";
    add(p, "device", device);
    p += "}";
    return {s.discovery_prefix + "/binary_sensor/" + bridge_id(s) + "/status/config", p};
}

std::vector<std::string> mqtt_discovery_topics(const MqttSettings& s, const std::string& id) {
    std::vector<std::string> out;
    for (const Field* f : kAll)
        out.push_back(s.discovery_prefix + "/" + f->component + "/" + object_of(s, id) + "/" + f->key + "/config");
    return out;
}

std::string mqtt_health_topic(const MqttSettings& s, const std::string& id) {
    return s.base_topic + "/" + s.node_id + "/" + id + "/health";
}

std::string mqtt_health_json(unsigned long long faults_day, double last_reading) {
    std::string o = "{";
    add(o, "faults_24h", std::to_string(faults_day));
    if (last_reading > 0) add(o, "last_reading", json_string(iso_time(last_reading)));
    return o + "}";
}

namespace {

struct HealthField {
    const char* key;
    const char* name;
    const char* device_class;  // nullptr: none
    const char* state_class;
    const char* value_template;
};
const HealthField kHealthFields[] = {
    {"faults_24h", "Bus faults in 24 h", nullptr, "measurement", "{{ value_json.faults_24h }}"},
    {"last_reading", "Last good reading", "timestamp", nullptr, "{{ value_json.last_reading | default('') }}"},
};

}  // namespace

std::vector<MqttMessage> mqtt_health_discovery(const MqttSettings& s, const Device& d) {
    std::vector<MqttMessage> out;
    const std::string object = object_of(s, d.id);
    std::string device = "{";
    add(device, "identifiers", "[" + json_string(object) + "]");
    add(device, "name", json_string(d.name.empty() ? d.id : d.name));
    add(device, "model", json_string(model_of(d)));
    add(device, "via_device", json_string(bridge_id(s)));
    device += "}";
    for (const HealthField& f : kHealthFields) {
        std::string p = "{";
        add(p, "name", json_string(f.name));
        add(p, "unique_id", json_string(object + "_" + f.key));
        add(p, "state_topic", json_string(mqtt_health_topic(s, d.id)));
        add(p, "value_template", json_string(f.value_template));
        if (f.device_class) add(p, "device_class", json_string(f.device_class));
        if (f.state_class) add(p, "state_class", json_string(f.state_class));
        add(p, "entity_category", "\"diagnostic\"");
        add(p, "availability", "[{\"topic\":" + json_string(mqtt_status_topic(s)) + "}]");
        add(p, "device", device);
        p += "}";
        out.push_back({s.discovery_prefix + "/sensor/" + object + "/" + f.key + "/config", p});
    }
    return out;
}

std::vector<std::string> mqtt_health_discovery_topics(const MqttSettings& s, const std::string& id) {
    std::vector<std::string> out;
    for (const HealthField& f : kHealthFields)
        out.push_back(s.discovery_prefix + "/sensor/" + object_of(s, id) + "/" + f.key + "/config");
    return out;
}

}  // namespace recorder
