// The one door out of the recorder's core: every part that follows the
// readings is an Output, registered with the core in order
// (Recorder::add_output) and told the same things: the devices known, a
// reading taken, a device's staleness changed, and, from the loop's timers,
// each step, each write of what is kept and each drawing. The RRD store
// (store.h), the site of graphs and pages (site.h) and MQTT (mqtt.h) are
// outputs; the core knows none of them, and none of them another.
#pragma once
#include <string>
#include <vector>

#include "recorder/device.h"

namespace recorder {

// What the core knows of each device right now.
struct DeviceStatus {
    Device device;
    std::string value_file;      // the daemon's value file of the device
    bool recorded = true;        // false: not recorded, see why
    std::string why;             // why it is not recorded
    bool has_reading = false;    // a reading was taken since the start
    Reading last;                // the last reading taken (when has_reading)
    bool stale = true;           // no reading, or the last is older than stale_after
    unsigned long rejected = 0;  // value files rejected since the start
};

class Output {
  public:
    virtual ~Output() = default;

    // Asked by the core. Whether the output can take the device's readings
    // (asked whenever it learns the devices): false with the reason in why,
    // and the device is not recorded.
    virtual bool can_take(const Device& d, std::string& why);
    // The time of the latest reading the output holds or keeps of the
    // device (0 when none): a reading not newer than every output's is
    // skipped, one older told about.
    virtual double history_end(const Device& d);
    // How soon the output wants the device's next reading taken as it
    // comes, in milliseconds from now: 0 from now on, -1 not at all (the
    // default: what the daemon writes is taken once a tick, in a batch).
    virtual long long wants_next_in(const Device& d);

    // Told by the core as it happens, in the order of registration.
    // The devices, at the start and whenever the daemon's configuration or
    // the output directory changes the set.
    virtual void devices_known(const std::vector<DeviceStatus>& all);
    // A reading was taken (st.last); st.stale tells whether it is already
    // older than stale_after.
    virtual void reading_taken(const DeviceStatus& st);
    // st.stale changed.
    virtual void staleness_changed(const DeviceStatus& st);

    // Brought by the loop's timers through the core, with every device's
    // status at the time `now`. Once a step, when no drawing follows:
    virtual void step(const std::vector<DeviceStatus>& all, double now);
    // What is kept goes out: every write_every, at --once, before the
    // program executes anew and at an orderly end.
    virtual void flush();
    // What there is, shown: at the start of the loop, and after every
    // flush but one the program ends or executes anew on.
    virtual void draw(const std::vector<DeviceStatus>& all, double now);
};

}  // namespace recorder
