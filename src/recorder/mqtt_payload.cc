/*
 * Builds the topics and JSON texts the client publishes, and reads discovery topics and payloads
 * back to tell whose device they describe. The tables of fields drive it: fields_of() picks a
 * device's rows, and both the state message and the discovery are made from those rows, so a key
 * in one is the key the other's template looks up. Everything works on its arguments and constant
 * tables; there is no connection and no changing state here. Objects are assembled with add() from
 * pieces that are already JSON, and text goes through json_string() first.
 */
#include "recorder/mqtt_payload.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace recorder {

#ifndef QB_VERSION
// Used when the build defines no version; it ends up as the board's sw_version in
// mqtt_bridge_discovery().
#define QB_VERSION "unknown"
#endif

namespace {

// One entity of a device. The key is also the last level but one of the discovery topic, so
// changing it leaves the retained discovery under the old key behind and makes Home Assistant see
// a new entity.
struct Field {
    const char* key;        // in the state message and in the unique_id
    const char* component;  // Home Assistant entity platform
    const char* name;
    const char* unit;       // nullptr: none
    const char* device_class;
    const char* state_class;
};

// The unit is split into two literals because C is a hexadecimal digit: written in one, the escape
// would run on as \xB0C.
const Field kTemp{"temp", "sensor", "Temperature", "\xC2\xB0" "C", "temperature", "measurement"};
const Field kRlf{"rlf", "sensor", "rLf", "%", nullptr, "measurement"};
const Field kRli{"rli", "sensor", "rLi", "%", nullptr, "measurement"};
const Field kRlq{"rlq", "sensor", "rLq", "%", nullptr, "measurement"};
const Field kLimit{"limit", "binary_sensor", "Limit/LED", nullptr, nullptr, nullptr};
const Field kWh{"wh", "sensor", "Energy", "Wh", "energy", "total_increasing"};
const Field kCons{"cons", "sensor", "Consumption", "Wh", "energy", "total_increasing"};
const Field kPower{"power", "sensor", "Power", "W", "power", "measurement"};
// A water or gas meter on a pulse input: its counter counts litres.
const Field kWater{"water", "sensor", "Water", "L", "water", "total_increasing"};
// Shares its key with kGasFlow, so code that must tell the two apart compares the address of the
// row, as rate_of() does, not the key.
const Field kWaterFlow{"flow", "sensor", "Flow", "L/min", "volume_flow_rate", "measurement"};
const Field kGas{"gas", "sensor", "Gas", "m\xC2\xB3", "gas", "total_increasing"};
const Field kGasFlow{"flow", "sensor", "Flow", "m\xC2\xB3/h", "volume_flow_rate", "measurement"};
// Every field once by key and component (the flows share theirs).
const Field* const kAll[] = {&kTemp, &kRlf, &kRli, &kRlq, &kLimit, &kWh, &kCons, &kPower, &kWater, &kGas, &kWaterFlow};

// The rows come in the order in which they appear in the state. Kind::None gives an empty list,
// hence no discovery and a state holding just the time.
std::vector<const Field*> fields_of(const Device& d) {
    switch (d.kind) {
    case Kind::DS18S20:
    case Kind::DS18B20: return {&kTemp};
    case Kind::EnvBoard: return {&kTemp, &kRlf, &kRli, &kRlq, &kLimit};
    case Kind::PulseBoard: return {&kWh, &kCons, &kLimit, &kPower};
    case Kind::PulseInput:
        switch (d.meter) {
        case Meter::Water: return {&kWater, &kWaterFlow};
        case Meter::Gas: return {&kGas, &kGasFlow};
        case Meter::Energy: break;
        }
        // Reached by the break of Meter::Energy: a pulse input counting energy has no consumption
        // or limit field, unlike the pulse board.
        return {&kWh, &kPower};
    case Kind::None: break;
    }
    return {};
}

// The rate (power or flow) in its field's unit, from W-like units of the
// counter per hour: Wh/h is W; L/h to L/min; L/h to m³/h.
double rate_of(const Field* f, double per_hour) {
    // 120 L/h becomes 2 L/min; for gas, 1500 L/h becomes 1.5 m³/h.
    if (f == &kWaterFlow) return per_hour / 60.0;
    if (f == &kGasFlow) return per_hour / 1000.0;
    return per_hour;
}
// These rows take their value from the power handed to mqtt_state_json(), not from the reading,
// and may be absent from a state.
bool is_rate(const Field* f) { return f == &kPower || f == &kWaterFlow || f == &kGasFlow; }

bool is_pulse_input(const std::string& id) { return id == "S01" || id == "S02"; }

// The discovery object and device identifier of a device.
std::string object_of(const MqttSettings& s, const std::string& id) {
    // S01 and S02 exist under the same name on different boards, so the node ID keeps them apart.
    // A 16-digit ID goes in without the node: two boards reading the same device arrive at the
    // same object and the same discovery topics.
    return is_pulse_input(id) ? "quillbrix_" + s.node_id + "_" + id : "quillbrix_" + id;
}

// The hyphen after "quillbrix" keeps this from matching the "quillbrix_" prefix that
// mqtt_id_of_discovery_topic() looks for, so the board's own discovery is not taken for a
// device's.
std::string bridge_id(const MqttSettings& s) { return "quillbrix-rrd_" + s.node_id; }

// The pointer may lead into d.model, so it is good only as long as the device lives unchanged.
const char* model_of(const Device& d) {
    switch (d.kind) {
    case Kind::DS18S20: return "DS18S20";
    case Kind::DS18B20: return "DS18B20";
    case Kind::PulseInput: return "S0 input";
    default: return d.model.empty() ? "board" : d.model.c_str();
    }
}

// The board's status and the device's own availability. Together with availability_mode "all" an
// entity is available only while both say so; the board's last will thus covers its devices too.
std::string availability_list(const MqttSettings& s, const std::string& id) {
    return "[{\"topic\":" + json_string(mqtt_status_topic(s)) + "},{\"topic\":" +
           json_string(mqtt_availability_topic(s, id)) + "}]";
}

// Appends one member to an object still open. `out` must begin with "{", whose single character is
// how the first member is told from later ones, which need a comma. `json` goes in as it stands,
// so text must have passed through json_string(); the key is not escaped either.
void add(std::string& out, const char* key, const std::string& json) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    out += json;
}

}  // namespace

