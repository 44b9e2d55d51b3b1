#include "decode/decode.h"
// (being written)
void pulse_line(Run&) {}
