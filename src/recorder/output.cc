#include "recorder/output.h"

namespace recorder {

// An output follows what it wants to and lets the rest go by.
bool Output::can_take(const Device&, std::string&) { return true; }
double Output::history_end(const Device&) { return 0; }
long long Output::wants_next_in(const Device&) { return -1; }
void Output::devices_known(const std::vector<DeviceStatus>&) {}
void Output::reading_taken(const DeviceStatus&) {}
void Output::staleness_changed(const DeviceStatus&) {}
void Output::step(const std::vector<DeviceStatus>&, double) {}
void Output::flush() {}
void Output::draw(const std::vector<DeviceStatus>&, double) {}

}  // namespace recorder