// Quotes and escapes s. Bytes that are not well-formed UTF-8 are replaced by U+FFFD, so the result
// is valid UTF-8 whatever a device's name holds.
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
        // A sequence cut off by the end of the string fails here, before the loop below could read
        // past it.
        bool ok = len != 0 && i + len <= n;
        // The mask keeps the payload bits of the lead byte: for C2 B0 it is 0x1f, giving 2, and
        // the next byte makes it (2 << 6) | 0x30 = 0xB0, the degree sign.
        unsigned cp = len ? c & (0x7f >> len) : 0;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses overlong forms, values beyond U+10FFFF and surrogates, which have the right bit
        // pattern but are not valid UTF-8. C0 80, for instance, decodes to 0 in two bytes.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                   (cp >= 0xd800 && cp <= 0xdfff)))
            ok = false;
        if (ok) {
            o.append(s, i, len);
            i += len;
        } else {
            o += "\xEF\xBF\xBD";
            // One byte only is given up, so a valid character right after a broken lead byte is
            // still copied. C0 80 therefore becomes two replacement characters.
            ++i;
        }
    }
    return o + "\"";
}

namespace {

// v with `decimals` places, trailing zeros dropped, when the scaled value
// is small and far enough from a half that its rounding is the exact
// value's: the digits written by hand (printf is most of a state's cost).
// False otherwise.
bool fixed_fast(double v, int decimals, std::string& out) {
    static const double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (decimals < 0 || decimals > 9) return false;
    const double x = std::fabs(v) * kScale[decimals];
    // Written with a negation so that a NaN is refused too.
    if (!(x < 4398046511104.0)) return false;  // 2^42: the product is within 2^-11 of the exact one
    const double whole = std::floor(x);
    const double frac = x - whole;
    // Near a half the error of the product could tip the rounding the wrong way, so printf decides
    // from the exact value: 0.25 at one decimal gives 2.5 and goes there. Near a whole number the
    // error does no harm, as both sides round to the same n.
    if (std::fabs(frac - 0.5) < 1.0 / 1024) return false;
    unsigned long long n = static_cast<unsigned long long>(whole) + (frac > 0.5 ? 1 : 0);
    char digits[32];
    int len = 0;
    // Digits are stored lowest first, so digits[0] to digits[decimals - 1] are the fraction. 21.5
    // with 6 decimals is n = 21500000: cut becomes 5, the whole part is "21", and the one fraction
    // digit left gives "21.5". For 0.05 with 2 decimals, n = 5 is padded to three digits first.
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (len <= decimals) digits[len++] = '0';  // a whole digit before the point
    int cut = 0;  // trailing zeros of the fraction
    while (cut < decimals && digits[cut] == '0') ++cut;
    out.clear();
    bool zero = true;
    // A negative value rounded to nothing must not come out as "-0": -0.0000001 at 6 decimals is
    // "0".
    for (int i = 0; i < len; ++i) zero = zero && digits[i] == '0';
    if (v < 0 && !zero) out += '-';
    for (int i = len - 1; i >= decimals; --i) out += digits[i];
    if (cut < decimals) {
        out += '.';
        for (int i = decimals - 1; i >= cut; --i) out += digits[i];
    }
    return true;
}

}  // namespace

