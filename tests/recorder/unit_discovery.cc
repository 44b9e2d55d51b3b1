// Which devices the recorder learns from the daemon's configuration and its
// output directory, of which kind, under which file names; and the warnings
// about the daemon's file names that collide.
#include <gtest/gtest.h>

#include <algorithm>

#include "recorder/discovery.h"

namespace {

// Runs the lookup, listing and discovery functions on literal configuration text and compares what
// they return as exact values. The table of LearnCase rows goes through learn, which is given the
// whole text and one id and returns a single Known. The plain tests after it cover device_line_ids
// and id_of_value_file, then discover, which joins both sources into one list of devices and
// warnings. Configuration and directory listings are passed in as strings, so no test has to set
// up files, and no state is carried from one test to the next.
struct LearnCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    const char* conf;
    const char* id;
    const char* stem;  // value file stem
    // Compared for recorded devices alone; a row with recorded false still has to put some kind
    // here.
    Kind kind;
    // Empty where no model is expected. An unrecognised model is still reported: KX-ENX comes back
    // as written although the device is not recorded.
    const char* model;
    // 1000 where no rate is taken from the line, 800 for "S01;heating;800". A rate of 0 is not
    // replaced by the default: it comes back as 0 and the device is refused.
    unsigned imp;
    bool recorded;
};

class Learn : public ::testing::TestWithParam<LearnCase> {};

// Id, name, model and rate are checked for refused devices too, so learn has to fill them in even
// when it turns a device down.
TEST_P(Learn, AsTheDaemonLooksItUp) {
    const LearnCase& c = GetParam();
    Known k = learn(c.conf, c.id);
    EXPECT_EQ(k.dev.id, c.id);
    EXPECT_EQ(k.dev.name, c.stem);
    EXPECT_EQ(k.recorded, c.recorded) << k.why;
    // A reason is given exactly when the device is refused; a recorded device with a leftover
    // reason fails here.
    EXPECT_EQ(k.why.empty(), c.recorded) << k.why;
    if (c.recorded) {
        // The casts make a failed comparison print both kinds as plain numbers.
        EXPECT_EQ(static_cast<int>(k.dev.kind), static_cast<int>(c.kind));
    }
    EXPECT_EQ(k.dev.model, c.model);
    EXPECT_EQ(k.dev.imp, c.imp);
}

