// sfmt must give the C library's snprintf result byte for byte: the trace,
// the value files and the commands all go through it.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/format.h"

namespace {

// The library's snprintf, called where the compiler cannot work out its
// result beforehand (its own guess is wrong for a negative "*" precision).
int (*volatile lib)(char*, size_t, const char*, ...) = snprintf;

// Both results, compared as returned length and as the bytes in the buffer
// (NUL bytes from "%c" included), for a buffer of the given size.
template <typename... A>
void same(size_t size, const char* f, A... a) {
    char want[512], got[512];
    memset(want, 'W', sizeof want);
    memset(got, 'W', sizeof got);
    int nw = lib(size ? want : nullptr, size, f, a...);
    int ng = sfmt(size ? got : nullptr, size, f, a...);
    ASSERT_EQ(ng, nw) << "format \"" << f << "\", size " << size;
    ASSERT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << "format \"" << f << "\", size " << size;
}

template <typename... A>
void same(const char* f, A... a) {
    same(512, f, a...);
}

TEST(Format, TheDaemonsFormats) {
    const unsigned long fallbacks = sfmt_fallbacks();
    same("i%s eep=%i, idi=%i, state=%i\n", "$12;r;28 00 4B 46 7F FF 0C 10 1C 5A OK\n", -99, 12, 2);
    same("state=%i, rxa[1][0]=%c\r\n", 1, 'o');
    same("state=%i, rxa[1][0]=%c\r\n", 2, '\0');  // an empty field: a NUL on the console
    same("$%u", 63u);
    same("%02d.%02d.%d %02d:%02d:%02d", 7, 3, 26, 0, 6, 1);
    same("quillbrix-config-%u.txt", 64u);
    same("%u;%u;%u\ncounter [Wh]; consumption[Wh]; limit/LED", 4294967295u, 0u, 1u);
    same("%7.3f;%i;%i;%i;%i\nT[\xC2\xB0" "C];rLf[%%];rLi[%%];rLq[%%];limit/LED", -10.125, 45, 50, 60, 1);
    same("%7.3f;%i", NAN, 0);
    same("%lu\n", 4294967295ul);
    same("fn1=%s,imp=%lx/%lu/%u\n", "/tmp/heatingv.txt", 0xdeadbeeful, 0xdeadbeeful, 800u);
    same("crc n=%02X, crc=%02X\n", 0x0Au, 0xFFu);
    same("mpos=%i,epos=%i,%.*s", 3, 19, 4, "KX-ENV and more");
    same("%.*s|", 0, "abc");
    same("%.*s|", -1, "abc");  // a negative precision counts as none
    same("%s;err cnc ser;%s", "kitchen", "");
    same("output directory too long (at most %d characters with its final /)\n", 231);
    same("100%% %s", "done");
    // Every one of them done in-house, none handed to the library.
    EXPECT_EQ(sfmt_fallbacks(), fallbacks);
}

TEST(Format, IntegersAtTheirLimits) {
    const long ls[] = {0, 1, -1, 9, 10, -10, 99, 100, INT_MAX, INT_MIN, LONG_MAX, LONG_MIN};
    for (long v : ls) {
        same("%ld|%lu|%lx|%03ld", v, static_cast<unsigned long>(v), static_cast<unsigned long>(v), v);
        int i = static_cast<int>(v);
        unsigned u = static_cast<unsigned>(v);
        same("%d|%i|%02d|%5i|%u|%x|%X|%02X|%08x", i, i, i, i, u, u, u, u, u);
    }
}

TEST(Format, SixteenthsAndHalvesOfADegree) {
    const unsigned long fallbacks = sfmt_fallbacks();
    // Every raw value a DS18B20 or DS18S20 can report, each way it is printed.
    for (int raw = -32768; raw <= 32767; ++raw) {
        same("%.3f", raw / 16.0);
        same("%7.3f", raw / 16.0);
        same("%.1f", raw / 2.0);
        same("temp=%f,%.3f\n", static_cast<double>(raw), raw / 16.0);
    }
    EXPECT_EQ(sfmt_fallbacks(), fallbacks);
}

TEST(Format, NanAndInfinityInHouse) {
    const unsigned long fallbacks = sfmt_fallbacks();
    for (const char* f : {"%7.3f;%i", "%f|%i", "%.1f;%i", "%07.3f;%i", "%2.0f;%i"}) {
        same(f, NAN, 1);
        same(f, -NAN, 2);
        same(f, INFINITY, 3);
        same(f, -INFINITY, 4);
    }
    EXPECT_EQ(sfmt_fallbacks(), fallbacks);
}

TEST(Format, AnyDouble) {
    // Bit patterns across the whole range: the exact way where it applies,
    // the library where it does not, the same text either way.
    uint64_t x = 0x9E3779B97F4A7C15u;
    const char* fs[] = {"%f", "%.0f", "%.1f", "%.3f", "%.10f", "%9.2f", "%012.4f", "%.40f", "%.41f"};
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        uint64_t bits = x;
        // Mostly values near the ones the daemon prints, some anywhere.
        if (i % 4 != 0) bits = (bits & 0x800FFFFFFFFFFFFFu) | (uint64_t{1000 + (x >> 52) % 90} << 52);
        double v;
        memcpy(&v, &bits, sizeof v);
        for (const char* f : fs) same(f, v);
    }
    const double special[] = {0.0, -0.0, 0.5, 1.5, 2.5, -0.5, 0.0625, -0.0625, 0.9995, 9.9995, 99999.99995,
                              1e15, 9007199254740993.0, 1e300, DBL_MIN, DBL_TRUE_MIN, INFINITY, -INFINITY, NAN, -NAN};
    for (double v : special)
        for (const char* f : fs) same(f, v);
}

TEST(Format, CutToTheBuffer) {
    for (size_t size = 0; size <= 24; ++size) {
        same(size, "abc%sdef%05d|%c|", "XYZ", -42, '\0');
        same(size, "%7.3f;%s", -10.125, "rest");
        same(size, "%8s|%3c", "ab", 'q');
    }
}

TEST(Format, OtherConversionsGoToTheLibrary) {
    const unsigned long fallbacks = sfmt_fallbacks();
    const char* volatile none = nullptr;
    same("%-6s|%+d|% d|%#x|%e|%g|%5.2s|%hhu|%lld", "ab", 5, 5, 255u, 1.5, 0.1, "abc", 300, 1LL << 40);
    same("%s|%.3s|", const_cast<const char*>(none), const_cast<const char*>(none));
    same("%*d|%-*d|", 5, 42, 5, 42);
    same("%Lf|%a", 1.0L, 1.0);
    same("%zu|%ju|%p", sizeof(int), static_cast<uintmax_t>(7), static_cast<void*>(nullptr));
    same("lone %");
    // Each of the six texts counted as a fallback.
    EXPECT_EQ(sfmt_fallbacks(), fallbacks + 6);
}

}  // namespace
