#include "base/format.h"

#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The formatted text as it grows: bytes past the buffer are counted, not
// stored, as snprintf does.
struct Text {
    char* buf;
    size_t size;
    size_t len;
    void put(char c) {
        if (len + 1 < size) buf[len] = c;
        ++len;
    }
    void put(const char* s, size_t n) {
        if (len + 1 < size) memcpy(buf + len, s, n < size - 1 - len ? n : size - 1 - len);
        len += n;
    }
    void pad(char c, int n) {
        if (n <= 0) return;
        size_t k = static_cast<size_t>(n);
        if (len + 1 < size) memset(buf + len, c, k < size - 1 - len ? k : size - 1 - len);
        len += k;
    }
};

struct Spec {
    bool zero;
    int width;
    int prec;  // -1: none given
    bool lng;
};

// Digits of v in base 10 or 16, written backwards from end; returns the start.
char* digits(unsigned long long v, unsigned base, bool upper, char* end) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = set[v % base];
        v /= base;
    } while (v);
    return p;
}

void put_number(Text& t, const Spec& sp, bool neg, const char* d, int n) {
    int fill = sp.width - n - (neg ? 1 : 0);
    if (!sp.zero) t.pad(' ', fill);
    if (neg) t.put('-');
    if (sp.zero) t.pad('0', fill);
    t.put(d, static_cast<size_t>(n));
}

// %f exactly as the C library prints it: the decimal expansion of the
// binary value, rounded half to even; "nan" and "inf" with their sign,
// padded with blanks whatever the flags say. The daemon's values
// (sixteenths and halves of a degree, whole counts, the NaN of a board
// without a sensor family) all take this way; a value whose expansion does
// not fit 64-bit arithmetic is left to the library (false).
bool put_fixed(Text& t, const Spec& sp, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    bool neg = bits >> 63;
    int e = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    if (e == 0x7FF) {
        Spec blanks = sp;
        blanks.zero = false;
        put_number(t, blanks, neg, m ? "nan" : "inf", 3);
        return true;
    }
    if (e == 0)
        e = 1;
    else
        m |= uint64_t{1} << 52;
    int ex = e - 1075;  // v = m * 2^ex
    int prec = sp.prec < 0 ? 6 : sp.prec;
    if (prec > 40) return false;
    uint64_t ip = 0, frac = 0;
    int k = 0;  // fraction bits
    if (m != 0) {
        while (!(m & 1) && ex < 0) {
            m >>= 1;
            ++ex;
        }
        if (ex >= 0) {
            if (ex > 10) return false;  // m has up to 53 bits: keep below 2^63
            ip = m << ex;
        } else {
            k = -ex;
            if (k > 59) return false;  // frac * 10 must stay below 2^64
            ip = k < 64 ? m >> k : 0;
            frac = m & ((uint64_t{1} << k) - 1);
        }
    }
    char fd[48];
    for (int i = 0; i < prec; ++i) {
        frac *= 10;
        fd[i] = static_cast<char>('0' + (frac >> k));
        frac &= (uint64_t{1} << k) - 1;
    }
    char ib[24];
    char* ie = ib + sizeof ib;
    char* is = digits(ip, 10, false, ie);
    if (k > 0) {
        uint64_t half = uint64_t{1} << (k - 1);
        int last = prec > 0 ? fd[prec - 1] - '0' : static_cast<int>(ip & 1);
        if (frac > half || (frac == half && (last & 1))) {
            int i = prec - 1;
            for (; i >= 0 && fd[i] == '9'; --i) fd[i] = '0';
            if (i >= 0) {
                ++fd[i];
            } else {
                char* p = ie - 1;
                for (; p >= is && *p == '9'; --p) *p = '0';
                if (p >= is)
                    ++*p;
                else
                    *--is = '1';
            }
        }
    }
    char all[72];
    int n = static_cast<int>(ie - is);
    memcpy(all, is, static_cast<size_t>(n));
    if (prec > 0) {
        all[n++] = '.';
        memcpy(all + n, fd, static_cast<size_t>(prec));
        n += prec;
    }
    put_number(t, sp, neg, all, n);
    return true;
}

// The conversions the daemon's formats use; false for anything else.
bool format_into(Text& t, const char* f, va_list ap) {
    for (; *f; ++f) {
        if (*f != '%') {
            t.put(*f);
            continue;
        }
        ++f;
        Spec sp = {false, 0, -1, false};
        if (*f == '0') {
            sp.zero = true;
            ++f;
        }
        if (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '\'' || *f == '0' || *f == '*') return false;
        for (; *f >= '0' && *f <= '9'; ++f) {
            sp.width = sp.width * 10 + (*f - '0');
            if (sp.width > 1000) return false;
        }
        if (*f == '.') {
            ++f;
            sp.prec = 0;
            if (*f == '*') {
                sp.prec = va_arg(ap, int);
                if (sp.prec < 0) sp.prec = -1;  // a negative precision counts as none
                ++f;
            } else {
                for (; *f >= '0' && *f <= '9'; ++f) {
                    sp.prec = sp.prec * 10 + (*f - '0');
                    if (sp.prec > 1000) return false;
                }
            }
        }
        if (*f == 'l') {
            sp.lng = true;
            ++f;
        }
        char nb[24];
        char* ne = nb + sizeof nb;
        switch (*f) {
        case 'd':
        case 'i': {
            if (sp.prec >= 0) return false;
            long v = sp.lng ? va_arg(ap, long) : va_arg(ap, int);
            unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            char* s = digits(u, 10, false, ne);
            put_number(t, sp, v < 0, s, static_cast<int>(ne - s));
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            if (sp.prec >= 0) return false;
            unsigned long v = sp.lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            char* s = digits(v, *f == 'u' ? 10 : 16, *f == 'X', ne);
            put_number(t, sp, false, s, static_cast<int>(ne - s));
            break;
        }
        case 'c': {
            if (sp.zero || sp.prec >= 0 || sp.lng) return false;
            t.pad(' ', sp.width - 1);
            t.put(static_cast<char>(va_arg(ap, int)));
            break;
        }
        case 's': {
            if (sp.zero || sp.lng) return false;
            const char* s = va_arg(ap, const char*);
            if (!s) return false;  // the library's "(null)"
            size_t n = sp.prec >= 0 ? strnlen(s, static_cast<size_t>(sp.prec)) : strlen(s);
            t.pad(' ', sp.width - static_cast<int>(n));
            t.put(s, n);
            break;
        }
        case 'f':
            if (sp.lng) return false;
            if (!put_fixed(t, sp, va_arg(ap, double))) return false;
            break;
        case '%':
            if (sp.zero || sp.width || sp.prec >= 0 || sp.lng) return false;
            t.put('%');
            break;
        default:
            return false;
        }
    }
    return true;
}

unsigned long fallbacks;

}  // namespace

unsigned long sfmt_fallbacks() { return fallbacks; }

int vsfmt(char* buf, size_t size, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    Text t = {buf, size, 0};
    bool done = format_into(t, fmt, ap);
    int n;
    if (done) {
        if (size > 0) buf[t.len < size ? t.len : size - 1] = 0;
        n = t.len > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(t.len);
    } else {
        ++fallbacks;
        n = vsnprintf(buf, size, fmt, again);
    }
    va_end(again);
    return n;
}

int sfmt(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsfmt(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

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
