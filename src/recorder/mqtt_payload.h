// Topics and payloads the recorder publishes: plain functions of the
// settings, the device and the reading, without a connection.
//
//   <base>/<node>/status               online / offline (retained; the last will)
//   <base>/<node>/<ID>/state           {"temp":21.5,"time":"2025-03-05T14:07:09Z"}
//   <base>/<node>/<ID>/availability    online / offline (retained)
//   <prefix>/<component>/<object>/<field>/config   discovery (retained)
//
// A 1-Wire device's discovery object is "quillbrix_<ROM ID>", so a sensor
// moved to another board keeps its entities; a pulse input's is
// "quillbrix_<node>_S01", as its meter belongs to the board. The board
// itself is the device "quillbrix-rrd_<node>" with one connectivity entity.
#pragma once
#include <string>
#include <vector>

#include "recorder/device.h"
#include "recorder/mqtt_settings.h"

namespace recorder {

struct MqttMessage {
    std::string topic, payload;
};

// A JSON string literal of `s`, quotes included; bytes that are not UTF-8
// become U+FFFD.
std::string json_string(const std::string& s);
// A JSON number: at most six decimals, trailing zeros dropped.
std::string json_number(double v, int decimals = 6);
// "2025-03-05T14:07:09Z" for a time in seconds since the epoch (UTC).
std::string iso_time(double t);

// A device ID that may stand in a topic level and a unique_id.
bool mqtt_device_id_ok(const std::string& id);

std::string mqtt_status_topic(const MqttSettings& s);
std::string mqtt_state_topic(const MqttSettings& s, const std::string& id);
std::string mqtt_availability_topic(const MqttSettings& s, const std::string& id);
std::string mqtt_ha_status_topic(const MqttSettings& s);

// Power in W between two counter readings (Wh at times in s); NaN where
// there is none to tell: no earlier reading, time not moving on, a counter
// that went down (wrap or reset) or a gap longer than `max_gap` seconds.
double mqtt_power(double prev_wh, double prev_t, double wh, double t, double max_gap);

// The state message of one reading: the fields of its kind that are not
// NaN, "power" when `power` is a number, and "time".
std::string mqtt_state_json(const Device& d, const Reading& r, double power);

// Discovery of one device: one message per field of its kind.
std::vector<MqttMessage> mqtt_discovery(const MqttSettings& s, const Device& d, int expire_after);
// Discovery of the board itself (the bridge the devices name as via_device).
MqttMessage mqtt_bridge_discovery(const MqttSettings& s);
// Every discovery topic a device with this ID may have had, of any kind.
std::vector<std::string> mqtt_discovery_topics(const MqttSettings& s, const std::string& id);

// The bus's health of a device: <base>/<node>/ID/health, retained, the
// payload {"faults_24h":N,"last_reading":"ISO"} (no last_reading before the
// first). Its two diagnostic entities (entity_category diagnostic): the
// faults of err.txt in the last 24 hours, and the last good reading's time
// (device_class timestamp); available with the board alone, so that they
// show while the device itself is offline.
std::string mqtt_health_topic(const MqttSettings& s, const std::string& id);
std::string mqtt_health_json(unsigned long long faults_day, double last_reading);
std::vector<MqttMessage> mqtt_health_discovery(const MqttSettings& s, const Device& d);
std::vector<std::string> mqtt_health_discovery_topics(const MqttSettings& s, const std::string& id);

}  // namespace recorder
