// The value file's text, both ways: what the daemon writes for a value of
// every kind is read back by the recorder as the same numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "devices/values.h"

namespace {

using devices::ValueKind;
using devices::Values;

// in and out are kept apart because the text can hold fewer decimals than the value: 21.0625 goes
// in, 21.062 comes back.
struct RoundTrip {
    const char* what;
    ValueKind kind;
    Values in;
    std::string text;  // the value text, without the file's line end
    Values out;        // what is read back
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.what; }

// The fields not set here keep the defaults of Values. The test compares them too, so parse_value
// must leave them as they were.
Values temp(double t) {
    Values v;
    v.temp = t;
    return v;
}
Values counter(double wh) {
    Values v;
    v.wh = wh;
    return v;
}
Values pulse_board(double wh, double cons, double limit) {
    Values v;
    v.wh = wh;
    v.cons = cons;
    v.limit = limit;
    return v;
}
Values env_board(double t, double rlf, double rli, double rlq, double limit) {
    Values v;
    v.temp = t;
    v.rlf = rlf;
    v.rli = rli;
    v.rlq = rlq;
    v.limit = limit;
    return v;
}

// The caption is the second line of a board's file; the line feed in front separates it from the
// numbers. These two strings must stay above kCases, which is built from them at program start in
// order of definition.
const std::string kPulse = std::string("\n") + devices::kPulseBoardHeader;
const std::string kEnv = std::string("\n") + devices::kEnvBoardHeader;

// The multi-sensor's temperature is padded with blanks to seven characters: " 21.500" gets one, "
// 0.062" two, "    nan" four, and "-55.000" fills the width. 0.0625 lies exactly between 0.062 and
// 0.063 and goes to the even digit.
const RoundTrip kCases[] = {
    {"ds18s20 lowest", ValueKind::DS18S20, temp(-55), "-55.0", temp(-55)},
    {"ds18s20 highest", ValueKind::DS18S20, temp(125), "125.0", temp(125)},
    {"ds18s20 half degree below zero", ValueKind::DS18S20, temp(-0.5), "-0.5", temp(-0.5)},
    {"ds18b20 lowest", ValueKind::DS18B20, temp(-55), "-55.000", temp(-55)},
    {"ds18b20 highest", ValueKind::DS18B20, temp(125), "125.000", temp(125)},
    {"ds18b20 eighths", ValueKind::DS18B20, temp(-10.125), "-10.125", temp(-10.125)},
    // A sixteenth has four decimals: the file keeps three, rounded to even.
    {"ds18b20 sixteenths", ValueKind::DS18B20, temp(21.0625), "21.062", temp(21.062)},
    {"pulse input zero", ValueKind::PulseInput, counter(0), "0", counter(0)},
    {"pulse input largest", ValueKind::PulseInput, counter(4294967295.0), "4294967295", counter(4294967295.0)},
    {"pulse board largest", ValueKind::PulseBoard, pulse_board(4294967295.0, 65535, 1), "4294967295;65535;1" + kPulse,
     pulse_board(4294967295.0, 65535, 1)},
    {"pulse board zero", ValueKind::PulseBoard, pulse_board(0, 0, 0), "0;0;0" + kPulse, pulse_board(0, 0, 0)},
    {"multi-sensor padded", ValueKind::EnvBoard, env_board(21.5, 45, 50, 55, 1), " 21.500;45;50;55;1" + kEnv,
     env_board(21.5, 45, 50, 55, 1)},
    {"multi-sensor padded twice", ValueKind::EnvBoard, env_board(0.0625, 0, 0, 0, 0), "  0.062;0;0;0;0" + kEnv,
     env_board(0.062, 0, 0, 0, 0)},
    {"multi-sensor lowest", ValueKind::EnvBoard, env_board(-55, 0, 0, 0, 0), "-55.000;0;0;0;0" + kEnv,
     env_board(-55, 0, 0, 0, 0)},
    {"multi-sensor highest", ValueKind::EnvBoard, env_board(125, 255, 255, 255, 1), "125.000;255;255;255;1" + kEnv,
     env_board(125, 255, 255, 255, 1)},
    // A board of no known family: no temperature, the levels all the same.
    {"multi-sensor without a temperature", ValueKind::EnvBoard, env_board(NAN, 1, 2, 3, 0), "    nan;1;2;3;0" + kEnv,
     env_board(NAN, 1, 2, 3, 0)},
};

// The plain TEST further down shares only the name. The cases run from this fixture are listed
// under EveryKind/ValueText.
struct ValueText : ::testing::TestWithParam<RoundTrip> {};

// NaN is unequal even to itself, so an expected NaN needs a check of its own.
void expect_same(double got, double want, const char* field) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << field << " " << got;
    else
        EXPECT_DOUBLE_EQ(got, want) << field;
}

// format_value returns the length of the text without the terminating zero. The line feed that
// ends the file is not part of that text and is added here before parsing.
TEST_P(ValueText, WrittenAndReadBack) {
    const RoundTrip& c = GetParam();
    char text[256];
    int n = devices::format_value(c.kind, c.in, text, sizeof text);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(n, static_cast<int>(c.text.size()));

    const std::string file = c.text + "\n";
    Values got;
    char why[devices::kWhySize];
    // Stops the test on failure, since the fields compared below mean nothing after a refused
    // text; why then tells the reason.
    ASSERT_EQ(devices::parse_value(c.kind, file.data(), file.size(), got, why), devices::Parse::Ok) << why;
    expect_same(got.temp, c.out.temp, "temp");
    expect_same(got.rlf, c.out.rlf, "rlf");
    expect_same(got.rli, c.out.rli, "rli");
    expect_same(got.rlq, c.out.rlq, "rlq");
    expect_same(got.limit, c.out.limit, "limit");
    expect_same(got.wh, c.out.wh, "wh");
    expect_same(got.cons, c.out.cons, "cons");
}

// GoogleTest allows only letters, digits and underscores in these names, so "multi-sensor padded"
// becomes multi_sensor_padded. Two titles that differ only in such characters would collide.
INSTANTIATE_TEST_SUITE_P(EveryKind, ValueText, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.what;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Every text of a kind read as another kind's is refused: the shapes do
// not overlap where a wrong reading could slip through.
TEST(ValueText, NoKindReadsAnothersFile) {
    // The number of decimals and fields tells the kinds apart: "-55.0" is a DS18S20, "-55.000" a
    // DS18B20, "0" a pulse input, and the boards have three or five fields. A new kind belongs in
    // this list as well as in kCases.
    const ValueKind kinds[] = {ValueKind::DS18S20, ValueKind::DS18B20, ValueKind::PulseBoard, ValueKind::EnvBoard,
                               ValueKind::PulseInput};
    for (const RoundTrip& c : kCases) {
        const std::string file = c.text + "\n";
        for (ValueKind k : kinds) {
            if (k == c.kind) continue;
            Values got;
            char why[devices::kWhySize];
            EXPECT_NE(devices::parse_value(k, file.data(), file.size(), got, why), devices::Parse::Ok)
                << c.what << " read as kind " << static_cast<int>(k);
        }
    }
    // The buffer starts out uninitialised, so the empty string shows that format_value ends the
    // text even when it returns -1.
    char out[16];
    EXPECT_EQ(devices::format_value(ValueKind::None, temp(1), out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

}  // namespace
