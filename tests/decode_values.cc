#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "control/handlers.h"
#include "decode/decode.h"
#include "testutil.h"

namespace {

// A data field as the checksum test leaves it: nine bytes, each two hex
// digits and a separator (27 characters). The check byte is not looked at.
std::string field(const std::string& bytes8) { return bytes8 + " 5A "; }

const std::string kPcHeader = "counter [Wh]; consumption[Wh]; limit/LED";
const std::string kEnvHeader = "T[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED";

struct DecodeCase {
    const char* what;
    const char* id;
    const char* sbm;
    CrcState crc;
    std::string bytes;  // bytes 0 to 7 as the adapter writes them
    std::string value;  // expected value text, "" for no value
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

const DecodeCase kCases[] = {
    {"DS18S20 85", "10A1B2C3D4000008", "", kCrcMatch, "AA 00 00 00 00 00 00 00", "85.0"},
    {"DS18S20 negative", "10A1B2C3D4000008", "", kCrcMatch, "CE FF 00 00 00 00 00 00", "-25.0"},
    {"DS18S20 half below zero", "10A1B2C3D4000008", "", kCrcMatch, "FF FF 00 00 00 00 00 00", "-0.5"},
    {"DS18S20 largest raw", "10A1B2C3D4000008", "", kCrcMatch, "FF 7F 00 00 00 00 00 00", "16383.5"},
    {"DS18S20 smallest raw", "10A1B2C3D4000008", "", kCrcMatch, "00 80 00 00 00 00 00 00", "-16384.0"},
    {"DS18B20 85", "28FF3A017FFF0C10", "", kCrcMatch, "50 05 00 00 00 00 00 00", "85.000"},
    {"DS18B20 negative", "28FF3A017FFF0C10", "", kCrcMatch, "5E FF 00 00 00 00 00 00", "-10.125"},
    {"DS18B20 lower-case hex", "28FF3A017FFF0C10", "", kCrcMatch, "5e ff 00 00 00 00 00 00", "-10.125"},
    {"DS18B20 25", "28FF3A017FFF0C10", "", kCrcMatch, "90 01 00 00 00 00 00 00", "25.000"},
    {"DS18B20 largest raw", "28FF3A017FFF0C10", "", kCrcMatch, "FF 7F 00 00 00 00 00 00", "2047.938"},
    {"DS18B20 smallest raw", "28FF3A017FFF0C10", "", kCrcMatch, "00 80 00 00 00 00 00 00", "-2048.000"},
    {"sensor, check byte not matched", "28FF3A017FFF0C10", "", kCrcNoMatch, "90 01 00 00 00 00 00 00", ""},
    {"unknown family", "3A00000012345678", "", kCrcMatch, "90 01 00 00 00 00 00 00", ""},
    // Both characters of the family code count.
    {"family 22", "22FF3A017FFF0C10", "", kCrcMatch, "90 01 00 00 00 00 00 00", ""},
    {"family 26", "26FF3A017FFF0C10", "", kCrcMatch, "90 01 00 00 00 00 00 00", ""},
    {"family 12", "12A1B2C3D4000008", "", kCrcMatch, "90 01 00 00 00 00 00 00", ""},
    {"family 18", "18A1B2C3D4000008", "", kCrcMatch, "90 01 00 00 00 00 00 00", ""},
    {"family 20", "20A1B2C3D4000008", "", kCrcMatch, "90 01 00 00 00 00 00 00", ""},
    {"pulse input entry", "S01", "", kCrcMatch, "90 01 00 00 00 00 00 00", ""},

    {"pulse board, flag set", "28FF3A017FFF0C10", "KX-PC", kCrcMatch, "E8 03 00 00 64 00 00 80",
     "1000;100;1\n" + kPcHeader},
    {"pulse board, flag clear", "28FF3A017FFF0C10", "KX-PC", kCrcMatch, "E8 03 00 00 64 00 00 7F",
     "1000;100;0\n" + kPcHeader},
    {"second pulse model, any family", "3A00000012345678", "KX-CNT-2", kCrcMatch, "E8 03 00 00 64 00 00 80",
     "1000;100;1\n" + kPcHeader},
    {"pulse board, all bits set", "10A1B2C3D4000008", "KX-PC", kCrcMatch, "FF FF FF FF FF FF FF FF",
     "4294967295;65535;1\n" + kPcHeader},
    {"pulse board, byte order", "10A1B2C3D4000008", "KX-PC", kCrcMatch, "01 02 03 04 05 06 FF 00",
     "67305985;1541;0\n" + kPcHeader},

    {"multi-sensor, DS18B20", "28FF3A017FFF0C10", "KX-ENV", kCrcMatch, "90 01 2D 00 32 00 3C 80",
     " 25.000;45;50;60;1\n" + kEnvHeader},
    {"multi-sensor, DS18S20", "10A1B2C3D4000008", "KX-H", kCrcMatch, "CE FF FF 00 00 00 64 7F",
     "-25.000;255;0;100;0\n" + kEnvHeader},
    {"multi-sensor, unused bytes ignored", "28FF3A017FFF0C10", "KX-ENV", kCrcMatch, "90 01 2D FF 32 FF 3C 80",
     " 25.000;45;50;60;1\n" + kEnvHeader},
    {"model followed by more", "28FF3A017FFF0C10", "KX-ENV-2b", kCrcMatch, "90 01 2D 00 32 00 3C 80",
     " 25.000;45;50;60;1\n" + kEnvHeader},
    // Models are compared by their beginning, a blank the lookup kept too.
    {"model with a trailing blank", "28FF3A017FFF0C10", "KX-H ", kCrcMatch, "90 01 2D 00 32 00 3C 80",
     " 25.000;45;50;60;1\n" + kEnvHeader},
    {"pulse model followed by a digit", "3A00000012345678", "KX-PC2", kCrcMatch, "E8 03 00 00 64 00 00 80",
     "1000;100;1\n" + kPcHeader},
    {"second pulse model followed by more", "3A00000012345678", "KX-CNT-2x", kCrcMatch, "E8 03 00 00 64 00 00 80",
     "1000;100;1\n" + kPcHeader},
    {"multi-sensor, family 12", "12A1B2C3D4000008", "KX-ENV", kCrcMatch, "90 01 2D 00 32 00 3C 80",
     "    nan;45;50;60;1\n" + kEnvHeader},
    {"multi-sensor without family", "3A00000012345678", "KX-ENV", kCrcMatch, "90 01 2D 00 32 00 3C 80",
     "    nan;45;50;60;1\n" + kEnvHeader},

    {"unknown model", "28FF3A017FFF0C10", "KX-XYZ", kCrcMatch, "90 01 2D 00 32 00 3C 80", ""},
    {"model name cut short", "28FF3A017FFF0C10", "KX-P", kCrcMatch, "E8 03 00 00 64 00 00 80", ""},
    {"board, check byte not matched", "28FF3A017FFF0C10", "KX-PC", kCrcNoMatch, "E8 03 00 00 64 00 00 80", ""},
};

struct DecodeBase : ::testing::Test {
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
    char data[kBufSize];

