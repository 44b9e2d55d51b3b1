// What the recorder knows of each device right now: handed to the parts
// that draw graphs, write pages and publish readings.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "recorder/device.h"

namespace recorder {

struct DeviceStatus {
    Device device;
    std::string value_file;      // the daemon's value file of the device
    std::string rrd;             // its RRD file (there once a reading was written)
    bool recorded = true;        // false: not recorded, see why
    std::string why;             // why it is not recorded
    bool has_reading = false;    // a reading was taken since the start
    Reading last;                // the last reading taken (when has_reading)
    bool stale = true;           // no reading, or the last is older than stale_after
    unsigned long rejected = 0;  // value files rejected since the start
};

// Calls the recorder makes to the parts that follow its readings. Empty
// members are not called.
struct Hooks {
    // The devices, at the start and whenever the daemon's configuration or
    // the output directory changes the set.
    std::function<void(const std::vector<DeviceStatus>&)> devices;
    // A new reading was taken (st.last); st.stale tells whether it is
    // already older than stale_after.
    std::function<void(const DeviceStatus&)> reading;
    // st.stale changed.
    std::function<void(const DeviceStatus&)> staleness;
};

}  // namespace recorder
