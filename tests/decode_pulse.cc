/*
 * Checks how a pulse-counter line such as "$S0;123;456" turns into two value files, one per input.
 * Two tables pin the arithmetic first: parse_dec for number texts, pulses_to_wh for the
 * conversion. The Pulse fixture then puts a configuration and a line into one Run, calls
 * split_reply and pulse_line in that order, and looks where results show: the files in a temporary
 * directory, the device table in the Run and the trace taken from the FakeSys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "control/handlers.h"
#include "base/format.h"
#include "decode/decode.h"
#include "link/protocol.h"
#include "testutil.h"

namespace {

// The number ends at the first character that is no digit, so "0.8k" reads as 0. Blanks may stand
// before the sign but not after it: "- 5" is 0. Values out of range stop at the int32_t limits
// instead of wrapping, and a text without digits gives the same 0 as a real zero.
TEST(ParseDec, SignedDecimalTexts) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"123", 123},
        {"  -7", -7},
        {"\t\n42", 42},
        {"+5", 5},
        {"12abc", 12},
        {"800imp", 800},
        {"0.8k", 0},
        {"abc", 0},
        {"", 0},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_dec(c.text), c.value) << '"' << c.text << '"';
}

// Results are rounded down and products wrap at 32 bits. At 800 the count is taken times 5, then
// divided by 4: 123 gives 615, then 153. At 500 it is doubled, so 2147483648 wraps to 0. At 2000
// it is halved, with no product to overflow. Rates such as 400 go through count * 1000: 4294968
// leaves 704, and 704 / 400 is 1.
TEST(PulsesToWh, ConversionTable) {
    const struct {
        uint32_t count, imp, wh;
    } cases[] = {
        {456, 1000, 456},
        {4294967295u, 1000, 4294967295u},
        {7, 2000, 3},
        {4294967295u, 2000, 2147483647u},
        {7, 500, 14},
        {2147483647u, 500, 4294967294u},
        {2147483648u, 500, 0},
        {123, 800, 153},
        // The fivefold of the largest count still fits; the next one wraps to 4.
        {858993459u, 800, 1073741823u},
        {858993460u, 800, 1},
        {7, 400, 17},
        // The largest count whose product with 1000 fits; the next wraps to 704.
        {4294967u, 400, 10737417u},
        {4294968u, 400, 1},
        // The same at the largest counts.
        {4294967295u, 800, 1073741822u},
        {4294967295u, 400, 10737415u},
        {4294967295u, 500, 4294967294u},
        {3, 3, 1000},
        {10, 3000, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(pulses_to_wh(c.count, c.imp), c.wh) << c.count << " at " << c.imp;
}

struct Pulse : ::testing::Test {
    TempDir out;
    FakeSys fs;
    // The :: is needed: inside a class derived from ::testing::Test a plain Run finds that base's
    // private member function, not the type.
    std::unique_ptr<::Run> r = make_run();

    void SetUp() override {
        // The slash belongs to outdir, because file names are appended to it directly.
        snprintf(r->outdir, sizeof r->outdir, "%s/", out.path.c_str());
        // Two listed devices before the pulse-counter line.
        strcpy(r->id[0], "28FF3A017FFF0C10");
        strcpy(r->id[1], "10A1B2C3D4000008");
        // The next free entry, so the two inputs must land at 2 and 3.
        r->idi = 2;
        r->state = kListing;
        // Any value but 0 would do; the table test expects pulse_line to set it back to 0.
        r->rxz = 77;
    }
    // The Run lives on between calls, so a second call in one test meets the device table the
    // first one left.
    void run(const std::string& conf, const std::string& line) {
        snprintf(r->conf, sizeof r->conf, "%s", conf.c_str());
        snprintf(r->rxbuf, sizeof r->rxbuf, "%s", line.c_str());
        split_reply(*r);  // as the reply dispatch hands the line over
        pulse_line(*r);
    }
    std::string path(const std::string& f) const { return out.file(f); }
};

struct PulseCase {
    const char* what;
    const char* conf;
    const char* line;
    const char* file1;
    const char* value1;  // "old\n": the file keeps its content
    const char* file2;
    const char* value2;
    const char* trace;   // outside debug mode
};

// GoogleTest finds this by its name and prints the case's title in place of the struct's raw
// bytes.
void PrintTo(const PulseCase& c, std::ostream* os) { *os << c.what; }

// A blank after the name costs the rate as well: "main meter;800" falls back to 1000, so 123 stays
// 123 and does not become 153. The count -1 is converted to unsigned and gives 4294967295, while
// 99999999999 has already stopped at 2147483647. A rate that reads as 0 leaves the file untouched
// and is reported in the trace.
const PulseCase kCases[] = {
    {"configured names and rates", "S01;heating;800\nS02;water;1000\n", "$S0;123;456\n", "heatingv.txt", "153\n",
     "waterv.txt", "456\n", ""},
    {"no pulse-input lines", "28FF3A017FFF0C10;kitchen\n", "$S0;123;456\n", "S01v.txt", "123\n", "S02v.txt",
     "456\n", ""},
    {"blank ends the name", "S01;main meter;800\n", "$S0;123;456\n", "mainv.txt", "123\n", "S02v.txt", "456\n",
     ""},
    {"second input takes the defaults", "S01;heating;2000\n", "$S0;123;456\n", "heatingv.txt", "61\n", "S02v.txt",
     "456\n", ""},
    {"rate with a unit", "S01;heating;800imp\n", "$S0;123;456\n", "heatingv.txt", "153\n", "S02v.txt", "456\n", ""},
    {"rate 500 and 2000", "S01;a;500\nS02;b;2000\n", "$S0;7;7\n", "av.txt", "14\n", "bv.txt", "3\n", ""},
    {"count -1 and above the signed range", "", "$S0;-1;99999999999\n", "S01v.txt", "4294967295\n", "S02v.txt",
     "2147483647\n", ""},
    {"count without digits", "", "$S0;x;y\n", "S01v.txt", "0\n", "S02v.txt", "0\n", ""},
    {"counts that wrap at 800 and 400", "S01;a;800\nS02;b;400\n", "$S0;858993460;4294968\n", "av.txt", "1\n",
     "bv.txt", "1\n", ""},
    {"name cut to 19", "S01;abcdefghijklmnopqrstuvwxyz;1000\n", "$S0;1;2\n", "abcdefghijklmnopqrsv.txt", "1\n",
     "S02v.txt", "2\n", ""},
    {"name with a slash", "S01;sub/x;1000\nS02;../up;1000\n", "$S0;1;2\n", "S01v.txt", "1\n", "S02v.txt", "2\n",
     ""},
    {"rate 0.8k", "S01;heating;0.8k\n", "$S0;123;456\n", "heatingv.txt", "old\n", "S02v.txt", "456\n",
     "heating: impulse rate 0, no value written\n"},
    {"rate 0 and abc", "S01;heating;0\nS02;water;abc\n", "$S0;123;456\n", "heatingv.txt", "old\n", "waterv.txt",
     "old\n", "heating: impulse rate 0, no value written\nwater: impulse rate 0, no value written\n"},
    {"no third field", "S02;water;1000\n", "$S0;123\n", "S01v.txt", "123\n", "waterv.txt", "old\n",
     "water: no count, no value written\n"},
};

struct PulseTable : Pulse, ::testing::WithParamInterface<PulseCase> {};

TEST_P(PulseTable, ValueFilesAndTable) {
    const PulseCase& c = GetParam();
    // Both files exist beforehand, so a value that was not written shows as "old" and differs from
    // a missing file.
    write_text(path(c.file1), "old\n");
    write_text(path(c.file2), "old\n");
    run(c.conf, c.line);
    EXPECT_EQ(read_file(path(c.file1)), c.value1);
    EXPECT_EQ(read_file(path(c.file2)), c.value2);
    // Nothing else, and nothing outside the output directory.
    std::vector<std::string> files = {c.file1, c.file2};
    // The lists are compared in order, and a capital sorts before small letters: "S02v.txt" comes
    // before "heatingv.txt", though the case names it second.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(list_files(out.path), files);
    EXPECT_FALSE(file_exists(out.path + "/../upv.txt"));
    // The table takes the inputs' IDs, not their configured names, and takes them even where no
    // value was written.
    EXPECT_STREQ(r->id[2], "S01");
    EXPECT_STREQ(r->id[3], "S02");
    EXPECT_STREQ(r->id[1], "10A1B2C3D4000008");
    EXPECT_EQ(r->idi, 4);
    EXPECT_EQ(r->rxz, 0);
    EXPECT_EQ(fs.take(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(Table, PulseTable, ::testing::ValuesIn(kCases), CaseName());

TEST_F(Pulse, DebugTrace) {
    r->dbg = 1;
    strcpy(r->sbm, "KX-PC");  // left over from the last poll
    run("S01;heating;800\nS02;water;1000\n", "$S0;123;456\n");
    std::string o = out.path + "/";
    EXPECT_EQ(fs.take(),
              "str_ele=heating,\n"
              "str_ele=800,\n"
              "rxa[0]=$S0,rxa[1]=123,rxa[2]=456,sbm=KX-PC\n"
              "fn1=" + o + "heatingv.txt,imp=99/153/800\n"
              "str_ele=water,\n"
              "str_ele=1000,\n"
              "fn2=" + o + "waterv.txt,imp=456/1000\n");
    // The last field has lost the line feed that ended the line.
    EXPECT_STREQ(r->rxa[2], "456");
}

TEST_F(Pulse, DebugTraceWithDefaults) {
    r->dbg = 1;
    run("", "$S0;5;6\n");
    std::string o = out.path + "/";
    EXPECT_EQ(fs.take(),
              "str_ele=,\n"
              "str_ele=,\n"
              "rxa[0]=$S0,rxa[1]=5,rxa[2]=6,sbm=\n"
              "fn1=" + o + "S01v.txt,imp=5/5/1000\n"
              "str_ele=,\n"
              "str_ele=,\n"
              "fn2=" + o + "S02v.txt,imp=6/1000\n");
}

// pulse_line appends without looking for an earlier S01, so idi goes from 2 to 4 to 6. The files
// are replaced, not extended: "10" stands alone.
TEST_F(Pulse, SecondLineAddsTwoMoreEntriesAndRewrites) {
    run("", "$S0;1;2\n");
    run("", "$S0;10;20\n");
    EXPECT_EQ(r->idi, 6);
    EXPECT_STREQ(r->id[4], "S01");
    EXPECT_STREQ(r->id[5], "S02");
    EXPECT_EQ(read_file(path("S01v.txt")), "10\n");
    EXPECT_EQ(read_file(path("S02v.txt")), "20\n");
}

// A directory where the first input's value file belongs: that file is left
// alone, the second input is written all the same.
TEST_F(Pulse, OddFileAtAValuePathLeavesOnlyThatFile) {
    ASSERT_EQ(mkdir(path("S01v.txt").c_str(), 0755), 0);
    run("", "$S0;1;2\n");
    EXPECT_EQ(fs.take(), path("S01v.txt") + ": not a regular file (directory), left alone\n");
    EXPECT_EQ(read_file(path("S02v.txt")), "2\n");
}

// The output directory itself gone: every file would fail, the program ends.
TEST_F(Pulse, UnopenableValueFileEndsBeforeTheSecondInput) {
    // Dropping the slash before adding "-gone/" names a sibling of the temporary directory, which
    // itself stays in place for its clean-up.
    r->outdir[strlen(r->outdir) - 1] = 0;
    strcat(r->outdir, "-gone/");
    // The call runs in a child process, so its exit does not end the test program. The last
    // argument is a pattern searched for in the child's stderr.
    EXPECT_EXIT(run("", "$S0;1;2\n"), ::testing::ExitedWithCode(255),
                std::string(r->outdir) + "S01v.txt: No such file or directory");
}

}  // namespace
