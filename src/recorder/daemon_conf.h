// Everything the recorder takes from the daemon's configuration: its text,
// the lookups the daemon makes in it (config/) and the names the daemon
// gives its files by them (devices/names.h).
#pragma once
#include <string>
#include <vector>

namespace recorder {

// The daemon's configuration text as the daemon loads it (its first
// 100000 bytes). Returns false with a message in err when it cannot be read.
bool read_daemon_config(const std::string& path, std::string& text, std::string& err);

// What the daemon's lookups give for one device table entry.
struct DaemonEntry {
    std::string configured_name;  // what the name lookup gives, empty for none or when not taken
    std::string entry_name;  // stem of the raw file, EEPROM log and mailbox: configured name or ID
    std::string value_stem;  // stem of the value file: entry_name, or a pulse input's name
    std::string model;       // board model ("KX-..."), empty when none
    unsigned imp = 1000;     // impulses per kWh, for "S01" and "S02"
};

// The lookups for the entry `id` (a 16-digit ID, "S01" or "S02") in the
// configuration text, as the daemon makes them at the end of its listing,
// before each poll and for the pulse-counter line. They print nothing.
DaemonEntry daemon_entry(const std::string& conf, const std::string& id);

// The daemon's collision rule (devices/names.h) over a table of devices:
// ids[i] and entries[i] (from daemon_entry) for each. A name not taken
// leaves the entry's files under its ID. Returns a line for each name not
// taken, "NAME (ID) not taken: WHY", WHY as the daemon's trace gives it.
std::vector<std::string> refuse_colliding_names(const std::string& conf, std::vector<DaemonEntry>& entries,
                                                const std::vector<std::string>& ids);

// Whether the pulse input "S01" or "S02" is mentioned in the text at all.
bool daemon_mentions(const std::string& conf, const std::string& key);

}  // namespace recorder
