// Reply lines of the adapter: splitting at ";", the third field of listing
// and pulse-counter lines, the data field, and the check byte.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/sys.h"
#include "link/protocol.h"
#include "testutil.h"

namespace {

const char* const kNone = nullptr;  // "no such field" in the tables below

std::string show(const char* s) {
    if (!s) return "(null)";
    std::string o;
    for (; *s; ++s) o += *s == '\n' ? std::string("\\n") : *s == '\r' ? std::string("\\r") : std::string(1, *s);
    return o;
}

class ReplyLine : public ::testing::Test {
  protected:
    // Puts a line into the receive buffer as a read would leave it.
    void line(const std::string& text) {
        ASSERT_LT(text.size(), sizeof r->rxbuf);
        memset(r->rxbuf, 'x', sizeof r->rxbuf);
        memcpy(r->rxbuf, text.c_str(), text.size() + 1);
    }
    bool in_rxbuf(const char* p) const { return p >= r->rxbuf && p < r->rxbuf + sizeof r->rxbuf; }

    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
};

// ---- splitting ------------------------------------------------------------

struct SplitCase {
    const char* text;
    const char* f0;
    const char* f1;
    const char* rest;  // rxrest, or null
};

class Split : public ReplyLine, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Split, FirstTwoFields) {
    const SplitCase& c = GetParam();
    line(c.text);
    // Whatever the previous line left behind must not survive.
    for (char*& a : r->rxa) a = r->rxbuf + 200;
    r->rxrest = r->rxbuf + 200;

    split_reply(*r);
    ASSERT_NE(r->rxa[0], nullptr);
    ASSERT_NE(r->rxa[1], nullptr);
    EXPECT_EQ(show(r->rxa[0]), show(c.f0));
    EXPECT_EQ(show(r->rxa[1]), show(c.f1));
    EXPECT_EQ(show(r->rxrest), show(c.rest));
    for (int i = 2; i < kFields; ++i) EXPECT_EQ(r->rxa[i], nullptr) << "rxa[" << i << "]";
    // Split in place: the fields are parts of the receive buffer.
    EXPECT_TRUE(!c.f0[0] || in_rxbuf(r->rxa[0]));
    EXPECT_TRUE(!c.f1[0] || in_rxbuf(r->rxa[1]));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Split,
    ::testing::Values(SplitCase{"1;o;28FF3A017FFF0C10\n", "1", "o", "28FF3A017FFF0C10\n"},
                      SplitCase{"$S0;123;456\n", "$S0", "123", "456\n"},
                      // no ";": the whole line, line end included, is the first field
                      SplitCase{"OK\n", "OK\n", "", kNone},
                      // runs of ";" are one separator, a leading ";" is skipped
                      SplitCase{"a;;b\n", "a", "b\n", kNone}, SplitCase{";a;b\n", "a", "b\n", kNone},
                      SplitCase{";;;a;;;b\n", "a", "b\n", kNone},
                      // the rest begins right after the ";" ending the second field
                      SplitCase{"a;b;;c\n", "a", "b", ";c\n"}, SplitCase{"a;b;\n", "a", "b", "\n"},
                      SplitCase{"a;b;", "a", "b", kNone}, SplitCase{"a;b", "a", "b", kNone},
                      SplitCase{"a;", "a", "", kNone}, SplitCase{"a;;;", "a", "", kNone},
                      SplitCase{";;;", "", "", kNone}, SplitCase{"", "", "", kNone},
                      SplitCase{"\n", "\n", "", kNone}, SplitCase{"\r\n", "\r\n", "", kNone}));

// ---- third field ----------------------------------------------------------

struct ThirdCase {
    const char* text;
    const char* third;
};

class Third : public ReplyLine, public ::testing::WithParamInterface<ThirdCase> {};

