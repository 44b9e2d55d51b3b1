// What the recorder knows of one device and of one reading. The recorder's
// parts (file reading, RRD storage, graphs and pages, MQTT) share these two
// types and nothing else of each other.
#pragma once
#include <cmath>
#include <string>

enum class Kind {
    DS18S20,     // family 10, no board model
    DS18B20,     // family 28, no board model
    PulseBoard,  // board model KX-PC or KX-CNT-2: counter, consumption, limit
    EnvBoard,    // board model KX-ENV or KX-H: temperature, three percentages, limit
    PulseInput,  // the adapter's S0 inputs S01 and S02: energy in Wh
};

struct Device {
    std::string id;     // ROM ID as the adapter lists it, or "S01" / "S02"
    std::string name;   // file stem in the daemon's output directory: configured name or ID
    Kind kind = Kind::DS18B20;
    std::string model;  // board model text from the daemon's configuration, empty for sensors
    unsigned imp = 1000;// impulses per kWh of a pulse input
};

// One value file as read. Fields the kind does not have stay NaN.
struct Reading {
    double time = 0;        // the value file's modification time, seconds since the epoch
    double temp = NAN;      // °C: sensors and multi-sensor boards
    double rlf = NAN, rli = NAN, rlq = NAN;  // multi-sensor board, 0 to 255
    double limit = NAN;     // limit/LED flag 0 or 1: both boards
    double wh = NAN;        // counter in Wh: pulse-counter board and pulse inputs
    double cons = NAN;      // consumption in Wh: pulse-counter board
};
