#include "decode/decode.h"

uint32_t pulses_to_wh(uint32_t count, uint32_t imp) {
    // The common meter rates avoid the product with 1000, which wraps for
    // counts above about 4.3 million.
    if (imp == 1000) return count;
    if (imp == 2000) return count >> 1;
    if (imp == 800) return (count * 5u) >> 2;
    if (imp == 500) return count * 2u;
    return (count * 1000u) / imp;
}