// Bus devices and pulse inputs follow different name rules. "living room" keeps its blank for a
// sensor, and 20 letters are cut to 16, a to p. For S01 the name is cut to 19, a to s, and ends at
// a blank: "main meter;800" gives main, and the rate stays 1000 because 800 is no longer reached.
// A name like "../etc" falls back to S01 while its rate 500 still counts. The first line holding
// the id decides, even a comment, which is why kitchen is lost in comment_first_hides_line.
INSTANTIATE_TEST_SUITE_P(
    Lines, Learn,
    ::testing::Values(
        LearnCase{"ds18s20", "10A1B2C3D4000008;cellar\n", "10A1B2C3D4000008", "cellar", Kind::DS18S20, "", 1000, true},
        LearnCase{"ds18b20", "28FF3A017FFF0C10;kitchen\n", "28FF3A017FFF0C10", "kitchen", Kind::DS18B20, "", 1000, true},
        LearnCase{"unnamed", "# nothing\n", "28FF3A017FFF0C10", "28FF3A017FFF0C10", Kind::DS18B20, "", 1000, true},
        LearnCase{"name_with_blank", "28FF3A017FFF0C10;living room\n", "28FF3A017FFF0C10", "living room",
                  Kind::DS18B20, "", 1000, true},
        LearnCase{"name_cut_to_16", "28FF3A017FFF0C10;abcdefghijklmnopqrst\n", "28FF3A017FFF0C10",
                  "abcdefghijklmnop", Kind::DS18B20, "", 1000, true},
        LearnCase{"pulse_board", "1D00000000000001;meter;KX-PC\n", "1D00000000000001", "meter", Kind::PulseBoard,
                  "KX-PC", 1000, true},
        LearnCase{"pulse_board_cnt2", "1D00000000000001;meter;KX-CNT-2\n", "1D00000000000001", "meter",
                  Kind::PulseBoard, "KX-CNT-2", 1000, true},
        LearnCase{"env_board", "28AA00000000000B;climate;KX-ENV\n", "28AA00000000000B", "climate", Kind::EnvBoard,
                  "KX-ENV", 1000, true},
        LearnCase{"env_board_h", "28AA00000000000B;climate;KX-H\n", "28AA00000000000B", "climate", Kind::EnvBoard,
                  "KX-H", 1000, true},
        LearnCase{"model_is_name", "28AA00000000000B;KX-ENV\n", "28AA00000000000B", "KX-ENV", Kind::EnvBoard,
                  "KX-ENV", 1000, true},
        LearnCase{"hash_withdraws_model", "28AA00000000000B;climate;KX-ENV # boiler\n", "28AA00000000000B",
                  "climate", Kind::DS18B20, "", 1000, true},
        LearnCase{"crlf", "28AA00000000000B;climate;KX-ENV\r\n", "28AA00000000000B", "climate", Kind::EnvBoard,
                  "KX-ENV", 1000, true},
        LearnCase{"comment_first_hides_line", "# 28FF3A017FFF0C10 is the kitchen\n28FF3A017FFF0C10;kitchen\n",
                  "28FF3A017FFF0C10", "28FF3A017FFF0C10", Kind::DS18B20, "", 1000, true},
        LearnCase{"model_unknown", "28AA00000000000B;climate;KX-ENX\n", "28AA00000000000B", "climate", Kind::DS18B20,
                  "KX-ENX", 1000, false},
        LearnCase{"family_unknown", "1D00000000000001;meter\n", "1D00000000000001", "meter", Kind::DS18B20, "",
                  1000, false},
        LearnCase{"s01_named", "S01;heating;800\n", "S01", "heating", Kind::PulseInput, "", 800, true},
        LearnCase{"s01_default", "# none\n", "S01", "S01", Kind::PulseInput, "", 1000, true},
        LearnCase{"s01_blank_ends_name", "S01;main meter;800\n", "S01", "main", Kind::PulseInput, "", 1000, true},
        LearnCase{"s01_name_cut_to_19", "S01;abcdefghijklmnopqrstuvwxyz;500\n", "S01", "abcdefghijklmnopqrs",
                  Kind::PulseInput, "", 500, true},
        LearnCase{"s01_unsafe_name", "S01;../etc;500\n", "S01", "S01", Kind::PulseInput, "", 500, true},
        LearnCase{"s02_rate_zero", "S01;heating;800\nS02;water;0\n", "S02", "water", Kind::PulseInput, "", 0, false},
        LearnCase{"s02_missing_rate", "S01;heating;800\nS02;water\n", "S02", "water", Kind::PulseInput, "", 1000,
                  true}),
    [](const ::testing::TestParamInfo<LearnCase>& i) { return i.param.name; });

TEST(Discovery, LookupsPrintNothing) {
    ::testing::internal::CaptureStdout();
    // The lookup has to stand between the start of the capture and its end, or its output would
    // not be seen.
    Known k = learn("28FF3A017FFF0C10;kitchen\n", "28FF3A017FFF0C10");
    // Fetching the text also ends the capture, so messages from the checks below reach the real
    // output again.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.dev.name, "kitchen");
    EXPECT_EQ(out, "");
}

// Blanks or a "#" before an id do not hide it, so the commented-out climate board is listed,
// whereas "x " in front does. The id must be 16 hex digits directly followed by ";": the lines
// with 15 digits, 17 digits, an X or a blank before the semicolon drop out, and so does S01.
TEST(Discovery, DeviceLines) {
    const char* conf =
        "# sample bus\n"
        "10A1B2C3D4000008;cellar\n"
        "  28FF3A017FFF0C10;kitchen\n"
        "#28AA00000000000B;climate;KX-ENV\n"
        "28FF3A017FFF0C10;again\n"
        "28FF3A017FFF0C1;short\n"
        "28FF3A017FFF0C100;long\n"
        "28FF3A017FFF0C1X;nohex\n"
        "1D00000000000001 ;blank\n"
        "S01;heating;800\n"
        "x 28AA00000000000C;inside\n";
    // Order is that of first appearance, and the second line for 28FF3A017FFF0C10 adds no second
    // entry.
    EXPECT_EQ(device_line_ids(conf),
              (std::vector<std::string>{"10A1B2C3D4000008", "28FF3A017FFF0C10", "28AA00000000000B"}));
}

// An id is given back when the name is 16 hex digits, S01 or S02, followed by "v.txt". Anything
// else gives an empty string, including kitchenv.txt, whose stem is a configured name and tells no
// id.
TEST(Discovery, ValueFileNames) {
    EXPECT_EQ(id_of_value_file("28FF3A017FFF0C10v.txt"), "28FF3A017FFF0C10");
    EXPECT_EQ(id_of_value_file("S01v.txt"), "S01");
    EXPECT_EQ(id_of_value_file("S02v.txt"), "S02");
    EXPECT_EQ(id_of_value_file("28FF3A017FFF0C10.txt"), "");
    EXPECT_EQ(id_of_value_file("28FF3A017FFF0C10e.txt"), "");
    EXPECT_EQ(id_of_value_file("kitchenv.txt"), "");
    EXPECT_EQ(id_of_value_file("S03v.txt"), "");
    EXPECT_EQ(id_of_value_file("28FF3A017FFF0C1Gv.txt"), "");
}

