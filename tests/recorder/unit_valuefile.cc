// Every shape of value file per kind, accepted and rejected; and reading
// real files: their time, and special files in their place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "recorder/valuefile.h"
#include "testutil.h"

using namespace recorder;

namespace {

// The uneven blanks belong to the header and are compared exactly: the case pc_wrong_header leaves
// out the one before "consumption" and is garbage.
const std::string kPulseHdr = "counter [Wh]; consumption[Wh]; limit/LED\n";
// The degree sign is two bytes in UTF-8. The literal is split before the C because C is a
// hexadecimal digit and would otherwise be read as part of the \xB0 escape.
const std::string kEnvHdr = "T[\xC2\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n";

// One file content and the verdict on it. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Shape {
    const char* name;
    Kind kind;
    // A std::string, so that a NUL byte can be part of the content. Blanks count too: "%7.3f"
    // fills up to seven characters, so 25.000 with its six needs exactly one blank in front, and
    // none or two are garbage.
    std::string text;
    // Incomplete is for a text that more bytes could still make right, such as "21." or a value
    // line whose header has not come yet. Garbage is for one that no further bytes could mend:
    // "hello" is garbage even without its line end.
    Parse want;
    // Expected values when accepted: temp, rlf, rli, rlq, limit, wh, cons.
    double v[7];
};

// Marks a value that the kind does not give; the test then insists that the reading has none there
// either.
constexpr double N = NAN;

// A good first line of 5 bytes and 595 blanks make 600 bytes. The good start must not save the
// file.
std::string s600() { return "21.5\n" + std::string(595, ' '); }

class Shapes : public ::testing::TestWithParam<Shape> {};

TEST_P(Shapes, ParseAsTheDaemonWritesThem) {
    const Shape& c = GetParam();
    Reading r;
    // Set beforehand to show that parsing an accepted text leaves the time alone; it is compared
    // again below.
    r.time = 1234.5;
    // The size goes along with the pointer, so a NUL inside the text does not end it early.
    ParseResult p = parse_value(c.kind, c.text.data(), c.text.size(), r);
    // Fatal, because the values mean nothing after a wrong verdict. The casts make a failure print
    // plain numbers.
    ASSERT_EQ(static_cast<int>(p.what), static_cast<int>(c.want)) << p.why;
    if (c.want != Parse::Ok) {
        // Each refusal must come with a reason for the user of the result.
        EXPECT_FALSE(p.why.empty());
        // A rejected file gives no value at all.
        EXPECT_TRUE(std::isnan(r.temp) && std::isnan(r.wh) && std::isnan(r.limit));
        // The expected values of rejected shapes are left as {}, which is zeros and not NAN, so
        // they must not be compared.
        return;
    }
    EXPECT_EQ(r.time, 1234.5);
    // The same order as in Shape::v; changing one means changing the other, the names below and
    // every case.
    const double got[7] = {r.temp, r.rlf, r.rli, r.rlq, r.limit, r.wh, r.cons};
    const char* names[7] = {"temp", "rlf", "rli", "rlq", "limit", "wh", "cons"};
    for (int i = 0; i < 7; ++i) {
        // NAN is equal to nothing, itself included, so it needs its own test. This also catches a
        // value filled in that the kind does not have, such as a humidity for a DS18B20.
        if (std::isnan(c.v[i]))
            EXPECT_TRUE(std::isnan(got[i])) << names[i] << " = " << got[i];
        else
            EXPECT_EQ(got[i], c.v[i]) << names[i];
    }
}

