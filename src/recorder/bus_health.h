// The bus's health from the daemon's error log err.txt: what went wrong,
// per device and per kind of fault, in all, in the last hour and in the
// last 24 hours, and the share of good readings among all polls.
//
// The daemon appends one line per entry, "STAMP;NAME;MARKER;FIELD;\n", the
// stamp "dd.mm.yy hh:mm:ss" in local time, NAME the device's file stem (its
// configured name or its ID; a file name for an odd file). The log is read
// as it grows, from where the last call stopped, across a rotation (a new
// file under the name, or the same file truncated) and across a restart of
// the recorder: the position and the counts are kept together in one state
// file, written whole at each save (with the RRD files: every write_every,
// at the end, before an exec), so no line is counted twice or lost. After
// a crash both go back to the last save together, and the lines since are
// read and counted again, once. Time comes from the caller (the clock
// seam).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/log.h"
#include "recorder/output.h"
#include "recorder/settings.h"

namespace recorder {

// The kinds of fault, by the daemon's entries.
enum class Fault {
    CheckByte,   // "err cnc ser": the adapter's check byte did not match the reply
    Crc,         // "err crc bus": byte 8 of a sensor's scratchpad is not its CRC-8
    SensorGone,  // "err crc bus" over nine bytes FF: the sensor is gone from the bus
    BusShorted,  // "err crc bus" over nine bytes 00: the bus is shorted
    NotRegular,  // "err not a regular file": one of the device's files is none
    Other,       // any other line: an unknown marker, garbage, a line too long
};
constexpr int kFaults = 6;

// The fault's label value in metrics and state: "check_byte", "crc",
// "sensor_gone", "bus_shorted", "not_regular_file", "other".
const char* fault_label(Fault f);

// The hours faults_per_hour gives.
constexpr int kFaultHours = 24;

// Whether the fault is a poll whose reply gave no reading (the first four):
// these count against the share of good readings.
bool failed_poll(Fault f);

// One line of err.txt, without its line end. name points into the line.
struct ErrLine {
    bool stamped = false;   // the stamp is a time
    double time = 0;        // the stamp, taken as local time (when stamped)
    std::string_view name;  // device name or file name as written; empty when the line has none
    Fault fault = Fault::Other;
};
ErrLine parse_err_line(std::string_view line);

// A line longer than this (the daemon's are under 330 bytes) is counted as
// one Other entry and skipped to its end.
constexpr size_t kMaxErrLine = 1024;

// What one device (or one name the map does not know) has seen.
struct HealthCounts {
    uint64_t total[kFaults] = {};  // since counting began
    uint64_t hour[kFaults] = {};   // in this minute and the 59 before it
    uint64_t day[kFaults] = {};    // in this hour and the 23 before it
    uint64_t readings_total = 0, readings_hour = 0, readings_day = 0;  // good readings
    double last_reading = 0;  // the time of the latest good reading, 0 when none
    uint64_t faults_total() const;
    uint64_t faults_hour() const;
    uint64_t faults_day() const;
    uint64_t failed_hour() const;  // failed polls in the hour
    uint64_t failed_day() const;
    // Good readings among good readings and failed polls, 0 to 1; NaN when
    // there were neither.
    double good_share_hour() const;
    double good_share_day() const;
};

// What the reader did, for tests, the bench and the log.
struct HealthStats {
    uint64_t stats = 0;        // stat/fstat calls on the log
    uint64_t reads = 0;        // read calls on the log (and its rotated file)
    uint64_t lines = 0;        // lines taken
    uint64_t too_long = 0;     // lines longer than kMaxErrLine
    uint64_t rotations = 0;    // a new file under the log's name
    uint64_t truncations = 0;  // the same file shorter, or rewritten from its start
    uint64_t bridged = 0;      // rotated files whose rest was read (the old inode, or a copy)
    uint64_t saves = 0;        // state files written
};

struct HealthSettings {
    std::string err_log;      // the daemon's error log: its output directory + "/err.txt"
    std::string state_file;   // where position and counts are kept
};

class BusHealth {
  public:
    BusHealth();
    ~BusHealth();
    BusHealth(const BusHealth&) = delete;
    BusHealth& operator=(const BusHealth&) = delete;

    // Takes the state kept in s.state_file (none there: a fresh start, the
    // log read from its beginning). False with err when the state file
    // cannot be read or is damaged: counting then starts afresh and the log
    // is read from its beginning, so nothing is lost.
    bool start(const HealthSettings& s, std::string& err);

    // The map from file stem (configured name, pulse input name or ID) to
    // device ID. Entries of a name it does not hold are counted under the
    // name as written; a file name in an odd-file entry is mapped by its
    // stem ("kitchenv.txt": kitchenv if known, else kitchen).
    void set_names(const std::map<std::string, std::string>& stem_to_id);

    // Takes in what err.txt gained since the last call: two stats and no
    // read when it did not change. A partial last line waits for its line
    // end. A line's stamp places it in its minute; one without a stamp, or
    // stamped after now, counts at now. Writes nothing. False with err when
    // the log cannot be read (the counts are kept and the next call tries
    // again).
    bool poll(double now, std::string& err);

    // A good reading of device id, taken at time t.
    void reading(const std::string& id, double t);

    // The counts of a device ID (or an unmapped name; "" for lines without
    // one, and for names beyond the first 1024 keys) as of now.
    HealthCounts counts(const std::string& key, double now) const;
    // The time of the device's last reading counted (0: none).
    double last_reading(const std::string& key) const;
    // Its faults of every kind per hour over the last 24 hours as of now,
    // oldest first: the last is the hour now is in, so far. Hours are
    // whole hours of the epoch, as the day's count goes by.
    std::vector<uint64_t> faults_per_hour(const std::string& key, double now) const;

    // Every key that has counts, in order.
    std::vector<std::string> keys() const;

    // Writes the state when it changed since the last save, through a
    // temporary file flushed to the disk. False with err when it could not.
    bool save(std::string& err);

    const HealthStats& stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

// "99.7 % · 3 faults in 24 h"; "no readings yet" when the day had neither
// readings nor failed polls.
std::string health_text(const HealthCounts& c);

// Where the recorder keeps it: the daemon's outdir + "err.txt", and
// rrd_dir + "/bus-health.state".
HealthSettings health_settings(const Settings& s);

// The bus's health as one of the core's outputs, registered first so that
// the outputs after it see the log taken in the same step: the names of the
// devices known, their good readings, err.txt looked at every step and
// drawing, the state written at every flush. A failure is told once, until
// it works again.
class HealthOutput : public Output {
  public:
    HealthOutput(BusHealth& h, Log log) : h_(h), log_(std::move(log)) {}

    // The latest reading counted, kept across a restart: a value file read
    // again at the start is not counted twice.
    double history_end(const Device& d) override;
    void devices_known(const std::vector<DeviceStatus>& all) override;
    void reading_taken(const DeviceStatus& st) override;
    void step(const std::vector<DeviceStatus>& all, double now) override;
    void flush() override;
    void draw(const std::vector<DeviceStatus>& all, double now) override;

  private:
    void tell(bool ok, const std::string& err);
    BusHealth& h_;
    Log log_;
    std::string told_;
};

}  // namespace recorder