// The shortest text of v rounded to `decimals` places. NaN and infinity have no JSON number and
// become null; mqtt_state_json() leaves such fields out beforehand.
std::string json_number(double v, int decimals) {
    if (!std::isfinite(v)) return "null";
    std::string t;
    if (fixed_fast(v, decimals, t)) return t;
    // Large enough for the 309 whole digits of the largest double plus sign, point and the few
    // decimals asked for here.
    char b[400];
    snprintf(b, sizeof b, "%.*f", decimals, v);
    t = b;
    // Zeros are stripped only behind a point; with 0 decimals there is none, and "100" must stay
    // whole.
    if (t.find('.') != std::string::npos) {
        while (t.back() == '0') t.pop_back();
        if (t.back() == '.') t.pop_back();
    }
    // For instance -0.5 at 0 decimals, which printf may write as "-0".
    if (t == "-0") t = "0";
    return t;
}

// UTC, with the fraction of a second dropped. floor() rather than a bare cast keeps times before
// 1970 rounding downwards as well.
std::string iso_time(double t) {
    time_t sec = static_cast<time_t>(std::floor(t));
    struct tm tm;
    gmtime_r(&sec, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

// Either letter case passes. An accepted ID contains no slash, + or #, so it stays one plain level
// in a topic.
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
std::string mqtt_sync_topic(const MqttSettings& s) { return s.base_topic + "/" + s.node_id + "/sync"; }

// A subscription matching every component and field of one device; the object level is complete,
// so other devices do not match.
std::string mqtt_discovery_filter(const MqttSettings& s, const std::string& id) {
    return s.discovery_prefix + "/+/" + object_of(s, id) + "/+/config";
}

// The reverse of object_of() on a whole topic: the device's ID, or "" when the topic is not a
// device discovery of this naming. For S01 and S02 only this node's objects count; another node's
// leave something like "other_S01" behind the prefix, which is not 16 digits.
std::string mqtt_id_of_discovery_topic(const MqttSettings& s, const std::string& topic) {
    const std::string head = s.discovery_prefix + "/";
    const std::string tail = "/config";
    // The length is checked first so that head and tail cannot share a slash: "<prefix>/config" is
    // one character too short.
    if (topic.size() < head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    // <component>/<object>/<field>
    std::string mid = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // In "sensor/quillbrix_0123456789ABCDEF/temp" the object lies between the first and the last
    // slash. With a single slash both positions are equal and a level is missing.
    size_t a = mid.find('/'), b = mid.rfind('/');
    if (a == std::string::npos || a == b) return "";
    const std::string object = mid.substr(a + 1, b - a - 1);
    for (const char* s0 : {"S01", "S02"})
        if (object == object_of(s, s0)) return s0;
    const std::string pre = "quillbrix_";
    if (object.compare(0, pre.size(), pre) != 0) return "";
    const std::string id = object.substr(pre.size());
    // mqtt_device_id_ok() alone would also accept "S01", but a pulse input's object always carries
    // a node, so "quillbrix_S01" is refused by its length.
    return id.size() == 16 && mqtt_device_id_ok(id) ? id : "";
}

namespace {

// Just enough JSON to read another board's discovery: strings decoded,
// everything else stepped over.
struct JsonIn {
    const std::string& t;
    size_t i = 0;
    void ws() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    }
    // Reads a string into `out`, replacing what was there, so with a duplicate key the last value
    // wins. Any other value, or a missing closing quote, gives false.
    bool str(std::string& out) {
        ws();
        if (i >= t.size() || t[i] != '"') return false;
        ++i;
        out.clear();
        while (i < t.size() && t[i] != '"') {
            char c = t[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= t.size()) return false;
            char e = t[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i + 4 > t.size()) return false;
                unsigned cp = static_cast<unsigned>(strtoul(t.substr(i, 4).c_str(), nullptr, 16));
                i += 4;
                if (cp < 0x80) out += static_cast<char>(cp);
                else if (cp < 0x800) out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
                else
                    out += static_cast<char>(0xE0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                break;
            }
            // Covers the escaped quote, backslash and slash, which stand for themselves.
            default: out += e;
            }
        }
        if (i >= t.size()) return false;
        ++i;
        return true;
    }
    // Steps over one value of any type. Keys and strings are still read with str(), so that a
    // brace or comma inside them is not taken for structure.
    bool skip(int depth = 0) {
        ws();
        // The limit on depth bounds the recursion, so a deeply nested payload cannot exhaust the
        // stack.
        if (i >= t.size() || depth > 32) return false;
        std::string dummy;
        char c = t[i];
        if (c == '"') return str(dummy);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i;
            ws();
            if (i < t.size() && t[i] == close) return ++i, true;
            for (;;) {
                if (c == '{') {
                    if (!str(dummy)) return false;
                    ws();
                    if (i >= t.size() || t[i++] != ':') return false;
                }
                if (!skip(depth + 1)) return false;
                ws();
                if (i < t.size() && t[i] == ',') {
                    // A value must follow the comma: "[1,]" fails in the next round, where the run
                    // before the bracket is empty.
                    ++i;
                    continue;
                }
                return i < t.size() && t[i++] == close;
            }
        }
        // Numbers, true, false and null are taken as any run up to a delimiter, without checking
        // the spelling. An empty run is an error, otherwise a missing value would pass.
        size_t b = i;
        while (i < t.size() && strchr(",}] \t\r\n", t[i]) == nullptr) ++i;
        return i > b;
    }
    // The members of an object, each given to f(key) which reads or skips
    // the value.
    template <class F>
    bool members(F f) {
        ws();
        if (i >= t.size() || t[i] != '{') return false;
        ++i;
        ws();
        if (i < t.size() && t[i] == '}') return ++i, true;
        for (;;) {
            std::string k;
            if (!str(k)) return false;
            ws();
            if (i >= t.size() || t[i++] != ':') return false;
            // f must consume exactly the value, since a comma or the closing brace is expected
            // next; its false ends the whole parse.
            if (!f(k)) return false;
            ws();
            if (i < t.size() && t[i] == ',') {
                ++i;
                continue;
            }
            return i < t.size() && t[i++] == '}';
        }
    }
};

}  // namespace

