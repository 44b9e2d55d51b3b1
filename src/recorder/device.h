// What the recorder knows of one device and of one reading. The recorder's
// parts (file reading, RRD storage, graphs and pages, MQTT) share these two
// types and nothing else of each other.
#pragma once
#include <string>

#include "devices/kind.h"
#include "devices/values.h"

namespace recorder {

// The shape of a device's value file, as the daemon writes it. The recorder
// records every kind but None.
using Kind = devices::ValueKind;

struct Device {
    std::string id;     // ROM ID as the adapter lists it, or "S01" / "S02"
    std::string name;   // file stem in the daemon's output directory: configured name or ID
    Kind kind = Kind::DS18B20;
    std::string model;  // board model text from the daemon's configuration, empty for sensors
    unsigned imp = 1000;// impulses per kWh of a pulse input
};

// One value file as read: its values (those the kind does not have stay
// NaN) and when it was written.
struct Reading : devices::Values {
    double time = 0;  // the value file's modification time, seconds since the epoch
};

}  // namespace recorder
