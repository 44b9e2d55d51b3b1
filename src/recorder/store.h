// The RRD files: one per device ID in rrd_dir, their fixed layout, and the
// readings kept in memory until they are written in one update per file,
// into the file or, with rrdcached set, through the RRD daemon there (the
// files are made here; rrd_dir must be the files the daemon writes).
// The first of the core's outputs: it takes a device whose file is missing
// or of its layout, keeps each reading taken and writes at each flush.
// A device without history gets its file at the first step after its first
// reading, and that file is written every step until its readings span
// write_every: its graphs come within a step or two and grow while a
// newcomer watches; afterwards, and for every file made before this run,
// only each flush writes (what spares an SD card).
// Every librrd call of the recorder is made from the thread that owns the
// Store (graph drawing has no reentrant form).
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recorder/clock.h"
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
    // told, not changed). clock: the time a file's last update is compared
    // with (nullptr: the system's).
    Store(const Settings& s, Log log, bool touch = true, const Clock* clock = nullptr);

    std::string path(const Device& d) const { return rrd_path(s_, d.id); }

    // Whether the device's RRD file can take its readings: missing (it is
    // made at the first write), or a regular file of the same step and data
    // sources whose last update does not lie ahead of the clock (by more
    // than ahead_slack). The file is looked at once per kind; one
    // found unusable is looked at again when it has changed (moved away,
    // replaced) or the clock has caught up with it. why tells what is wrong
    // and what to do.
    bool usable(const Device& d, std::string& why);

    enum Add { Added, Duplicate, Past, Unusable };
    // Keeps a reading for the next write. Duplicate: the same time as the
    // last one; Past: older than the last one kept or stored.
    Add add(const Device& d, const Reading& r);

    // Time of the last reading kept or stored (0 when none).
    double last_time(const std::string& id) const;

    // Writes what is kept: one update per file, new files made first.
    // Readings a failed write did not store are kept for the next one; the
    // failure is told with its reason once, until a write of the file
    // succeeds again. Only a regular file is handed to librrd.
    void flush() override;
    // Writes what is kept of the young files only: those not made yet, and
    // those made by this store whose readings span less than write_every.
    void write_young();
    // Whether the device's readings go out every step (see write_young).
    bool young(const std::string& id) const;

    size_t pending() const;  // readings kept, all files

    // After the last flush of an orderly end: a line per device that had
    // readings kept, how many of them that flush wrote and how many are
    // lost (not written, and any dropped earlier when too many were kept),
    // with the reason; then the totals. Returns the number lost.
    unsigned long report_end();

    // As an output: usable, the later of last_time and the file's last
    // update, add, and write_young at each step.
    bool can_take(const Device& d, std::string& why) override;
    double history_end(const Device& d) override;
    void reading_taken(const DeviceStatus& st) override;
    void step(const std::vector<DeviceStatus>& all, double now) override;

  private:
    struct Entry {
        Device dev;
        bool checked = false, ok = false;
        std::string why;
        std::string seen;   // the file as checked (inode, size, mtime), to see it change
        bool ahead = false; // not usable because its last update lies ahead of the clock
        double stored = 0;  // last update of the file, whole seconds
        double last = 0;    // last reading kept or stored
        double made = 0;    // the first reading of a file this store made (0: none)
        std::vector<Reading> readings;
        size_t before_flush = 0;    // readings kept when the last flush began
        unsigned long dropped = 0;  // readings dropped: too many kept
        std::string failure;        // the write failure told last, "" once a write succeeds
    };
    Entry& entry(const Device& d);
    void check(Entry& e);
    bool young(const Entry& e) const;
    void write_kept(bool young_only);
    // One file's update, into the file or through the RRD daemon; false
    // with the reason in why.
    bool update(const std::string& p, std::vector<const char*>& argv, std::string& why);
    // What the RRD daemon holds of the file written into it (nothing when
    // the daemon is off or not reached).
    bool flush_through_daemon(const std::string& p);
    bool create(Entry& e, std::string& err);
    void failed(Entry& e, const std::string& why);

    Settings s_;
    Log log_;
    bool touch_;
    const Clock& clock_;
    std::map<std::string, Entry> entries_;
    bool daemon_down_ = false;  // the RRD daemon not reached in this flush
    bool daemon_told_ = false;  // and said so, not yet that it is back
};

}  // namespace recorder
