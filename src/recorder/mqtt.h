// Forwarding readings to an MQTT broker, with Home Assistant discovery.
//
// One client per process, on the caller's thread: no thread of its own and
// none of libmosquitto's. Its socket is carried by the caller's poll()
// (mqtt_source(), a Source the recorder's loop carries); the reads, the
// writes, the keepalive, the connects and their back-off happen in the
// source's turns. The verbs never block on the network: a state goes out
// at once when it can, and a reading that came too soon after the last one
// (at most one state per device and mqtt_interval, 1 s by default) or while
// the broker is away is held, only the latest state of each device, and
// sent from a later turn, unless a newer reading comes first.
// Every verb does nothing while MQTT is off (mqtt_start not called or
// failed).
//
// After every connect: "online" on <base>/<node>/status (retained; the last
// will sets "offline"), the discovery of the board and of every device it
// claims (retained, QoS 1), their availability (retained), then the states
// held back. Discovery and availability go out again whenever Home Assistant
// announces "online" on <prefix>/status, at most once in 15 s (requests
// meanwhile are coalesced, the last one never lost). Topics and payloads:
// mqtt_payload.h.
//
// Many boards, one broker: a board claims a device while it reads it. Its
// discovery and "online" go out only once this board took a fresh reading
// of it (not older than stale_after), and on a reconnect or Home
// Assistant's "online" only while that reading is at most 3 × stale_after
// old. The client subscribes to every device's discovery topics and waits
// for their retained messages (a token it publishes on <base>/<node>/sync
// comes back behind them; 5 s at most) before it announces: a discovery
// naming another board's state topic leaves the device to that board until
// this one reads it again. It never clears another board's discovery.
// The IDs given to --forget (state_dir/mqtt-forgotten.txt) are never
// announced, and the time of every device's last reading sent is kept in
// state_dir/mqtt-sent.txt at every stop, so a restart or an exec in place
// sends no reading twice (mqtt_state.h).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "recorder/clock.h"
#include "recorder/device.h"
#include "recorder/mqtt_settings.h"
#include "recorder/output.h"
#include "recorder/source.h"

namespace recorder {

// Sets up the client and starts connecting: the name lookup (on this
// thread: an address in mqtt_host spares it) and a non-blocking connect. A
// broker that is not up yet is no error: the client keeps trying, every
// 2 s at first, backing off to 60 s. `stale_after` (seconds) sets expire_after in the discovery and the
// longest gap over which power is computed; a reading older than that by
// the clock (which must outlive the client) makes no state. False with err
// when the settings cannot be used (password file unreadable, CA refused).
// Messages go to standard error, prefixed "mqtt: ".
bool mqtt_start(const MqttSettings& s, int stale_after, const Clock& clock, std::string& err);

// The client's socket and timed work, for the caller's poll(): fd() -1
// while there is no connection (and while MQTT is off), wait_ms() the time
// to the next connect, held-back state or keepalive check.
Source& mqtt_source();

// The devices to announce once read: new or changed ones get their
// discovery, devices no longer listed get "offline" once their last reading
// is stale (their retained discovery stays: see mqtt_forget).
void mqtt_devices(const std::vector<Device>& devices);

// A reading taken: its state goes out unless it is not newer than the last
// one of the device or older than stale_after. A fresh reading makes the
// device "online". A device not announced yet is announced first.
void mqtt_reading(const Device& d, const Reading& r);

// How soon a reading of the device would make a state that goes out at
// once, in milliseconds from now: 0 from now on (mqtt_interval is over
// since its last state), -1 never (not connected, not forwarded).
long long mqtt_wants_next_in(const Device& d);

// The device's availability: offline when its reading went stale.
void mqtt_availability(const Device& d, bool online);
// The device's health (mqtt_health_json): its two diagnostic entities are
// announced with the first, and it goes out retained whenever it changes.
void mqtt_health(const Device& d, const std::string& json);

// Once a step: devices no longer listed go offline when stale, the
// forgotten IDs are looked at again.
void mqtt_step();

// Sends the states held back and "offline" for the board (not when
// `in_place`: the program executes itself anew and is back at once),
// disconnects (waiting for the broker at most about 2 s, and as long again
// for a first connect still under way) and keeps the times of the readings
// sent in the state directory.
void mqtt_stop(bool in_place = false);

// Forgets the device `id` (16 hexadecimal digits, S01 or S02): kept in
// the state directory (never announced again, by a running recorder
// either, until mqtt_remember), then its retained discovery and
// availability cleared on the broker: connects, reads what the broker
// keeps of it, clears the topics that are this board's or nobody's (never
// another board's discovery), waits for the broker's acknowledgement,
// disconnects. True with what was done in `done`, or false with err.
bool mqtt_forget(const MqttSettings& s, const std::string& id, std::string& done, std::string& err);
// Lifts a --forget: the device is announced again from its next reading
// on. Only the state directory is touched.
bool mqtt_remember(const MqttSettings& s, const std::string& id, std::string& done, std::string& err);

// The client as the last of the core's outputs: the recorded devices
// announced, every reading taken and every change of staleness forwarded
// (nothing while MQTT is off). The wiring starts and stops it.
class MqttOutput : public Output {
  public:
    MqttOutput(const MqttSettings& s, int stale_after, const Clock& clock);
    bool start(std::string& err) { return mqtt_start(s_, stale_after_, clock_, err); }
    void stop() { mqtt_stop(); }
    // Before an exec in place: no "offline" for the board.
    void hand_on() { mqtt_stop(true); }
    Source& source() { return mqtt_source(); }
    // After a start again (an exec that failed): what a start tells, the
    // devices, then every reading there is.
    void tell_again(const std::vector<DeviceStatus>& all);

    void devices_known(const std::vector<DeviceStatus>& all) override;
    void reading_taken(const DeviceStatus& st) override;
    long long wants_next_in(const Device& d) override;
    void staleness_changed(const DeviceStatus& st) override;

    // Where the health comes from: the faults in the last 24 hours and the
    // last good reading's time of a device ID, as of now; false when there
    // is none. Unset: no health goes out.
    using HealthSource = std::function<bool(const std::string& id, double now, unsigned long long& faults_day,
                                            double& last_reading)>;
    void set_health(HealthSource h) { health_ = std::move(h); }
    // Every step and drawing: what mqtt_step looks at, and each recorded
    // device's health.
    void step(const std::vector<DeviceStatus>& all, double now) override;
    void draw(const std::vector<DeviceStatus>& all, double now) override;

  private:
    HealthSource health_;
    MqttSettings s_;
    int stale_after_;
    const Clock& clock_;
};

}  // namespace recorder