TEST_P(Third, OfListingAndPulseLines) {
    line(GetParam().text);
    split_reply(*r);
    char* f = third_field(*r);
    EXPECT_EQ(f, r->rxa[2]);
    EXPECT_EQ(show(f), show(GetParam().third));
    EXPECT_TRUE(!f || in_rxbuf(f));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Third,
    ::testing::Values(ThirdCase{"1;o;28FF3A017FFF0C10\n", "28FF3A017FFF0C10"},
                      ThirdCase{"1;o;28FF3A017FFF0C10\r\n", "28FF3A017FFF0C10"},
                      // shorter than 16 characters: the line end must still go
                      ThirdCase{"1;o;28FF\n", "28FF"}, ThirdCase{"1;o;28FF\r\n", "28FF"},
                      ThirdCase{"$S0;123;456\n", "456"}, ThirdCase{"$S0;123;;;456\n", "456"},
                      ThirdCase{"1;o;10AB;more;fields\n", "10AB"},
                      // only a line end at the very end is taken off
                      ThirdCase{"1;o;A\rB\n", "A\rB"}, ThirdCase{"1;o;AB\n\n", "AB\n"},
                      ThirdCase{"1;o;\n", ""}, ThirdCase{"1;o;28FF", "28FF"},
                      // lines without a third field
                      ThirdCase{"1;o\n", kNone}, ThirdCase{"1;o;", kNone}, ThirdCase{"1;o;;;", kNone},
                      ThirdCase{"OK\n", kNone}, ThirdCase{"a;\n", kNone}, ThirdCase{"", kNone}));

// ---- data field -----------------------------------------------------------

struct DataCase {
    const char* text;
    const char* data;
};

class Data : public ReplyLine, public ::testing::WithParamInterface<DataCase> {};

TEST_P(Data, OfDataLines) {
    line(GetParam().text);
    split_reply(*r);
    char* f = data_field(*r);
    EXPECT_EQ(f, r->rxa[2]);
    EXPECT_EQ(show(f), show(GetParam().data));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Data,
    ::testing::Values(DataCase{"$3;ok;50 05 4B 46 7F FF 0C 10 1C 9C 00\n", "50 05 4B 46 7F FF 0C 10 1C 9C 00"},
                      // ";" neither starts nor ends it
                      DataCase{"$3;ok;;50;05\n", ";50;05"}, DataCase{"$3;ok;a;b;;c\n", "a;b;;c"},
                      // a carriage return before the line end is data
                      DataCase{"$3;ok;a b\r\n", "a b\r"},
                      // line ends at its start are skipped
                      DataCase{"$3;ok;\r\n50 05\n", "50 05"}, DataCase{"$3;ok;ab", "ab"},
                      DataCase{"$3;ok;ab\ncd\n", "ab"},
                      // no data field
                      DataCase{"$3;ok;\n", kNone}, DataCase{"$3;ok;\r\n\n", kNone}, DataCase{"$3;ok;", kNone},
                      DataCase{"$3;ok\n", kNone}, DataCase{"OK\n", kNone}, DataCase{"", kNone}));

// ---- check byte -----------------------------------------------------------

struct CrcCase {
    const char* name;
    std::string field;
    CheckOutcome outcome;
    const char* trace;  // in debug mode
};

class Check : public ReplyLine, public ::testing::WithParamInterface<CrcCase> {};

const char* const kNotHex = "crc: data field not hexadecimal\n";

