// The readings and the bus's health in the Prometheus text format, for
// node_exporter's textfile collector (or any reader of the format): one
// file, metrics_file, written every step and every drawing through a
// temporary file beside it renamed into place. Every sample is labelled id
// (ROM ID or S01/S02) and name (the device's file stem).
//
//   quillbrix_temperature_celsius             gauge    sensors, multi-sensor boards
//   quillbrix_level_percent{level=rlf|rli|rlq} gauge   multi-sensor boards
//   quillbrix_energy_watt_hours_total         counter  pulse-counter boards, pulse inputs
//   quillbrix_power_watts                     gauge    between the last two counter readings
//   quillbrix_limit                           gauge    0/1, both boards
//   quillbrix_last_reading_timestamp_seconds  gauge    every device with a reading
//   quillbrix_readings_total                  counter  good readings since counting began
//   quillbrix_bus_errors_total{fault=...}     counter  err.txt's entries by kind
//
// A value of a stale device is left out (Prometheus then marks the series
// stale); its last reading's time stays, for alerts on the age.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "recorder/bus_health.h"
#include "recorder/log.h"
#include "recorder/output.h"

namespace recorder {

// A label value as the format has it: \ " and the line end escaped.
std::string prom_escape(const std::string& v);

// Power in W of each device ID, where there is one.
using PowerMap = std::map<std::string, double>;

// The whole file's text for these devices as of now; health may be null
// (no error or reading counts then, beyond the readings this run).
std::string metrics_text(const std::vector<DeviceStatus>& all, const PowerMap& power, const BusHealth* health,
                         double now);

class MetricsOutput : public Output {
  public:
    // path: the metrics file ("" writes nothing); max_gap: the longest time
    // between two counter readings that still gives a power (stale_after).
    MetricsOutput(std::string path, double max_gap, const BusHealth* health, Log log);

    void reading_taken(const DeviceStatus& st) override;
    void step(const std::vector<DeviceStatus>& all, double now) override;
    void draw(const std::vector<DeviceStatus>& all, double now) override;

  private:
    struct Prev {
        double wh = 0, t = 0;
        bool have = false;
    };
    std::string path_;
    double max_gap_;
    const BusHealth* health_;
    Log log_;
    std::map<std::string, Prev> prev_;
    PowerMap power_;
    std::string told_;
};

}  // namespace recorder
