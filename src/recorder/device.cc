/*
 * Gives a meter type its word and makes a raw name printable. readable_name walks the bytes:
 * utf8_at decodes one sequence or reports none, control characters drop out, and put_utf8 encodes
 * what is kept, so the result is well-formed UTF-8 whatever bytes came in.
 */
#include "recorder/device.h"

namespace recorder {

const char* meter_name(Meter m) {
    switch (m) {
    case Meter::Water: return "water";
    case Meter::Gas: return "gas";
    case Meter::Energy: break;
    }
    return "energy";
}

namespace {

void put_utf8(std::string& o, unsigned cp) {
    if (cp < 0x80) {
        o += static_cast<char>(cp);
    } else if (cp < 0x800) {
        o += static_cast<char>(0xC0 | (cp >> 6));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        o += static_cast<char>(0xE0 | (cp >> 12));
        o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        o += static_cast<char>(0xF0 | (cp >> 18));
        o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at s[i] and its code point;
// 0 when there is none there.
size_t utf8_at(const std::string& s, size_t i, unsigned& cp) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // The mask strips the length marker from the first byte: for two bytes it is 0x7F >> 2 = 0x1F,
    // so C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 for code point 0), surrogates and values past 0x10FFFF, which
    // fit the bit pattern but are not valid UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

std::string readable_name(const std::string& s) {
    std::string o;
    bool gap = false;  // control characters since the last character kept
    for (size_t i = 0; i < s.size();) {
        unsigned cp = 0;
        size_t len = utf8_at(s, i, cp);
        if (len == 0) {
            cp = static_cast<unsigned char>(s[i]);  // not UTF-8: taken as Latin-1
            len = 1;
        }
        i += len;
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
            gap = true;
            continue;
        }
        // A run of control characters becomes one space, and only between kept characters: tab, A,
        // CR, LF, B, LF gives "A B".
        if (gap && !o.empty()) o += ' ';
        gap = false;
        put_utf8(o, cp);
    }
    return o;
}

}  // namespace recorder
