// The RRD files: one per device ID in rrd_dir, their fixed layout, and the
// readings kept in memory until they are written in one update per file.
// The first of the core's outputs: it takes a device whose file is missing
// or of its layout, keeps each reading taken and writes at each flush.
// Every librrd call of the recorder is made from the thread that owns the
// Store (graph drawing has no reentrant form).
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recorder/device.h"
#include "recorder/fields.h"
#include "recorder/log.h"
#include "recorder/output.h"
#include "recorder/settings.h"

namespace recorder {

// The DS and RRA definitions rrd_create gets for a kind.
std::vector<std::string> rrd_layout(Kind kind, const Settings& s);

// "TIME:V:V..." for one reading, in the order of ds_names; "U" for NaN.
std::string rrd_update_text(Kind kind, const Reading& r);

class Store : public Output {
  public:
    // touch false: files are only looked at (a heartbeat that differs is
    // told, not changed).
    Store(const Settings& s, Log log, bool touch = true);

    std::string path(const Device& d) const { return rrd_path(s_, d.id); }

    // Whether the device's RRD file can take its readings: missing (it is
    // made at the first write) or of the same step and data sources. The
    // file is looked at once per kind; why tells what is wrong.
    bool usable(const Device& d, std::string& why);

    enum Add { Added, Duplicate, Past, Unusable };
    // Keeps a reading for the next write. Duplicate: the same time as the
    // last one; Past: older than the last one kept or stored.
    Add add(const Device& d, const Reading& r);

    // Time of the last reading kept or stored (0 when none).
    double last_time(const std::string& id) const;

    // Writes what is kept: one update per file, new files made first.
    // Readings a failed write did not store are kept for the next one.
    void flush() override;

    size_t pending() const;  // readings kept, all files

    // As an output: usable, the later of last_time and the file's last
    // update, add.
    bool can_take(const Device& d, std::string& why) override;
    double history_end(const Device& d) override;
    void reading_taken(const DeviceStatus& st) override;

  private:
    struct Entry {
        Device dev;
        bool checked = false, ok = false;
        std::string why;
        double stored = 0;  // last update of the file, whole seconds
        double last = 0;    // last reading kept or stored
        std::vector<Reading> readings;
    };
    Entry& entry(const Device& d);
    void check(Entry& e);
    bool create(Entry& e);

    Settings s_;
    Log log_;
    bool touch_;
    std::map<std::string, Entry> entries_;
};

}  // namespace recorder
