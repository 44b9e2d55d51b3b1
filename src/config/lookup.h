// Lookups in the configuration text. Nothing is parsed ahead: every lookup
// searches the whole text for its key and reads the bytes around the first
// occurrence.
#pragma once
#include "control/run.h"

// Field n of the blank-delimited token around the first occurrence of key in
// text, split at sep. Returns the static 101-byte result buffer (the empty
// text when the key does not occur) or null when field n is missing or empty.
// The result stays valid until the next call.
const char* str_ele(const char* text, const char* key, char sep, int n);

// Looks up the name of id[p] in r.conf and puts it into idn[p].
void name_lookup(Run& r, int p);

// Empties r.sbm, then fills it with the board model of id[r.idi] when its
// configuration line names one.
void board_lookup(Run& r);
