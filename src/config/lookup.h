// Lookups in the configuration text. Nothing is parsed ahead: every lookup
// searches the whole text for its key and reads the bytes around the first
// occurrence.
//
// Each lookup has a form on a text and an ID alone, for any program that
// reads the same configuration, and the daemon's form on its run state,
// which adds the trace.
#pragma once
#include "base/run.h"

// Field n of the blank-delimited token around the first occurrence of key in
// text, split at sep. Returns the static 101-byte result buffer (the empty
// text when the key does not occur) or null when field n is missing or empty.
// The result stays valid until the next call.
const char* str_ele(const char* text, const char* key, char sep, int n);

// Where a device's name stands: the ";" 16 characters after the first
// occurrence of the ID, then the name up to the next ";" or line end.
struct NameField {
    bool found;        // the ID occurs in the text (an empty ID never does)
    int pos;           // index of the ";" before the name (the match + 16)
    const char* text;  // the name's first character; null when there is none
    int len;           // the name's length
};
NameField name_field(const char* conf, const char* id);

// The configured name of id: at most 16 characters of its name field, into
// name (kIdSize bytes), or the empty text when there is none or when it
// holds a "/" (the name becomes part of file names). True when one is taken.
bool config_name(const char* conf, const char* id, char* name);

// Where a device's board model stands: the last field of the ID's line,
// when it begins with "KX-" and no "#" stands on the line after the ID.
struct ModelField {
    const char* match;  // first occurrence of the ID in the text, or null
    int pos;            // its index
    int end;            // index where the line scan stopped: the line's last
                        // character, or the "#" or line end that withdrew it
    bool withdrawn;     // a "#" or a line end at the match: no model
    int sep;            // index of the line's last ";" (pos when none)
    int len;            // length of the model kept, 0 when there is none
};
ModelField model_field(const char* conf, const char* id);

// The board model of id, at most 35 characters, into sbm (kSbmSize bytes);
// the empty text when its line names none. True when one is taken.
bool config_model(const char* conf, const char* id, char* sbm);

// Looks up the name of id[p] in r.conf and puts it into idn[p].
void name_lookup(Run& r, int p);

// Empties r.sbm, then fills it with the board model of id[r.idi] when its
// configuration line names one.
void board_lookup(Run& r);
