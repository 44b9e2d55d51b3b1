#include "decode/decode.h"

int32_t parse_dec(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    // Accumulate towards the sign, so -2147483648 itself needs no clamp.
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > 2147483648LL) v = 2147483648LL;
    }
    if (neg) return static_cast<int32_t>(-v);
    return v > 2147483647LL ? INT32_MAX : static_cast<int32_t>(v);
}

uint32_t pulses_to_wh(uint32_t count, uint32_t imp) {
    // The common meter rates avoid the product with 1000, which wraps for
    // counts above about 4.3 million.
    if (imp == 1000) return count;
    if (imp == 2000) return count >> 1;
    if (imp == 800) return (count * 5u) >> 2;
    if (imp == 500) return count * 2u;
    return (count * 1000u) / imp;
}