    void load(const char* id, const char* sbm, CrcState crc, const std::string& f) {
        r->idi = 4;
        strcpy(r->id[4], id);
        strcpy(r->sbm, sbm);
        r->crc = crc;
        snprintf(data, sizeof data, "%s", f.c_str());
        r->rxa[2] = data;
        strcpy(r->rxas, "stale");
    }
};

struct Decode : DecodeBase, ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, ValueTextAndTrace) {
    const DecodeCase& c = GetParam();
    load(c.id, c.sbm, c.crc, field(c.bytes));
    ASSERT_EQ(strlen(data), 27u);
    decode_reading(*r);
    EXPECT_EQ(std::string(r->rxas), c.value);
    // The decoding itself, without the run state.
    if (c.crc == kCrcMatch) {
        char out[kBufSize];
        strcpy(out, "stale");
        EXPECT_EQ(decode_value(data, device_kind(c.id, c.sbm), out, sizeof out), !c.value.empty());
        EXPECT_EQ(std::string(out), c.value);
    }
    // Every board value is traced in all modes; sensors only in debug mode.
    std::string trace = c.sbm[0] && !c.value.empty() ? std::string(c.sbm) + ", rxas=" + c.value + "\n" : "";
    EXPECT_EQ(fs.take(), trace);
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(kCases), CaseName());

struct DebugTrace {
    const char* id;
    const char* sbm;
    std::string bytes;
    std::string trace;
};

using DecodeDebug = DecodeBase;

TEST_F(DecodeDebug, SensorsShowRawValueAndTemperature) {
    const DebugTrace cases[] = {
        {"28FF3A017FFF0C10", "", "90 01 00 00 00 00 00 00", "n=400 25.000temp=400.000000,25.000\n"},
        // The raw value is shown before its sign is applied.
        {"28FF3A017FFF0C10", "", "5E FF 00 00 00 00 00 00", "n=65374 -10.125temp=-162.000000,-10.125\n"},
        {"10A1B2C3D4000008", "", "CE FF 00 00 00 00 00 00", "n=65486 -25.0"},
        // Board temperatures are not traced, in debug mode neither.
        {"28FF3A017FFF0C10", "KX-ENV", "90 01 2D 00 32 00 3C 80",
         "KX-ENV, rxas= 25.000;45;50;60;1\n" + kEnvHeader + "\n"},
    };
    r->dbg = 1;
    for (const auto& c : cases) {
        load(c.id, c.sbm, kCrcMatch, field(c.bytes));
        decode_reading(*r);
        EXPECT_EQ(fs.take(), c.trace) << c.id << " " << c.bytes;
    }
}

}  // namespace
