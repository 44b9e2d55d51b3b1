// The names of the files in the output directory.
#pragma once
#include "base/run.h"

// Whether a name may become part of a file name in the output directory:
// a name holding "/" would lead outside it.
bool safe_name(const char* name);

// The name under which entry p's files go: idn[p], or id[p] when empty.
const char* device_name(const Run& r, int p);

// r.fn = outdir + name + suffix, never past the buffer.
void compose_path(Run& r, const char* name, const char* suffix);

// How a device's name meets another name in the output directory. A name's
// files are name + "v.txt", ".txt", "e.txt" and "o.txt": a name that is
// another followed by "v", "e" or "o" writes its raw file into that other's
// value file, EEPROM log or mailbox, and the same name shares every file.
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
