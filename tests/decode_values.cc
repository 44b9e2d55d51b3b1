/*
 * Tests how a data field of hex text becomes the value text of a temperature sensor, a pulse board
 * or a multi-sensor board. A table row passes through field(), which brings it to full length, and
 * load(), which places it in a Run; decode_reading() then leaves the text in rxas. The same field
 * also goes to decode_value(), which needs no Run. Sensor fields must pass a check of their own as
 * well, and the ones that fail it are followed into the trace and the error log in the fixture's
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "control/handlers.h"
#include "decode/decode.h"
#include "testutil.h"

namespace {

// A data field as the checksum test leaves it: nine bytes, each two hex
// digits and a separator (27 characters). Given eight bytes, byte 8 is
// their CRC-8, as a sensor sends it; given nine, they stand as they are.
std::string field(const std::string& bytes) {
    // Nine bytes with eight blanks between them are 26 characters, so just the last separator is
    // missing. Eight bytes are 23 characters and go on below.
    if (bytes.size() == 26) return bytes + " ";
    uint8_t b[8];
    // A byte takes three characters with its separator, so byte k starts at 3 * k: byte 2 of "90
    // 01 2D" is at 6.
    for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(std::stoi(bytes.substr(3 * k, 2), nullptr, 16));
    char last[8];
    // The blank in front is the separator that byte 7 still lacks. Four characters added to 23
    // give the full 27.
    snprintf(last, sizeof last, " %02X ", crc8(b, 8));
    return bytes + last;
}

// Second line of a pulse board's value, naming the columns. Bytes 0 to 3 are the counter and bytes
// 4 and 5 the consumption, low byte first, and the top bit of byte 7 is the last column: E8 03 00
// 00 64 00 00 80 gives 1000;100;1.
const std::string kPcHeader = "counter [Wh]; consumption[Wh]; limit/LED";
// The literal is split in front of the C because a hex escape takes in the hex digits that follow
// it, and C is one; the two escaped bytes are the degree sign in UTF-8. In the value line above
// this header the temperature is padded to seven characters, followed by bytes 2, 4 and 6 and the
// top bit of byte 7.
const std::string kEnvHeader = "T[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED";

struct DecodeCase {
    const char* what;
    // With sbm empty, the first two characters of id choose the sensor type. With a model in sbm,
    // the model chooses the layout, and id matters just for the scale of a multi-sensor's
    // temperature, which is nan for families other than 10 and 28.
    const char* id;
    const char* sbm;
    // Outcome of a check made before decoding, separate from the CRC-8 in byte 8. Without a match
    // there is no value.
    CrcState crc;
    std::string bytes;  // bytes 0 to 7 (byte 8 their CRC-8), or 0 to 8, as the adapter writes them
    std::string value;  // expected value text, "" for no value
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

// Sensor temperatures are signed 16-bit numbers, low byte first. Family 10 counts halves of a
// degree: CE FF is -50, which gives -25.0. Family 28 counts sixteenths: 5E FF is -162, which gives
// -10.125, and the largest raw value 32767 gives 2047.9375, shown as 2047.938.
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

    // A sensor's scratchpad guards itself; the boards' layouts do not.
    {"DS18B20 power-on reading", "28FF3A017FFF0C10", "", kCrcMatch, "50 05 4B 46 7F FF 0C 10 1C", "85.000"},
    {"DS18B20 byte 8 not the CRC-8", "28FF3A017FFF0C10", "", kCrcMatch, "50 05 4B 46 7F FF 0C 10 1D", ""},
    {"DS18B20 gone from the bus", "28FF3A017FFF0C10", "", kCrcMatch, "FF FF FF FF FF FF FF FF FF", ""},
    {"DS18S20 gone from the bus", "10A1B2C3D4000008", "", kCrcMatch, "FF FF FF FF FF FF FF FF FF", ""},
    {"DS18B20 all zero", "28FF3A017FFF0C10", "", kCrcMatch, "00 00 00 00 00 00 00 00 00", ""},
    {"DS18S20 all zero", "10A1B2C3D4000008", "", kCrcMatch, "00 00 00 00 00 00 00 00 00", ""},
    {"DS18S20 zero degrees", "10A1B2C3D4000008", "", kCrcMatch, "00 00 4B 46 FF FF 0C 10", "0.0"},
    {"pulse board, byte 8 anything", "28FF3A017FFF0C10", "KX-PC", kCrcMatch, "E8 03 00 00 64 00 00 80 00",
     "1000;100;1\n" + kPcHeader},
    {"multi-sensor, byte 8 anything", "28FF3A017FFF0C10", "KX-ENV", kCrcMatch, "90 01 2D 00 32 00 3C 80 00",
     " 25.000;45;50;60;1\n" + kEnvHeader},
};

struct DecodeBase : ::testing::Test {
    TempDir out;  // the error log of a scratchpad that is not good
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
    // Has to live as long as the Run is used, since load() makes rxa[2] point to it.
    char data[kBufSize];

    DecodeBase() { snprintf(r->outdir, sizeof r->outdir, "%s/", out.path.c_str()); }
    void load(const char* id, const char* sbm, CrcState crc, const std::string& f) {
        // The device being read is the entry at idi, so its id, and its name where a test sets
        // one, go to index 4.
        r->idi = 4;
        strcpy(r->id[4], id);
        strcpy(r->sbm, sbm);
        r->crc = crc;
        snprintf(data, sizeof data, "%s", f.c_str());
        r->rxa[2] = data;
        // Leftover text that must be gone afterwards, even when the reply yields no value.
        strcpy(r->rxas, "stale");
    }
};

struct Decode : DecodeBase, ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, ValueTextAndTrace) {
    const DecodeCase& c = GetParam();
    load(c.id, c.sbm, c.crc, field(c.bytes));
    // Checks the table rather than the decoder: nine bytes of three characters.
    ASSERT_EQ(strlen(data), 27u);
    decode_reading(*r);
    EXPECT_EQ(std::string(r->rxas), c.value);
    // The decoding itself, without the run state.
    if (c.crc == kCrcMatch) {
        // Rows without a match stay out because decode_value() is not told about that check; the
        // field of "sensor, check byte not matched" is good in itself and would give 25.000.
        char out[kBufSize];
        strcpy(out, "stale");
        EXPECT_EQ(decode_value(data, device_kind(c.id, c.sbm), out, sizeof out), !c.value.empty());
        EXPECT_EQ(std::string(out), c.value);
    }
    // Every board value is traced in all modes; sensors only in debug mode,
    // or when their scratchpad is not good (its trace line and error log
    // entry: BadScratchpad, below).
    std::string trace = c.sbm[0] && !c.value.empty() ? std::string(c.sbm) + ", rxas=" + c.value + "\n" : "";
    // An empty value alone does not mean a bad scratchpad. An unknown family or model also gives
    // none, but must leave neither a trace line nor a log entry.
    bool bad_pad = c.crc == kCrcMatch && c.value.empty() && reads_scratchpad(device_kind(c.id, c.sbm));
    std::string t = fs.take();
    if (bad_pad) {
        EXPECT_NE(t.find(": scratchpad "), std::string::npos) << t;
        // The log repeats the field as received, including its last separator.
        EXPECT_NE(read_file(out.file("err.txt")).find(";err crc bus;" + field(c.bytes) + ";"), std::string::npos);
    } else {
        EXPECT_EQ(t, trace);
        EXPECT_FALSE(file_exists(out.file("err.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(kCases), CaseName());

// A sensor's reply whose check byte matched but whose scratchpad is not the
// sensor's: no value, an entry in the error log, a trace line saying why.
TEST_F(DecodeBase, BadScratchpad) {
    // The all-zero field needs a test of its own: the CRC-8 of eight zero bytes is 0 and so agrees
    // with byte 8. All FF fails by the CRC-8 itself, C9 against FF.
    const struct {
        const char* id;
        const char* name;  // configured, "" for none
        const char* bytes;
        const char* trace;
    } cases[] = {
        {"28FF3A017FFF0C10", "kitchen", "50 05 4B 46 7F FF 0C 10 1D",
         "kitchen: scratchpad CRC-8 1C, byte 8 1D, no value written\n"},
        {"28FF3A017FFF0C10", "", "FF FF FF FF FF FF FF FF FF",
         "28FF3A017FFF0C10: scratchpad CRC-8 C9, byte 8 FF, no value written\n"},
        {"10A1B2C3D4000008", "cellar", "00 00 00 00 00 00 00 00 00", "cellar: scratchpad all zero, no value written\n"},
        {"10A1B2C3D4000008", "cellar", "2B 00 4B 46 FF FF 0C 10 00",
         "cellar: scratchpad CRC-8 56, byte 8 00, no value written\n"},
    };
    fs.clock = 1741183629;  // 05.03.25 14:07:09 UTC
    // The log shows local time, so the zone is fixed along with the clock; tzset() makes the C
    // library take over the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    // Grows along with the file, which is appended to, so after two rounds of four cases eight
    // entries are compared.
    std::string log;
    // The trace line and the log entry are the same with and without debug mode.
    for (int dbg = 0; dbg <= 1; ++dbg) {
        r->dbg = dbg;
        for (const auto& c : cases) {
            load(c.id, "", kCrcMatch, field(c.bytes));
            // Trace and log call the device by this name and fall back to its id when it is empty.
            strcpy(r->idn[4], c.name);
            decode_reading(*r);
            EXPECT_STREQ(r->rxas, "") << c.bytes;
            EXPECT_EQ(fs.take(), c.trace);
            log += std::string("05.03.25 14:07:09;") + (c.name[0] ? c.name : c.id) + ";err crc bus;" + field(c.bytes) +
                   ";\n";
            EXPECT_EQ(read_file(out.file("err.txt")), log);
        }
    }
    // Takes the fixed zone away again so that later tests in this process do not inherit it.
    unsetenv("TZ");
    tzset();
}

TEST(Crc8, KnownAnswers) {
    // A DS18B20's power-on scratchpad, and the ROM code of the 1-Wire
    // CRC's textbook example.
    const uint8_t pad[] = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10};
    const uint8_t rom[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(crc8(pad, 8), 0x1C);
    EXPECT_EQ(crc8(rom, 7), 0xA2);
    // No input leaves the start value, 0.
    EXPECT_EQ(crc8(pad, 0), 0x00);
    // A message followed by its own CRC-8 gives 0.
    const uint8_t whole[] = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C};
    EXPECT_EQ(crc8(whole, 9), 0x00);
}

struct DebugTrace {
    const char* id;
    const char* sbm;
    std::string bytes;
    std::string trace;
};

using DecodeDebug = DecodeBase;

// Expected numbers for 5E FF: read unsigned it is 65374, less 65536 it is -162, and a sixteenth of
// that is -10.125. Family 10 shows just the raw value and the result, without the temp part.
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
