#include "link/protocol.h"

#include <cstring>

#include "base/sys.h"

namespace {

// What a missing field reads as. Never written to: nothing cuts or strips
// an empty text.
char empty_text[1];

// Data field layout: byte k at characters 3k and 3k+1, the check byte last.
constexpr int kDataBytes = 9;
constexpr int kCheckPos = 3 * kDataBytes;   // 27, also the length kept on a match
constexpr size_t kShortest = 30;            // this long or shorter: not tested

char* skip_separators(char* p) {
    while (*p == ';') ++p;
    return p;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes 0 to 9 each as two hexadecimal digits. Anything else would read as
// 0 and pass the additive test: forty blanks make a field of zeros.
bool hex_pairs(const char* f) {
    for (int k = 0; k <= kDataBytes; ++k)
        if (hex_digit(f[3 * k]) < 0 || hex_digit(f[3 * k + 1]) < 0) return false;
    return true;
}

}  // namespace

unsigned data_byte(const char* field, int k) {
    const char* p = field + 3 * k;
    unsigned v = 0;
    int i = 0;
    while (i < 2 && is_blank(p[i])) ++i;
    for (; i < 2; ++i) {
        int d = hex_digit(p[i]);
        if (d < 0) break;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

void split_reply(Run& r) {
    for (char*& a : r.rxa) a = nullptr;
    r.rxa[0] = empty_text;
    r.rxa[1] = empty_text;
    r.rxrest = nullptr;

    char* p = skip_separators(r.rxbuf);
    if (!*p) return;
    r.rxa[0] = p;
    char* end = strchr(p, ';');
    if (!end) return;  // the first field runs to the end, line end and all
    *end = 0;

    p = skip_separators(end + 1);
    if (!*p) return;
    r.rxa[1] = p;
    end = strchr(p, ';');
    if (!end) return;
    *end = 0;
    // The data field of a data line begins right here, even at a ";".
    if (end[1]) r.rxrest = end + 1;
}

char* third_field(Run& r) {
    r.rxa[2] = nullptr;
    if (!r.rxrest) return nullptr;
    char* p = skip_separators(r.rxrest);
    if (!*p) return nullptr;
    char* end = strchr(p, ';');
    if (end) {
        *end = 0;
    } else {
        // The last field of the line: its line end must not reach the
        // device table, where IDs become parts of file names.
        size_t n = strlen(p);
        if (n > 0 && p[n - 1] == '\n') {
            p[--n] = 0;
            if (n > 0 && p[n - 1] == '\r') p[--n] = 0;
        }
    }
    r.rxa[2] = p;
    return p;
}

char* data_field(Run& r) {
    r.rxa[2] = nullptr;
    if (!r.rxrest) return nullptr;
    char* p = r.rxrest;
    while (*p == '\r' || *p == '\n') ++p;
    if (!*p) return nullptr;
    char* end = strchr(p, '\n');
    if (end) *end = 0;
    r.rxa[2] = p;
    return p;
}

CheckOutcome check_data(Run& r) {
    char* f = r.rxa[2];
    r.crc = kCrcNoMatch;
    if (strlen(f) <= kShortest) return kCheckShort;
    if (!hex_pairs(f)) {
        if (r.dbg) tr("crc: data field not hexadecimal\n");
        return kCheckMismatch;
    }

    // The separators between the pairs are never looked at: the adapter's
    // choice of separator changes nothing.
    unsigned sum = 0;
    for (int k = 0; k < kDataBytes; ++k) sum = (sum + data_byte(f, k)) % 256;
    unsigned n = data_byte(f, kDataBytes);
    if (r.dbg) tr("crc n=%02X, crc=%02X\n", n, sum);
    if (n != sum) return kCheckMismatch;
    r.crc = kCrcMatch;
    f[kCheckPos] = 0;
    return kCheckMatch;
}
