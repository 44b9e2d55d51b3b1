// What the running recorder last saw, for a quick look over ssh: a file
// beside the lock (its directory + "/status"), written whole every step and
// every drawing, and `quillbrix-rrd --status`, which prints it one line per
// device (name, ID, kind, last value, age, health).
#pragma once
#include <string>
#include <vector>

#include "recorder/bus_health.h"
#include "recorder/output.h"
#include "recorder/settings.h"

namespace recorder {

// The status file of these settings.
std::string status_path(const Settings& s);

// The file's text: a head line with the time written, then one line per
// device, its fields separated by tabs (tabs and line ends in a field
// become blanks). health may be null.
std::string status_text(const std::vector<DeviceStatus>& all, const BusHealth* health, double now);

// The lines --status prints from the file's text, ages as of now; false
// with err when the text is no status file.
bool status_lines(const std::string& text, double now, std::vector<std::string>& lines, std::string& err);

// --status: prints the lines of the status file of s; 0, or 1 with a
// message when there is none (is the recorder running?).
int print_status(const Settings& s);

class StatusOutput : public Output {
  public:
    StatusOutput(std::string path, const BusHealth* health, Log log)
        : path_(std::move(path)), health_(health), log_(std::move(log)) {}
    void step(const std::vector<DeviceStatus>& all, double now) override;
    void draw(const std::vector<DeviceStatus>& all, double now) override { step(all, now); }

  private:
    std::string path_;
    const BusHealth* health_;
    Log log_;
    std::string told_;
};

}  // namespace recorder