// The slash at the end matters: without it node "attic" would also claim the topics of node
// "attic2".
bool mqtt_topic_is_ours(const MqttSettings& s, const std::string& topic) {
    const std::string own = s.base_topic + "/" + s.node_id + "/";
    return topic.compare(0, own.size(), own) == 0;
}

// Extracts which state topic a discovery names, which mqtt_topic_is_ours() can then judge, and the
// device's name if there is one. An empty payload, broken JSON or an absent state topic gives
// false; the outputs may then be partly filled.
bool mqtt_discovery_owner(const std::string& payload, std::string& state_topic, std::string& device_name) {
    JsonIn in{payload};
    state_topic.clear();
    device_name.clear();
    bool ok = in.members([&](const std::string& k) {
        // Home Assistant accepts abbreviated keys in discovery, so both spellings are looked for.
        if (k == "state_topic" || k == "stat_t") return in.str(state_topic);
        if (k == "device" || k == "dev") {
            in.ws();
            return in.members([&](const std::string& dk) { return dk == "name" ? in.str(device_name) : in.skip(); });
        }
        return in.skip();
    });
    return ok && !state_topic.empty();
}

// The mean rate between two counter readings, in counter units per hour: from 1000 to 1005 Wh in
// 60 s is 5 × 3600 / 60 = 300 W. NaN when there is nothing sound to compute from: no earlier
// reading, no time elapsed, too long a gap, or a counter that went backwards, as after a reset.
double mqtt_power(double prev_wh, double prev_t, double wh, double t, double max_gap) {
    if (!std::isfinite(prev_wh) || !std::isfinite(wh)) return NAN;
    double dt = t - prev_t;
    // The negated comparison also catches a NaN interval.
    if (!(dt > 0) || dt > max_gap || wh < prev_wh) return NAN;
    return (wh - prev_wh) * 3600.0 / dt;
}

