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

// What a pulse input counts (the recorder's meter_S01 / meter_S02). The
// daemon's line gives impulses per kWh; for a water or gas meter it is the
// meter's impulses per m³, so the value file's counter counts litres.
enum class Meter { Energy, Water, Gas };
const char* meter_name(Meter m);  // "energy", "water", "gas"

// A name from the daemon's configuration as people read it: valid UTF-8
// throughout, bytes that are not UTF-8 taken as Latin-1, control
// characters dropped (a run of them between two characters becomes one
// space). The file names stay as they are; this is for pages and names.
std::string readable_name(const std::string& name);

struct Device {
    std::string id;     // ROM ID as the adapter lists it, or "S01" / "S02"
    std::string name;   // file stem in the daemon's output directory: configured name or ID
    Kind kind = Kind::DS18B20;
    std::string model;  // board model text from the daemon's configuration, empty for sensors
    unsigned imp = 1000;// impulses per kWh (per m³ for water and gas) of a pulse input
    Meter meter = Meter::Energy;  // what a pulse input counts; Energy for every other kind
};

// One value file as read: its values (those the kind does not have stay
// NaN) and when it was written.
struct Reading : devices::Values {
    double time = 0;  // the value file's modification time, seconds since the epoch
};

}  // namespace recorder
