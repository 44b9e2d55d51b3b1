/*
 * Writes the value text of each device kind and reads such a file back strictly. parse_value first
 * refuses what cannot be a value file, then cuts off the first line, has first_line check and
 * convert it for the kind, and compares the rest with the fixed header line. The helpers work on
 * spans of the caller's buffer and put the reason for a refusal into why. What could be the
 * beginning of a good file is reported as Incomplete, so that a reader can tell it from Garbage.
 */
#include "devices/values.h"

#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace devices {

// The caller must have set the fields that kind k prints: converting a NaN to an integer is
// undefined. Only temp may stay NaN, as it is printed as a floating-point number.
int format_value(ValueKind k, const Values& v, char* out, size_t size) {
    out[0] = 0;
    switch (k) {
    case ValueKind::None: return -1;
    case ValueKind::DS18S20: return sfmt(out, size, "%.1f", v.temp);
    case ValueKind::DS18B20: return sfmt(out, size, "%.3f", v.temp);
    case ValueKind::PulseInput:
        return sfmt(out, size, "%lu", static_cast<unsigned long>(static_cast<unsigned>(v.wh)));
    case ValueKind::PulseBoard:
        return sfmt(out, size, "%u;%u;%u\n%s", static_cast<unsigned>(v.wh), static_cast<unsigned>(v.cons),
                    static_cast<unsigned>(v.limit), kPulseBoardHeader);
    case ValueKind::EnvBoard:
        return sfmt(out, size, "%7.3f;%i;%i;%i;%i\n%s", v.temp, static_cast<int>(v.rlf), static_cast<int>(v.rli),
                    static_cast<int>(v.rlq), static_cast<int>(v.limit), kEnvBoardHeader);
    }
    return -1;
}

namespace {

// A piece of the text: no copies, nothing allocated.
struct Span {
    // Points into the caller's buffer and has no NUL at its end, so string functions need a Text
    // copy first.
    const char* p;
    size_t n;
    bool is(const char* s) const { return strlen(s) == n && memcmp(p, s, n) == 0; }
};

// An empty span is refused, which also catches empty fields and a missing digit on either side of
// a decimal point.
bool digits(Span s) {
    if (s.n == 0) return false;
    for (size_t i = 0; i < s.n; ++i)
        if (s.p[i] < '0' || s.p[i] > '9') return false;
    return true;
}

// The span as a text of at most 31 characters.
struct Text {
    // The cut at 31 characters loses nothing here: the callers pass at most 10 digits, or a
    // temperature of at most 8 characters such as "-100.000".
    char b[32];
    explicit Text(Span s) {
        size_t n = s.n < sizeof b - 1 ? s.n : sizeof b - 1;
        memcpy(b, s.p, n);
        b[n] = 0;
    }
};

double number(Span s) { return strtod(Text(s).b, nullptr); }

// An unsigned decimal number as "%u" writes it, at most max.
bool unsigned_num(Span s, double max, double& v, char* why, const char* what) {
    // 4294967295 has 10 digits, so longer texts cannot be in range. A double holds every 10-digit
    // whole number exactly, so 4294967296 is still seen to exceed the maximum below.
    if (!digits(s) || s.n > 10) {
        sfmt(why, kWhySize, "%s is not a whole number", what);
        return false;
    }
    v = number(s);
    if (v > max) {
        sfmt(why, kWhySize, "%s %s out of range 0 to %lu", what, Text(s).b, static_cast<unsigned long>(max));
        return false;
    }
    return true;
}

// A temperature as "%.Nf" writes it, within the sensors' range.
bool temperature(Span s, int decimals, double& v, char* why) {
    // The sign is set aside only for the shape test; number(s) below reads it again. "-0.5" with
    // one decimal leaves "0.5": one digit before the dot and one after.
    Span t = s.n && s.p[0] == '-' ? Span{s.p + 1, s.n - 1} : s;
    const char* dot = static_cast<const char*>(memchr(t.p, '.', t.n));
    size_t at = dot ? static_cast<size_t>(dot - t.p) : 0;
    // The test for a missing dot must come first, since the later ones compute from its position.
    if (!dot || !digits({t.p, at}) || at > 3 || !digits({dot + 1, t.n - at - 1}) ||
        t.n - at - 1 != static_cast<size_t>(decimals)) {
        sfmt(why, kWhySize, "not a temperature with %i %s", decimals, decimals == 1 ? "decimal" : "decimals");
        return false;
    }
    v = number(s);
    if (v < kTempMin || v > kTempMax) {
        sfmt(why, kWhySize, "temperature %s out of range -55 to 125", Text(s).b);
        return false;
    }
    return true;
}

bool flag(Span s, double& v, char* why) {
    if (!s.is("0") && !s.is("1")) {
        sfmt(why, kWhySize, "limit/LED flag is not 0 or 1");
        return false;
    }
    v = s.is("1");
    return true;
}

// The fields of a line separated by ";": exactly n of them, or false.
bool fields(Span line, Span* f, int n) {
    int k = 0;
    const char* b = line.p;
    const char* end = line.p + line.n;
    for (const char* c = line.p;; ++c) {
        // The end is tested before the character is read, as the span may end where the buffer
        // does. "1234;56;0" closes two fields at the semicolons and the third at the end.
        if (c == end || *c == ';') {
            // Refuses a surplus field before it could be written behind the caller's array.
            if (k == n) return false;
            f[k++] = {b, static_cast<size_t>(c - b)};
            if (c == end) break;
            b = c + 1;
        }
    }
    return k == n;
}

bool first_line(ValueKind k, Span line, Values& v, char* why) {
    if (line.n == 0) {
        sfmt(why, kWhySize, "empty first line");
        return false;
    }
    switch (k) {
    case ValueKind::None: break;
    case ValueKind::DS18S20: return temperature(line, 1, v.temp, why);
    case ValueKind::DS18B20: return temperature(line, 3, v.temp, why);
    case ValueKind::PulseInput: return unsigned_num(line, kCounterMax, v.wh, why, "counter");
    case ValueKind::PulseBoard: {
        Span f[3];
        if (!fields(line, f, 3)) {
            sfmt(why, kWhySize, "not counter;consumption;limit");
            return false;
        }
        // The chain stops at the first bad field, so why names that one; v may then be partly
        // filled, which is why parse_value passes a local copy.
        return unsigned_num(f[0], kCounterMax, v.wh, why, "counter") &&
               unsigned_num(f[1], kConsMax, v.cons, why, "consumption") && flag(f[2], v.limit, why);
    }
    case ValueKind::EnvBoard: {
        Span f[5];
        if (!fields(line, f, 5)) {
            sfmt(why, kWhySize, "not temperature;rLf;rLi;rLq;limit");
            return false;
        }
        // "%7.3f": blanks in front only to fill 7 characters.
        Span t = f[0];
        size_t b = 0;
        while (b < t.n && t.p[b] == ' ') ++b;
        // Padding is valid only at a width of exactly 7: " 21.500" passes, while "21.500" is too
        // short and "  21.500" has a blank too many.
        if (b == t.n || t.n < 7 || (b > 0 && t.n != 7)) {
            sfmt(why, kWhySize, "temperature not as the daemon writes it");
            return false;
        }
        t = {t.p + b, t.n - b};
        // A board of an unknown family has no temperature source: the
        // daemon writes nan there, which is no reading of it.
        if (t.is("nan") || t.is("-nan")) {
            v.temp = NAN;
        } else if (!temperature(t, 3, v.temp, why)) {
            return false;
        }
        return unsigned_num(f[1], kLevelMax, v.rlf, why, "rLf") && unsigned_num(f[2], kLevelMax, v.rli, why, "rLi") &&
               unsigned_num(f[3], kLevelMax, v.rlq, why, "rLq") && flag(f[4], v.limit, why);
    }
    }
    sfmt(why, kWhySize, "no value file of its kind");
    return false;
}

// What the first line of each kind is made of: a line of only these
// characters without its line end may still be in the writing.
const char* line_chars(ValueKind k) {
    switch (k) {
    case ValueKind::None: return "";
    case ValueKind::DS18S20:
    case ValueKind::DS18B20: return "-.0123456789";
    case ValueKind::PulseInput: return "0123456789";
    case ValueKind::PulseBoard: return "0123456789;";
    case ValueKind::EnvBoard: return " -.0123456789;nan";
    }
    return "";
}

// What follows the first line: the header line and its end, for a board.
const char kPulseTail[] = "counter [Wh]; consumption[Wh]; limit/LED\n";
// The literal is split before "C" because C is a hexadecimal digit and would otherwise be taken
// into the \xB0 escape.
const char kEnvTail[] = "T[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n";
// Only the lengths are compared, so a change of wording in values.h has to be repeated here by
// hand.
static_assert(sizeof kPulseTail == sizeof kPulseBoardHeader + 1 && sizeof kEnvTail == sizeof kEnvBoardHeader + 1,
              "a header line and its end");

const char* tail_of(ValueKind k) {
    return k == ValueKind::PulseBoard ? kPulseTail : k == ValueKind::EnvBoard ? kEnvTail : "";
}

}  // namespace

