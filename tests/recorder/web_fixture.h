// A recorded bus for the graph, page and browser tests: RRD files of every
// device kind, filled along the curves of rrd_fixture.h for 49.5 days up to
// a fixed time, in a directory whose name holds a ':' (librrd's separator).
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "recorder/device.h"
#include "recorder/pages.h"
#include "testutil.h"

using recorder::Device;
using recorder::Kind;
using recorder::Reading;

// 2026-03-10 12:00:00 UTC, and the counters' origin 2026-01-20 00:00:00 UTC.
extern const time_t kNow;
extern const time_t kOrigin;
constexpr unsigned long kStep = 60;

// cellar (DS18S20), kitchen (DS18B20), meter (pulse-counter board), climate
// (multi-sensor board), heating and water (the pulse inputs).
std::vector<Device> sample_devices();

struct RecordedBus {
    RecordedBus();                      // creates and fills every RRD file
    std::string rrd(const Device& d) const { return rrd_dir + "/" + d.id + ".rrd"; }
    // Rows as the recorder would pass them at time now: every device read
    // at kNow along the curves, none stale.
    std::vector<recorder::PageRow> rows() const;
    TempDir dir;
    std::string rrd_dir, www_dir;
    std::vector<Device> devices;
};

// The <img ...> tags of an HTML text.
std::vector<std::string> img_tags(const std::string& html);
// The value of attribute name in a tag, "" when it has none.
std::string attr(const std::string& tag, const std::string& name);