// `power` is the result of mqtt_power() in the counter's units per hour; rate_of() converts it for
// a flow. NaN is allowed and drops the field.
std::string mqtt_state_json(const Device& d, const Reading& r, double power) {
    std::string o;
    o.reserve(160);
    o = "{";
    for (const Field* f : fields_of(d)) {
        // The rate must be tested first, as "power" and "flow" are not in the chain of keys and
        // would end up at its last branch, the consumption. A new field needs a branch of its own
        // for the same reason. The gas counter goes from litres to m³: 1234 becomes 1.234.
        const std::string_view key = f->key;
        double v = is_rate(f) ? rate_of(f, power)
                 : key == "temp" ? r.temp : key == "rlf" ? r.rlf : key == "rli" ? r.rli : key == "rlq" ? r.rlq
                 : key == "limit" ? r.limit : key == "wh" || key == "water" ? r.wh : key == "gas" ? r.wh / 1000.0
                 : r.cons;
        const int decimals = f == &kPower ? 1 : f == &kWaterFlow ? 2 : 6;
        // A value the reading does not have is left out of the message rather than sent as null.
        if (std::isfinite(v)) add(o, f->key, json_number(v, decimals));
    }
    // The time's digits and signs need no escaping.
    o += o.size() > 1 ? ",\"time\":\"" : "\"time\":\"";
    o += iso_time(r.time);
    o += "\"}";
    return o;
}

// The Home Assistant device a sensor's entities belong to: one per ID and
// node, named as the daemon's configuration names it, via this board.
static std::string device_object(const MqttSettings& s, const Device& d, const std::string& object) {
    std::string device = "{";
    add(device, "identifiers", "[" + json_string(object) + "]");
    // Falls back to the ID, so the device has a name even when the configured one leaves nothing
    // readable.
    const std::string name = readable_name(d.name);
    add(device, "name", json_string(name.empty() ? d.id : name));
    add(device, "model", json_string(model_of(d)));
    // Has to equal the identifier in mqtt_bridge_discovery(), which is what links the sensor to
    // its board.
    add(device, "via_device", json_string(bridge_id(s)));
    return device + "}";
}

