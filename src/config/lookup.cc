#include "config/lookup.h"
// (being written)
const char* str_ele(const char*, const char*, char, int) { return nullptr; }
void name_lookup(Run&, int) {}
void board_lookup(Run&) {}