// Reading shapes: temp, rlf, rli, rlq, limit, wh, cons.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Shapes,
    ::testing::Values(
        // DS18S20: "%.1f"
        Shape{"s20_plain", Kind::DS18S20, "21.5\n", Parse::Ok, {21.5, N, N, N, N, N, N}},
        Shape{"s20_below_zero", Kind::DS18S20, "-0.5\n", Parse::Ok, {-0.5, N, N, N, N, N, N}},
        Shape{"s20_lowest", Kind::DS18S20, "-55.0\n", Parse::Ok, {-55, N, N, N, N, N, N}},
        Shape{"s20_highest", Kind::DS18S20, "125.0\n", Parse::Ok, {125, N, N, N, N, N, N}},
        Shape{"s20_three_decimals", Kind::DS18S20, "21.500\n", Parse::Garbage, {}},
        Shape{"s20_too_hot", Kind::DS18S20, "125.5\n", Parse::Garbage, {}},
        Shape{"s20_too_cold", Kind::DS18S20, "-55.5\n", Parse::Garbage, {}},
        Shape{"s20_empty", Kind::DS18S20, "", Parse::Incomplete, {}},
        Shape{"s20_half_line", Kind::DS18S20, "21.", Parse::Incomplete, {}},
        Shape{"s20_no_line_end", Kind::DS18S20, "21.5", Parse::Incomplete, {}},
        Shape{"s20_garbage", Kind::DS18S20, "hello\n", Parse::Garbage, {}},
        Shape{"s20_garbage_no_line_end", Kind::DS18S20, "hello", Parse::Garbage, {}},
        Shape{"s20_nul", Kind::DS18S20, std::string("21\0.5\n", 6), Parse::Garbage, {}},
        Shape{"s20_nul_at_end", Kind::DS18S20, std::string("21.5\n\0", 6), Parse::Garbage, {}},
        Shape{"s20_600_bytes", Kind::DS18S20, s600(), Parse::Garbage, {}},
        Shape{"s20_second_line", Kind::DS18S20, "21.5\n22.0\n", Parse::Garbage, {}},
        Shape{"s20_crlf", Kind::DS18S20, "21.5\r\n", Parse::Garbage, {}},
        Shape{"s20_blank_in_front", Kind::DS18S20, " 21.5\n", Parse::Garbage, {}},
        Shape{"s20_plus", Kind::DS18S20, "+21.5\n", Parse::Garbage, {}},
        Shape{"s20_board_header", Kind::DS18S20, "21.5\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"s20_raw_field", Kind::DS18S20, "2B 00 4B 46 FF FF 0C 10 1C\n", Parse::Garbage, {}},
        // DS18B20: "%.3f"
        Shape{"b20_plain", Kind::DS18B20, "-10.125\n", Parse::Ok, {-10.125, N, N, N, N, N, N}},
        Shape{"b20_power_on", Kind::DS18B20, "85.000\n", Parse::Ok, {85, N, N, N, N, N, N}},
        Shape{"b20_one_decimal", Kind::DS18B20, "21.5\n", Parse::Garbage, {}},
        Shape{"b20_no_decimals", Kind::DS18B20, "21\n", Parse::Garbage, {}},
        Shape{"b20_exponent", Kind::DS18B20, "2.1e1\n", Parse::Garbage, {}},
        Shape{"b20_too_cold", Kind::DS18B20, "-55.063\n", Parse::Garbage, {}},
        Shape{"b20_too_hot", Kind::DS18B20, "125.063\n", Parse::Garbage, {}},
        Shape{"b20_leading_zeros", Kind::DS18B20, "0021.000\n", Parse::Garbage, {}},
        Shape{"b20_half_line", Kind::DS18B20, "-10.1", Parse::Incomplete, {}},
        Shape{"b20_nan", Kind::DS18B20, "nan\n", Parse::Garbage, {}},
        // Pulse-counter board: "%u;%u;%u" and its header
        Shape{"pc_plain", Kind::PulseBoard, "1000;100;1\n" + kPulseHdr, Parse::Ok, {N, N, N, N, 1, 1000, 100}},
        Shape{"pc_largest", Kind::PulseBoard, "4294967295;65535;0\n" + kPulseHdr, Parse::Ok,
              {N, N, N, N, 0, 4294967295.0, 65535}},
        Shape{"pc_counter_wraps_32_bits", Kind::PulseBoard, "4294967296;1;0\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_consumption_past_16_bits", Kind::PulseBoard, "1;65536;0\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_negative", Kind::PulseBoard, "-1;1;0\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_flag_2", Kind::PulseBoard, "1;1;2\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_two_fields", Kind::PulseBoard, "1;1\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_four_fields", Kind::PulseBoard, "1;1;0;0\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_empty_field", Kind::PulseBoard, "1;;0\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_wrong_header", Kind::PulseBoard, "1;1;0\ncounter [Wh];consumption[Wh]; limit/LED\n",
              Parse::Garbage, {}},
        Shape{"pc_other_boards_header", Kind::PulseBoard, "1;1;0\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"pc_header_without_line_end", Kind::PulseBoard, "1;1;0\n" + kPulseHdr.substr(0, kPulseHdr.size() - 1),
              Parse::Incomplete, {}},
        Shape{"pc_header_missing", Kind::PulseBoard, "1000;100;1\n", Parse::Incomplete, {}},
        Shape{"pc_header_cut", Kind::PulseBoard, "1000;100;1\ncounter [W", Parse::Incomplete, {}},
        Shape{"pc_half_line", Kind::PulseBoard, "1000;10", Parse::Incomplete, {}},
        Shape{"pc_line_after_header", Kind::PulseBoard, "1;1;0\n" + kPulseHdr + "x\n", Parse::Garbage, {}},
        Shape{"pc_sensor_shape", Kind::PulseBoard, "21.500\n", Parse::Garbage, {}},
        Shape{"pc_nul", Kind::PulseBoard, std::string("1;1;0\n\0", 7) + kPulseHdr, Parse::Garbage, {}},
        Shape{"pc_empty", Kind::PulseBoard, "", Parse::Incomplete, {}},
        // Multi-sensor board: "%7.3f;%i;%i;%i;%i" and its header
        Shape{"env_plain", Kind::EnvBoard, " 25.000;45;50;60;1\n" + kEnvHdr, Parse::Ok, {25, 45, 50, 60, 1, N, N}},
        Shape{"env_seven_wide", Kind::EnvBoard, "-10.125;0;255;7;0\n" + kEnvHdr, Parse::Ok, {-10.125, 0, 255, 7, 0, N, N}},
        Shape{"env_wider", Kind::EnvBoard, "100.000;1;2;3;0\n" + kEnvHdr, Parse::Ok, {100, 1, 2, 3, 0, N, N}},
        Shape{"env_padded_small", Kind::EnvBoard, "  0.500;1;2;3;0\n" + kEnvHdr, Parse::Ok, {0.5, 1, 2, 3, 0, N, N}},
        Shape{"env_no_temperature_source", Kind::EnvBoard, "    nan;1;2;3;0\n" + kEnvHdr, Parse::Ok,
              {N, 1, 2, 3, 0, N, N}},
        Shape{"env_not_padded", Kind::EnvBoard, "25.000;45;50;60;1\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"env_padded_too_much", Kind::EnvBoard, "  25.000;45;50;60;1\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"env_percent_256", Kind::EnvBoard, " 25.000;256;50;60;1\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"env_percent_negative", Kind::EnvBoard, " 25.000;45;-1;60;1\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"env_too_hot", Kind::EnvBoard, "126.000;45;50;60;1\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"env_flag_7", Kind::EnvBoard, " 25.000;45;50;60;7\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"env_four_fields", Kind::EnvBoard, " 25.000;45;50;60\n" + kEnvHdr, Parse::Garbage, {}},
        Shape{"env_latin1_degree", Kind::EnvBoard, " 25.000;45;50;60;1\nT[\xB0" "C];rLf[%];rLi[%];rLq[%];limit/LED\n",
              Parse::Garbage, {}},
        Shape{"env_other_boards_header", Kind::EnvBoard, " 25.000;45;50;60;1\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"env_header_missing", Kind::EnvBoard, " 25.000;45;50;60;1\n", Parse::Incomplete, {}},
        Shape{"env_half_line", Kind::EnvBoard, " 25.0", Parse::Incomplete, {}},
        Shape{"env_600_bytes", Kind::EnvBoard, " 25.000;45;50;60;1\n" + kEnvHdr + std::string(600, 'x'),
              Parse::Garbage, {}},
        // Pulse inputs: "%lu"
        Shape{"s0_plain", Kind::PulseInput, "153\n", Parse::Ok, {N, N, N, N, N, 153, N}},
        Shape{"s0_zero", Kind::PulseInput, "0\n", Parse::Ok, {N, N, N, N, N, 0, N}},
        Shape{"s0_largest", Kind::PulseInput, "4294967295\n", Parse::Ok, {N, N, N, N, N, 4294967295.0, N}},
        Shape{"s0_past_32_bits", Kind::PulseInput, "4294967296\n", Parse::Garbage, {}},
        Shape{"s0_negative", Kind::PulseInput, "-1\n", Parse::Garbage, {}},
        Shape{"s0_fraction", Kind::PulseInput, "153.0\n", Parse::Garbage, {}},
        Shape{"s0_blank", Kind::PulseInput, " 153\n", Parse::Garbage, {}},
        Shape{"s0_header", Kind::PulseInput, "153\n" + kPulseHdr, Parse::Garbage, {}},
        Shape{"s0_half_line", Kind::PulseInput, "15", Parse::Incomplete, {}},
        Shape{"s0_garbage", Kind::PulseInput, "\xFF\xFE\n", Parse::Garbage, {}},
        Shape{"s0_empty", Kind::PulseInput, "", Parse::Incomplete, {}}),
    [](const ::testing::TestParamInfo<Shape>& i) { return i.param.name; });

// Real files in a directory the test owns.
struct Files : ::testing::Test {
    // GoogleTest makes a new fixture object for each test, so each one starts with a directory of
    // its own.
    TempDir dir;
};

TEST_F(Files, TimeIsTheModificationTime) {
    std::string p = dir.file("kitchenv.txt");
    write_text(p, "-10.125\n");
    // The first entry is the access time, the second the modification time. They differ by more
    // than two minutes, so 1700000123.5 can come only from the second, with its 500000000 ns as
    // the half second.
    timespec t[2] = {{1700000000, 250000000}, {1700000123, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    FileRead fr = read_value_file(p, Kind::DS18B20);
    ASSERT_EQ(fr.what, FileRead::Taken) << fr.why;
    EXPECT_EQ(fr.r.temp, -10.125);
    EXPECT_DOUBLE_EQ(fr.r.time, 1700000123.5);
    FileStamp st;
    // Starts as false, so that the true expected below must have been set by the call.
    bool regular = false;
    ASSERT_TRUE(stamp_of(p, st, regular));
    EXPECT_TRUE(regular);
    // The stamp taken from the name and the one that came with the reading must agree, or an
    // unchanged file would look like a changed one.
    EXPECT_TRUE(st == fr.stamp);
}

TEST_F(Files, LargeFileIsRejectedAfter512Bytes) {
    std::string p = dir.file("big");
    // A valid first line and then a mebibyte of filler: neither the good start nor the absent line
    // end may lead to another verdict than garbage.
    write_text(p, "21.5\n" + std::string(1 << 20, 'x'));
    FileRead fr = read_value_file(p, Kind::DS18S20);
    EXPECT_EQ(fr.what, FileRead::Garbage);
}

TEST_F(Files, SpecialFilesAreNeitherOpenedNorFollowed) {
    // A good reading behind each: following the link or the directory
    // would mislead.
    std::string good = dir.file("good");
    write_text(good, "21.5\n");
    std::string fifo = dir.file("fifov.txt"), link = dir.file("linkv.txt"), sub = dir.file("dirv.txt");
    // Opening a FIFO for reading normally waits until a writer comes, and here none ever does.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const std::string& p : {fifo, link, sub}) {
        auto t0 = std::chrono::steady_clock::now();
        FileRead fr = read_value_file(p, Kind::DS18S20);
        EXPECT_EQ(fr.what, FileRead::Special) << p;
        // The link leads to a file with 21.5 in it, so a number here would mean that the link was
        // followed.
        EXPECT_TRUE(std::isnan(fr.r.temp)) << p;
        // Catches a read that waits on the FIFO for a while and then gives up; one that waits for
        // ever would hang the test instead.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << p;
    }
    // /dev/zero behind a name: never opened, so never read endlessly.
    std::string dev = dir.file("devv.txt");
    // Making a device node takes privileges that an ordinary user lacks; the step is then left out
    // and the test goes on. On Linux, major 1 and minor 5 is /dev/zero.
    if (mknod(dev.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0) {
        FileRead fr = read_value_file(dev, Kind::DS18S20);
        EXPECT_EQ(fr.what, FileRead::Special);
    }
    // Nothing was ever written under this name, and that must be told apart from something
    // unsuitable being there.
    EXPECT_EQ(read_value_file(dir.file("nonev.txt"), Kind::DS18S20).what, FileRead::Missing);
}

// A file held open from one reading to the next shows what the name holds
// now, whichever way the writer or someone else changed it.
TEST_F(Files, AHeldFileReadsWhatTheNameHoldsNow) {
    struct Case {
        const char* what;
        // Does its work between the two readings, while the file is still held.
        std::function<void(const std::string&)> change;
        FileRead::What want;
        // Compared only when the second reading is taken; NAN fills the place in the other cases.
        double temp;
        bool same_file;  // still the file first opened
    };
    // Writing under another name and renaming replaces the file in one step: the name is never
    // absent and never shows half a text, but it then leads to a different inode. A failed ASSERT
    // in here leaves only the lambda, not the test.
    auto write_beside = [&](const std::string& p, const std::string& text) {
        write_text(p + ".new", text);
        ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
    };
    const Case cases[] = {
        {"rewritten in place", [](const std::string& p) { write_text(p, "22.250\n"); }, FileRead::Taken, 22.25, true},
        {"truncated, not written yet",
         [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, FileRead::Incomplete, NAN, true},
        {"removed and written anew",
         [](const std::string& p) {
             // As long as the old file is held open its inode stays in use, so the new file cannot
             // be given the same number and pass for the old one.
             ASSERT_EQ(unlink(p.c_str()), 0);
             write_text(p, "23.500\n");
         },
         FileRead::Taken, 23.5, false},
        {"another moved over it", [&](const std::string& p) { write_beside(p, "24.750\n"); }, FileRead::Taken, 24.75, false},
        {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, FileRead::Missing, NAN, false},
        {"a symbolic link in its place",
         [&](const std::string& p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             // A perfectly good reading behind the link, so that following it would give Taken
             // with 25.5 and fail the case.
             write_text(dir.file("good"), "25.500\n");
             ASSERT_EQ(symlink(dir.file("good").c_str(), p.c_str()), 0);
         },
         FileRead::Special, NAN, false},
        {"a FIFO in its place",
         [](const std::string& p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
         },
         FileRead::Special, NAN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = dir.file("kitchenv.txt");
        // Clears away what the case before left under the name, be it a file or a link. The result
        // is not looked at, since on the first round and after "removed" there is nothing to
        // remove.
        unlink(p.c_str());
        write_text(p, "21.500\n");
        // A new holder for each case, so that no file held in an earlier one plays a part.
        HeldFile held;
        // AT_FDCWD has the name looked up as an ordinary path, not relative to some open
        // directory.
        FileRead first = held.read(AT_FDCWD, p.c_str(), Kind::DS18B20);
        ASSERT_EQ(first.what, FileRead::Taken) << first.why;
        EXPECT_EQ(first.r.temp, 21.5);
        // Shows that the holder has the file before the change; without this, a false from holds()
        // further down would prove nothing.
        EXPECT_TRUE(held.holds(first.stamp));
        c.change(p);
        // The same holder as before the change, which is the point of the test: it must not answer
        // from the file it opened first if the name now leads elsewhere.
        FileRead second = held.read(AT_FDCWD, p.c_str(), Kind::DS18B20);
        EXPECT_EQ(second.what, c.want) << second.why;
        if (c.want == FileRead::Taken) {
            EXPECT_EQ(second.r.temp, c.temp);
        }
        // Asks about the file's identity, not its content: after writing in place or truncating,
        // the first stamp still fits, though the text or the size is another. Once the name leads
        // to another file or to none, the old one must no longer be held.
        EXPECT_EQ(held.holds(first.stamp), c.same_file);
        // What the name holds now is what a fresh open reads.
        FileRead fresh = read_value_file(p, Kind::DS18B20);
        // A reading that holds nothing serves as the measure, so the shortcut of keeping a file
        // open may not change any verdict.
        EXPECT_EQ(fresh.what, second.what);
        if (second.what == FileRead::Taken) {
            // Equal stamps show that both readings came from the same state of the same file,
            // which equal temperatures alone would not.
            EXPECT_TRUE(fresh.stamp == second.stamp);
        }
    }
}

// Moved away under another name, the file held is still that file: the
// holder lets it go when told the name was left (as the watch tells).
TEST_F(Files, AHeldFileMovedAwayIsReadUntilLetGo) {
    const std::string p = dir.file("kitchenv.txt"), away = dir.file("old");
    write_text(p, "21.500\n");
    HeldFile held;
    ASSERT_EQ(held.read(AT_FDCWD, p.c_str(), Kind::DS18B20).what, FileRead::Taken);
    // Unlike removing the file or moving another over it, this leaves the held file with a name of
    // its own, just not this one.
    ASSERT_EQ(rename(p.c_str(), away.c_str()), 0);
    // Still Taken although nothing is left at the path: reading alone does not notice the move, so
    // whoever uses a holder has to call let_go() when the name was left.
    EXPECT_EQ(held.read(AT_FDCWD, p.c_str(), Kind::DS18B20).what, FileRead::Taken);
    held.let_go();
    EXPECT_FALSE(held.open());
    // With nothing held, the name is looked up afresh, and only now does its absence show.
    EXPECT_EQ(held.read(AT_FDCWD, p.c_str(), Kind::DS18B20).what, FileRead::Missing);
}

}  // namespace