// Keeps the order of d.devices, so a comparison with a list checks the order of discovery as well.
std::vector<std::string> ids(const Discovery& d) {
    std::vector<std::string> v;
    for (const Known& k : d.devices) v.push_back(k.dev.id);
    return v;
}

// The pointer leads into d.devices, so d must outlive it and stay unchanged. Null means that no
// device has this id.
const Known* find(const Discovery& d, const std::string& id) {
    for (const Known& k : d.devices)
        if (k.dev.id == id) return &k;
    return nullptr;
}

TEST(Discovery, FromConfigurationAndOutputDirectory) {
    const char* conf =
        "28FF3A017FFF0C10;kitchen\n"
        "1D00000000000001;meter;KX-PC\n"
        "S01;heating;800\n";
    // An unnamed sensor's file, a leftover of the kitchen from before it was
    // named, S02 by its default name, the daemon's other files.
    std::vector<std::string> files = {".", "..", "2800000000000001v.txt", "28FF3A017FFF0C10v.txt", "S02v.txt",
                                      "kitchenv.txt", "kitchen.txt", "err.txt", "2800000000000001.txt"};
    Discovery d = discover(conf, files);
    // Configured devices come first in the order of their lines, then the two known from their
    // files alone. The kitchen's id file adds no second entry, and 2800000000000001.txt does not
    // count as it lacks the "v".
    EXPECT_EQ(ids(d), (std::vector<std::string>{"28FF3A017FFF0C10", "1D00000000000001", "S01", "2800000000000001",
                                                "S02"}));
    ASSERT_TRUE(find(d, "2800000000000001"));
    EXPECT_EQ(find(d, "2800000000000001")->dev.name, "2800000000000001");
    EXPECT_EQ(find(d, "S02")->dev.name, "S02");
    // The message is evaluated only when the check fails, that is when there is a first warning to
    // print.
    EXPECT_TRUE(d.warnings.empty()) << d.warnings[0];
}

// A device's value file is its name plus "v.txt" and its raw file is its name plus ".txt". So
// kitchen's value file and kitchenv's raw file are both kitchenv.txt, and err's raw file is
// err.txt.
TEST(Discovery, CollidingNamesWarned) {
    const char* conf =
        "28FF3A017FFF0C10;kitchen\n"
        "28FF3A017FFF0C11;kitchenv\n"
        "28FF3A017FFF0C12;err\n";
    Discovery d = discover(conf, {});
    // The whole list is compared, so wording and order both matter: the warning for err comes
    // first although its line is last.
    EXPECT_EQ(d.warnings,
              (std::vector<std::string>{
                  "err.txt is the daemon's error log and the raw file of err (28FF3A017FFF0C12)",
                  "kitchenv.txt is the value file of kitchen (28FF3A017FFF0C10) and the raw file of kitchenv "
                  "(28FF3A017FFF0C11)"}));
    // Collisions with other kinds of file do not mix readings: all three are
    // recorded.
    for (const Known& k : d.devices) EXPECT_TRUE(k.recorded) << k.dev.name;
}

// Two devices named kitchen would both write kitchenv.txt, and a reading in it could belong to
// either. Both are refused, not just the later one, while hall is untouched.
TEST(Discovery, SharedValueFileIsNotRecorded) {
    const char* conf =
        "28FF3A017FFF0C10;kitchen\n"
        "28FF3A017FFF0C11;kitchen\n"
        "28FF3A017FFF0C12;hall\n";
    Discovery d = discover(conf, {});
    EXPECT_FALSE(find(d, "28FF3A017FFF0C10")->recorded);
    EXPECT_FALSE(find(d, "28FF3A017FFF0C11")->recorded);
    EXPECT_EQ(find(d, "28FF3A017FFF0C11")->why, "its value file kitchenv.txt is another device's too");
    EXPECT_TRUE(find(d, "28FF3A017FFF0C12")->recorded);
    // rfind with position 0 tests whether the warning starts with the text. The pair must give one
    // such warning, not one per device; warnings that start otherwise are not counted.
    EXPECT_EQ(std::count_if(d.warnings.begin(), d.warnings.end(),
                            [](const std::string& w) { return w.rfind("kitchenv.txt is the value file of", 0) == 0; }),
              1);
}

}  // namespace
