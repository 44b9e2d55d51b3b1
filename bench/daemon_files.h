// The daemon's own decoding and file writing, for bench-recorder's part of
// the daemon. Apart from the recorder's headers: both have a Reading.
#pragma once
#include <cstdint>
#include <string>

// The value file's text for a checked data field of the device with this ID
// and board model (empty for none), as the daemon writes it; false when the
// daemon writes no value for it.
bool daemon_value_text(const std::string& field, const std::string& id, const std::string& model, std::string& text);

// A pulse input's value file as the daemon writes it from a count.
void daemon_energy_file(const std::string& path, uint32_t count, unsigned imp);