// One configuration message for each field of the device. `expire_after` is in seconds: Home
// Assistant marks an entity unavailable when no state came for that long.
std::vector<MqttMessage> mqtt_discovery(const MqttSettings& s, const Device& d, int expire_after) {
    std::vector<MqttMessage> out;
    const std::string object = object_of(s, d.id);
    const std::string device = device_object(s, d, object);
    for (const Field* f : fields_of(d)) {
        std::string p = "{";
        std::string key = f->key;
        add(p, "name", json_string(f->name));
        add(p, "unique_id", json_string(object + "_" + key));
        // Carries the node ID, which the object of a 16-digit device does not; it is by this topic
        // that mqtt_discovery_owner() shows which board announced the device.
        add(p, "state_topic", json_string(mqtt_state_topic(s, d.id)));
        // The power or flow is missing from a state that has no earlier
        // counter reading to go by; an empty value leaves the entity as it was.
        add(p, "value_template", json_string(is_rate(f) ? "{{ value_json." + key + " | default('') }}"
                                                        : "{{ value_json." + key + " }}"));
        if (key == "limit") {
            // The state holds the limit as a number, which the template renders as "1" or "0"; the
            // binary sensor would otherwise wait for its defaults ON and OFF.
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
        // mqtt_discovery_topics() builds the same path from the same parts; the two must change
        // together, or topics published here are missing from its list.
        out.push_back({s.discovery_prefix + "/" + f->component + "/" + object + "/" + key + "/config", p});
    }
    return out;
}

// The board itself, as a connectivity entity fed by its status topic. It has no availability list:
// "offline" is a state to show here, not a reason to hide the entity.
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

// Goes through all fields because only the ID is known, not the kind of device; the list therefore
// contains topics the device may never have used. The gas flow is absent from kAll since its topic
// equals the water flow's.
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
    // Zero or less counts as no reading yet. The member is then absent, and the default('') in the
    // field's template deals with that.
    if (last_reading > 0) add(o, "last_reading", json_string(iso_time(last_reading)));
    return o + "}";
}

namespace {

// Like Field, for the health message; each key has to match a member written by
// mqtt_health_json().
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
    const std::string device = device_object(s, d, object);
    for (const HealthField& f : kHealthFields) {
        std::string p = "{";
        add(p, "name", json_string(f.name));
        add(p, "unique_id", json_string(object + "_" + f.key));
        add(p, "state_topic", json_string(mqtt_health_topic(s, d.id)));
        add(p, "value_template", json_string(f.value_template));
        if (f.device_class) add(p, "device_class", json_string(f.device_class));
        if (f.state_class) add(p, "state_class", json_string(f.state_class));
        add(p, "entity_category", "\"diagnostic\"");
        // Only the board's status counts, and there is no expire_after: the fault count and last
        // reading stay visible while the device itself is offline, which is when they are wanted.
        add(p, "availability", "[{\"topic\":" + json_string(mqtt_status_topic(s)) + "}]");
        add(p, "device", device);
        p += "}";
        out.push_back({s.discovery_prefix + "/sensor/" + object + "/" + f.key + "/config", p});
    }
    return out;
}

// The counterpart of mqtt_health_discovery() when just the ID is at hand. mqtt_discovery_topics()
// does not include these topics.
std::vector<std::string> mqtt_health_discovery_topics(const MqttSettings& s, const std::string& id) {
    std::vector<std::string> out;
    for (const HealthField& f : kHealthFields)
        out.push_back(s.discovery_prefix + "/sensor/" + object_of(s, id) + "/" + f.key + "/config");
    return out;
}

}  // namespace recorder
