// What the MQTT part keeps in the recorder's state directory (state_dir,
// by default rrd_dir), so that it holds across restarts and executions
// anew:
//
//   mqtt-forgotten.txt   the IDs given to --forget, one a line, until
//                        --remember lifts them: never announced again
//   mqtt-sent.txt        "ID TIME" a line: the time of the last reading of
//                        each device whose state went out, written at every
//                        stop, so that a new process sends no reading twice
//
// Both are small text files written whole through a temporary name; a
// file that is not a regular file, too large or not in this form is taken
// as empty (and said so by the caller).
#pragma once
#include <map>
#include <set>
#include <string>

namespace recorder {

constexpr const char* kForgottenFile = "mqtt-forgotten.txt";
constexpr const char* kSentFile = "mqtt-sent.txt";

// Reads dir/name whole: false with err when it is there but cannot be read
// or is no regular file; true with an empty text when it is not there.
bool read_state_file(const std::string& dir, const std::string& name, std::string& text, std::string& err);

// The forgotten IDs of a state directory.
bool read_forgotten(const std::string& dir, std::set<std::string>& ids, std::string& err);
// Adds (forget) or takes out (!forget) one ID; `changed` tells whether the
// list changed.
bool set_forgotten(const std::string& dir, const std::string& id, bool forget, bool& changed, std::string& err);

// The times of the last readings sent, by ID.
bool read_sent(const std::string& dir, std::map<std::string, double>& sent, std::string& err);
bool write_sent(const std::string& dir, const std::map<std::string, double>& sent, std::string& err);

// A cheap look whether a state file changed since `stamp` (updated).
bool state_file_changed(const std::string& dir, const std::string& name, std::string& stamp);

}  // namespace recorder