TEST_P(Check, ChecksumOfTheDataField) {
    const CrcCase& c = GetParam();
    line(c.field);
    r->rxa[2] = r->rxbuf;
    r->dbg = 1;
    r->crc = static_cast<CrcState>(7);

    EXPECT_EQ(check_data(*r), c.outcome);
    EXPECT_EQ(r->crc, c.outcome == kCheckMatch ? kCrcMatch : kCrcNoMatch);
    // A match keeps bytes 0 to 8 with their separators; otherwise the field
    // stays whole for the raw file or the error log.
    std::string want = c.outcome == kCheckMatch ? c.field.substr(0, 27) : c.field;
    EXPECT_EQ(std::string(r->rxa[2]), want);
    EXPECT_EQ(fs.take(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Check,
    ::testing::Values(
        CrcCase{"Example", "50 05 4B 46 7F FF 0C 10 1C 9C 00", kCheckMatch, "crc n=9C, crc=9C\n"},
        CrcCase{"ExampleWrongCheckByte", "50 05 4B 46 7F FF 0C 10 1C 9D 00", kCheckMismatch, "crc n=9D, crc=9C\n"},
        CrcCase{"LowerCase", "50 05 4b 46 7f ff 0c 10 1c 9c 00", kCheckMatch, "crc n=9C, crc=9C\n"},
        // the separators are never read, whatever they are
        CrcCase{"OtherSeparators", "50:05-4B,46;7F|FF_0C.10/1C#9C 00", kCheckMatch, "crc n=9C, crc=9C\n"},
        CrcCase{"HexDigitsAsSeparators", "50A05B4BC46D7FEFF10C21031C49C500", kCheckMatch, "crc n=9C, crc=9C\n"},
        // 30 characters are not tested, not even with a wrong check byte; 31 are
        CrcCase{"Length30", "50 05 4B 46 7F FF 0C 10 1C 9D ", kCheckShort, ""},
        CrcCase{"Length30WithRightCheckByte", "50 05 4B 46 7F FF 0C 10 1C 9C ", kCheckShort, ""},
        CrcCase{"Length31Mismatch", "50 05 4B 46 7F FF 0C 10 1C 9D 0", kCheckMismatch, "crc n=9D, crc=9C\n"},
        CrcCase{"Length31Match", "50 05 4B 46 7F FF 0C 10 1C 9C 0", kCheckMatch, "crc n=9C, crc=9C\n"},
        CrcCase{"Short", "50 05 4B", kCheckShort, ""}, CrcCase{"Empty", "", kCheckShort, ""},
        // nine times FF is 0x8F7: only the low byte counts
        CrcCase{"AllFF", "FF FF FF FF FF FF FF FF FF F7 FF", kCheckMatch, "crc n=F7, crc=F7\n"},
        // bytes 0 to 9 must be pairs of hexadecimal digits: anything else
        // would read as 0, so these would pass the additive test
        CrcCase{"LeadingBlank", " 5 05 4B 46 7F FF 0C 10 1C 51 00", kCheckMismatch, kNotHex},
        CrcCase{"TwoBlanks", "   05 4B 46 7F FF 0C 10 1C 4C 00", kCheckMismatch, kNotHex},
        CrcCase{"OneDigitThenOther", "5x 05 4B 46 7F FF 0C 10 1C 51 00", kCheckMismatch, kNotHex},
        CrcCase{"NoDigit", "xx 05 4B 46 7F FF 0C 10 1C 4C 00", kCheckMismatch, kNotHex},
        CrcCase{"Byte8WithoutDigit", "50 05 4B 46 7F FF 0C 10 -- 80 00", kCheckMismatch, kNotHex},
        CrcCase{"CheckByteWithoutDigit", "00 00 00 00 00 00 00 00 00 -- 00", kCheckMismatch, kNotHex},
        CrcCase{"CheckByteHalfDigit", "00 00 00 00 00 00 00 00 00 0g 00", kCheckMismatch, kNotHex},
        CrcCase{"FortyBlanks", "                                        ", kCheckMismatch, kNotHex},
        CrcCase{"FortyZ", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", kCheckMismatch, kNotHex},
        // only the ten pairs are read: what follows the check byte may be anything
        CrcCase{"TextAfterTheCheckByte", "50 05 4B 46 7F FF 0C 10 1C 9C ZZ", kCheckMatch, "crc n=9C, crc=9C\n"}),
    [](const ::testing::TestParamInfo<CrcCase>& i) { return std::string(i.param.name); });

TEST_F(ReplyLine, WholeDataLineMatchesAndIsCutInPlace) {
    line("$3;ok;50 05 4B 46 7F FF 0C 10 1C 9C 00\r\n");
    split_reply(*r);
    ASSERT_NE(data_field(*r), nullptr);
    EXPECT_EQ(check_data(*r), kCheckMatch);
    EXPECT_EQ(r->rxa[2], r->rxbuf + 6);
    EXPECT_EQ(strlen(r->rxa[2]), 27u);
    EXPECT_STREQ(r->rxa[2], "50 05 4B 46 7F FF 0C 10 1C ");
    EXPECT_EQ(r->rxbuf[6 + 27], 0);
    EXPECT_STREQ(r->rxa[0], "$3");
    EXPECT_STREQ(r->rxa[1], "ok");
}

TEST_F(ReplyLine, NoTraceAndNoFilesOutsideDebugMode) {
    TempDir dir;
    snprintf(r->outdir, sizeof r->outdir, "%s/", dir.path.c_str());
    r->dbg = 0;
    line("50 05 4B 46 7F FF 0C 10 1C 9D 00");
    r->rxa[2] = r->rxbuf;
    EXPECT_EQ(check_data(*r), kCheckMismatch);
    EXPECT_EQ(fs.take(), "");
    // Logging a mismatch is the output step's business.
    EXPECT_TRUE(list_files(dir.path).empty());
}

}  // namespace
