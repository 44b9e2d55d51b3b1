// The fields of a reading by name, for each device kind: the data sources
// of its RRD file, in their order, and the names the -v lines give them.
#pragma once
#include <string>
#include <vector>

#include "recorder/device.h"

namespace recorder {

// The data-source names of a kind, in the order of the RRD file.
std::vector<std::string> ds_names(Kind kind);

// The reading's value for a data source of ds_names: "energy" and "wh" both
// take the counter.
double ds_value(const Reading& r, const std::string& ds);

}  // namespace recorder