Parse parse_value(ValueKind k, const char* data, size_t len, Values& v, char* why) {
    why[0] = 0;
    if (len == 0) {
        sfmt(why, kWhySize, "empty");
        return Parse::Incomplete;
    }
    // Must come before the strchr scan below: strchr also finds the terminating NUL of its list,
    // so a NUL byte would count as a permitted character.
    if (memchr(data, 0, len)) {
        sfmt(why, kWhySize, "holds a NUL byte");
        return Parse::Garbage;
    }
    if (len > kValueFileMax) {
        sfmt(why, kWhySize, "longer than %lu bytes", static_cast<unsigned long>(kValueFileMax));
        return Parse::Garbage;
    }
    const char* nl = static_cast<const char*>(memchr(data, '\n', len));
    if (!nl) {
        const char* chars = line_chars(k);
        size_t i = 0;
        while (i < len && strchr(chars, data[i])) ++i;
        if (i == len) {
            sfmt(why, kWhySize, "half a line");
            return Parse::Incomplete;
        }
        sfmt(why, kWhySize, "no line end and not a reading");
        return Parse::Garbage;
    }
    Values got;
    if (!first_line(k, {data, static_cast<size_t>(nl - data)}, got, why)) return Parse::Garbage;
    Span rest = {nl + 1, len - static_cast<size_t>(nl + 1 - data)};
    const char* tail = tail_of(k);
    size_t tn = strlen(tail);
    if (!rest.is(tail)) {
        // A proper beginning of the header line, or nothing at all after the first line, counts as
        // cut short. For kinds without a header tn is 0, so any further byte is garbage.
        if (rest.n < tn && memcmp(tail, rest.p, rest.n) == 0) {
            sfmt(why, kWhySize, "header line missing or cut short");
            return Parse::Incomplete;
        }
        sfmt(why, kWhySize, "%s", tn == 0 ? "more than one line" : "wrong header line");
        return Parse::Garbage;
    }
    v = got;
    return Parse::Ok;
}

}  // namespace devices
