/*
 * Works out which devices there are from the configuration text and the output directory's file
 * names, and which of them can be recorded. discover gathers IDs from device lines, then pulse
 * inputs, then value files, and looks each up with daemon_entry. refuse_colliding_names then
 * amends the entries, and only after that does known_of turn them into Known records. Last, each
 * file name is mapped to its owners, to warn of clashes and to stop the recording of devices that
 * share a value file.
 */
#include "recorder/discovery.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "devices/kind.h"
#include "recorder/daemon_conf.h"

namespace recorder {

namespace {

// The size check comes first, so a string too short for 16 digits after position at is refused
// before it is indexed.
bool hex16(const std::string& s, size_t at) {
    if (s.size() < at + 16) return false;
    for (size_t i = at; i < at + 16; ++i)
        if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

std::string label(const Known& k) {
    return k.dev.name == k.dev.id ? k.dev.id : k.dev.name + " (" + k.dev.id + ")";
}

}  // namespace

std::vector<std::string> file_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::DS18S20: return "DS18S20";
    case Kind::DS18B20: return "DS18B20";
    case Kind::PulseBoard: return "pulse-counter board";
    case Kind::EnvBoard: return "multi-sensor board";
    case Kind::PulseInput: return "pulse input";
    case Kind::None: return "kind unknown";
    }
    return "?";
}

std::vector<std::string> device_line_ids(const std::string& conf) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    size_t pos = 0;
    while (pos < conf.size()) {
        size_t nl = conf.find('\n', pos);
        std::string line = conf.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? conf.size() : nl + 1;
        // Skipping "#" along with the blanks means that a commented-out device line still yields
        // its ID.
        size_t b = line.find_first_not_of(" \t#");
        if (b == std::string::npos || !hex16(line, b) || line.size() < b + 17 || line[b + 16] != ';') continue;
        std::string id = line.substr(b, 16);
        if (seen.insert(id).second) ids.push_back(id);
    }
    return ids;
}

std::string id_of_value_file(const std::string& f) {
    // 21 characters are the 16 digits and the 5 of "v.txt"; the exact length keeps longer names
    // out.
    if (f.size() == 21 && hex16(f, 0) && f.compare(16, 5, "v.txt") == 0) return f.substr(0, 16);
    if (f == "S01v.txt" || f == "S02v.txt") return f.substr(0, 3);
    return "";
}

namespace {

// The device the daemon makes of one table entry.
Known known_of(const std::string& id, const DaemonEntry& e) {
    Known k;
    k.dev.id = id;
    k.dev.name = e.value_stem;
    k.dev.model = e.model;
    k.dev.imp = e.imp;
    // The kind decides the rest: a pulse input is recorded unless its rate is 0, and None is not
    // recorded, with a reason that depends on whether a board model was given.
    k.dev.kind = devices::value_kind(id.c_str(), e.model.c_str());
    k.entry_name = e.entry_name;
    if (k.dev.kind == Kind::PulseInput) {
        k.dev.model.clear();
        if (e.imp == 0) {
            k.recorded = false;
            k.why = "impulse rate 0: the daemon writes no value for it";
        }
    } else if (k.dev.kind == Kind::None) {
        k.recorded = false;
        if (!e.model.empty())
            k.why = "board model " + e.model + " is none the daemon decodes";
        else
            k.why = "family " + id.substr(0, 2) + " without a board model: the daemon writes no values for it";
    }
    return k;
}

}  // namespace

// Looks at one ID alone, without the collision rule that discover applies, so a name refused there
// still appears here.
Known learn(const std::string& conf, const std::string& id) { return known_of(id, daemon_entry(conf, id)); }

Discovery discover(const std::string& conf, const std::vector<std::string>& outdir_files) {
    Discovery d;
    std::vector<std::string> ids;
    std::vector<DaemonEntry> entries;
    std::set<std::string> seen;
    // Keeps ids and entries in step, index for index, as refuse_colliding_names and the loop after
    // it need. The first entry for an ID wins.
    auto add = [&](const std::string& id, const DaemonEntry& e) {
        if (!seen.insert(id).second) return;
        ids.push_back(id);
        entries.push_back(e);
    };
    for (const std::string& id : device_line_ids(conf)) add(id, daemon_entry(conf, id));
    for (const char* s0 : {"S01", "S02"})
        if (daemon_mentions(conf, s0)) add(s0, daemon_entry(conf, s0));
    std::vector<std::string> files = outdir_files;
    // Directory order is not fixed; sorting gives devices found by their files the same order each
    // time.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        std::string id = id_of_value_file(f);
        if (id.empty() || seen.count(id)) continue;
        DaemonEntry e = daemon_entry(conf, id);
        // A file under the ID of a device that the configuration names is
        // a leftover from before it had its name.
        if (e.value_stem + "v.txt" == f) add(id, e);
    }
    // The daemon's own rule decides where the files of colliding names go.
    d.refused = refuse_colliding_names(conf, entries, ids);
    for (size_t i = 0; i < ids.size(); ++i) d.devices.push_back(known_of(ids[i], entries[i]));

    // Every file the daemon writes into the output directory, and whose.
    std::map<std::string, std::vector<std::string>> owners;
    // Holds indexes of recorded devices only, so a value file shared with an unrecorded device
    // brings a warning but does not stop the recording.
    std::map<std::string, std::vector<size_t>> value_owners;
    // Entered first so that a device whose entry name is "err" is seen to clash: its raw file
    // would be "err.txt" too.
    owners["err.txt"].push_back("the daemon's error log");
    for (size_t i = 0; i < d.devices.size(); ++i) {
        const Known& k = d.devices[i];
        owners[k.dev.name + "v.txt"].push_back("the value file of " + label(k));
        if (k.recorded) value_owners[k.dev.name + "v.txt"].push_back(i);
        // Different sorts of file can clash as well: the raw file of an entry "Kitchenv" is
        // "Kitchenv.txt", which is also the value file of a device named "Kitchen".
        owners[k.entry_name + ".txt"].push_back("the raw file of " + label(k));
        owners[k.entry_name + "e.txt"].push_back("the EEPROM log of " + label(k));
        owners[k.entry_name + "o.txt"].push_back("the mailbox of " + label(k));
    }
    for (const auto& o : owners) {
        if (o.second.size() < 2) continue;
        std::string w = o.first + " is ";
        // Three owners read "A, B and C", two read "A and B".
        for (size_t i = 0; i < o.second.size(); ++i)
            w += (i == 0 ? "" : i + 1 == o.second.size() ? " and " : ", ") + o.second[i];
        d.warnings.push_back(w);
    }
    // Readings of two devices in one file cannot be told apart.
    for (const auto& v : value_owners) {
        if (v.second.size() < 2) continue;
        // Every device in the group is dropped, the first one too, since nothing tells whose
        // reading the file holds.
        for (size_t i : v.second) {
            d.devices[i].recorded = false;
            d.devices[i].why = "its value file " + v.first + " is another device's too";
        }
    }
    return d;
}

}  // namespace recorder
