// --check-config: the configuration, the MQTT broker and every device the
// recorder would record or leave, with the daemon's colliding files, on
// standard output. Nothing is made or changed.
#pragma once
#include <string>

#include "recorder/settings.h"

namespace recorder {

// file: the recorder's configuration file, s: its settings, conf: the
// daemon's configuration text. Returns the exit status.
int check_config(const std::string& file, const Settings& s, const std::string& conf);

}  // namespace recorder
