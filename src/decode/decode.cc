#include "decode/decode.h"
// (being written)
void decode_value(Run&) {}
int32_t parse_dec(const char*) { return 0; }
uint32_t pulses_to_wh(uint32_t c, uint32_t) { return c; }
