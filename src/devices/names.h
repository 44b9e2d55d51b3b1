// The names of a device's files in the daemon's output directory, and the
// rule that keeps two devices out of each other's files. The daemon names
// its files by it and the recorder finds them by it.
//
// A device's files are NAME + "v.txt" (value), ".txt" (raw reply),
// "e.txt" (EEPROM log) and "o.txt" (mailbox), NAME being its configured
// name or, without one, its ID. A pulse input writes only its value file,
// under the first field of its configuration line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/run.h"

namespace devices {

// A pulse input's name is cut to this many characters.
constexpr int kInputNameLen = 19;

// Whether a name may become part of a file name in the output directory:
// a name holding "/" would lead outside it.
bool safe_name(const char* name);

// Whether a listed ID is a device's: 16 hexadecimal digits. Anything else
// ("err", another device's name, a line the noise made) would name files
// that are not a device's own.
bool is_rom_id(const char* id);

// Whether id is one of the adapter's two pulse inputs, "S01" or "S02".
bool is_pulse_input(const char* id);

// A pulse input's name, from the first field of its configuration line
// (field: empty when there is none): the field cut to kInputNameLen, or
// key itself ("S01", "S02") when the field is empty or no safe name. out
// has room for kInputNameLen + 1 bytes.
void input_name(const char* field, const char* key, char* out);

// A pulse input's impulse rate per kWh, from the second field of its
// configuration line (empty when there is none): 1000 without one. 0 is a
// broken line, for which no value is written.
uint32_t input_rate(const char* field);

// How a device's name meets another name in the output directory: a name
// that is another followed by "v", "e" or "o" writes its raw file into that
// other's value file, EEPROM log or mailbox, and the same name shares every
// file.
struct NameClash {
    enum Kind {
        kNone,
        kSame,        // the same name
        kRawOfName,   // name is other + suffix: name.txt is one of other's files
        kRawOfOther,  // other is name + suffix: one of name's files is other.txt
    } kind;
    char suffix;  // 'v', 'e' or 'o' for the last two
};
NameClash name_clash(const char* name, const char* other);

// What the file with this suffix letter is: "value file", "EEPROM log",
// "mailbox".
const char* suffix_file(char suffix);

// Told for every configured name that is not taken: the entry p, its name
// (still in idn[p]) and why, ending "; files under ID".
using NameRefused = void (*)(void* ctx, int p, const char* name, const char* why);

// The collision rule, over a device table of n entries as the daemon holds
// it after its name lookups: id[p] as listed ("S01"/"S02" for the pulse
// inputs), idn[p] the configured name or empty. A name is not taken, and
// idn[p] emptied so that the device's files go under its ID, when it is
// "err" (err.txt is the error log), when another entry's files would share
// one of its files (both names go), or when its value or raw file is a
// listed pulse input's value file (the inputs' names come from conf). The
// IDs that then name their files are compared again, until nothing
// changes. refused is told of every name before it is emptied.
void refuse_colliding_names(const char (*id)[kIdSize], char (*idn)[kIdSize], int n, const char* conf,
                            NameRefused refused, void* ctx);

}  // namespace devices
