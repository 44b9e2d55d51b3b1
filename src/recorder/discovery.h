// Which devices the recorder knows, learned from the daemon's configuration
// and from the value files in its output directory:
// - every device line of the configuration: a line whose first characters
//   (after blanks and "#") are 16 hexadecimal digits and ";";
// - every value file named after an ID ("<16 hex digits>v.txt") whose ID the
//   configuration does not name otherwise;
// - the pulse inputs S01 and S02 when the configuration mentions them or
//   their value file is there under "S01v.txt" / "S02v.txt".
// Name, board model and impulse rate always come from the daemon's own
// lookups, so the recorder reads the files the daemon writes.
#pragma once
#include <string>
#include <vector>

#include "recorder/device.h"

namespace recorder {

struct Known {
    Device dev;
    std::string entry_name;  // stem of the daemon's raw file, EEPROM log and mailbox
    bool recorded = true;    // false: the daemon writes no values for it, or they cannot be told apart
    std::string why;         // why it is not recorded
};

struct Discovery {
    std::vector<Known> devices;
    // Configured names the daemon does not take, "NAME (ID) not taken: WHY"
    // as its trace says (the device's files are under its ID).
    std::vector<std::string> refused;
    std::vector<std::string> warnings;  // files of the daemon that still collide
};

// The IDs of the device lines in a daemon configuration text, in order, once each.
std::vector<std::string> device_line_ids(const std::string& conf);

// The ID of a value file named after a device ID or a pulse input
// ("28FF3A017FFF0C10v.txt", "S01v.txt"); empty for any other name.
std::string id_of_value_file(const std::string& file_name);

// The device the daemon makes of one ID.
Known learn(const std::string& conf, const std::string& id);

// All devices: from the configuration text and from the names of the files
// now in the output directory. Names that collide go as the daemon's rule
// says (the device's files under its ID); files that still collide are
// warned about, and devices that share a value file are not recorded.
Discovery discover(const std::string& conf, const std::vector<std::string>& outdir_files);

// The names in a directory ("." and ".." included); none when it cannot be read.
std::vector<std::string> file_names(const std::string& dir);

// The name of a device kind as pages and messages show it.
const char* kind_name(Kind k);

}  // namespace recorder
