// --check-config: the configuration, the MQTT broker and every device the
// recorder would record or leave, with the daemon's colliding files, on
// standard output. Nothing is made or changed.
#pragma once
#include <string>

#include "recorder/settings.h"

namespace recorder {

// file: the recorder's configuration file, s: its settings, conf: the
// daemon's configuration text, conf_err: why it could not be read ("" when
// it was). Warns, with the fix, of what the recorder would not find and of
// keys that do nothing. Returns the exit status: 1 when the recorder would
// not start (the daemon's configuration unreadable) or would record nothing
// (outdir not there, or no directory), else 0.
int check_config(const std::string& file, const Settings& s, const std::string& conf, const std::string& conf_err);

}  // namespace recorder
