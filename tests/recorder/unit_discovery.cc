// Which devices the recorder learns from the daemon's configuration and its
// output directory, of which kind, under which file names; and the warnings
// about the daemon's file names that collide.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "recorder/discovery.h"

using namespace recorder;

namespace {

// One row of the Learn table: conf and id go into learn(), and the remaining fields are compared
// with the Known it returns.
struct LearnCase {
    // Becomes part of the test's name through the lambda under the table, so it must be unique
    // there and hold nothing but letters, digits and underscores.
    const char* name;
    const char* conf;
    const char* id;
    const char* stem;  // value file stem
    // Compared only where recorded is true; in the rows that expect a refusal it is just a filler.
    Kind kind;
    // Compared for refused devices too: model_unknown expects the unrecognised KX-ENX back as it
    // was written.
    const char* model;
    // For S01 and S02 this is the number after the name, as 800 in "S01;heating;800". Where the
    // line gives none, and for the sensors and boards, 1000 is expected.
    unsigned imp;
    bool recorded;
};

class Learn : public ::testing::TestWithParam<LearnCase> {};

TEST_P(Learn, AsTheDaemonLooksItUp) {
    const LearnCase& c = GetParam();
    Known k = learn(c.conf, c.id);
    EXPECT_EQ(k.dev.id, c.id);
    EXPECT_EQ(k.dev.name, c.stem);
    EXPECT_EQ(k.recorded, c.recorded) << k.why;
    // A reason must be given exactly when the device is not recorded, so a refusal without a
    // reason fails here, and so does a reason on a recorded device.
    EXPECT_EQ(k.why.empty(), c.recorded) << k.why;
    if (c.recorded) {
        // The casts make a mismatch print as two plain numbers.
        EXPECT_EQ(static_cast<int>(k.dev.kind), static_cast<int>(c.kind));
    }
    EXPECT_EQ(k.dev.model, c.model);
    EXPECT_EQ(k.dev.imp, c.imp);
}

// Sensor lines and S01/S02 lines follow different rules. A sensor's name keeps its blank ("living
// room") and is cut to 16 characters, so a to t comes back as a to p. An input's name is cut to 19
// and ends at a blank: "S01;main meter;800" gives main, and the 800 is not reached, leaving 1000.
// A # after the model leaves the model empty, so a 28 device counts as a plain DS18B20, while a
// misspelt model stops the recording. The first line containing the ID decides, even a comment.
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
    Known k = learn("28FF3A017FFF0C10;kitchen\n", "28FF3A017FFF0C10");
    // Fetching the text also ends the capture. It comes before the checks so that their own
    // failure messages reach the real output.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.dev.name, "kitchen");
    EXPECT_EQ(out, "");
}

// Covers which lines count as device lines, judged by how they begin.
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
    // IDs come back in order of first appearance, and the repeated one is listed once. Leading
    // blanks are accepted, and so is a # directly before the ID, which is why the commented-out
    // 28AA00000000000B is in the result. Left out are IDs of 15 or 17 digits, one with an X, one
    // with a blank before the semicolon, S01, and an ID further inside a line.
    EXPECT_EQ(device_line_ids(conf),
              (std::vector<std::string>{"10A1B2C3D4000008", "28FF3A017FFF0C10", "28AA00000000000B"}));
}

// A value file is the ID followed by "v.txt". Any other name here gives an empty string, including
// one built on a configured name such as kitchen, on S03, or on 16 characters that are not all hex
// digits.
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

// Keeps the order of d.devices, so a comparison with the result checks the order as well as the
// set.
std::vector<std::string> ids(const Discovery& d) {
    std::vector<std::string> v;
    for (const Known& k : d.devices) v.push_back(k.dev.id);
    return v;
}

// The pointer leads into d.devices and is valid only while d is neither changed nor destroyed;
// nullptr means that no device has this ID.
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
    // Configured devices come first, then those known only from their value files. The kitchen's
    // leftover file adds no second entry because its ID is already there, and 2800000000000001.txt
    // adds nothing because it lacks the v.
    EXPECT_EQ(ids(d), (std::vector<std::string>{"28FF3A017FFF0C10", "1D00000000000001", "S01", "2800000000000001",
                                                "S02"}));
    ASSERT_TRUE(find(d, "2800000000000001"));
    EXPECT_EQ(find(d, "2800000000000001")->dev.name, "2800000000000001");
    EXPECT_EQ(find(d, "S02")->dev.name, "S02");
    // The message is evaluated only when the check fails, so warnings[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(d.warnings.empty()) << d.warnings[0];
}

// A device the daemon names through a line that does not begin with its ID
// ("patio" below): its leftover file from before it was named is not taken
// for an unnamed device, whose readings would stop at the leftover.
TEST(Discovery, LeftoverOfADeviceNamedInsideALineIsNotLearned) {
    const char* conf = "# garden\nsensors 28FF3A017FFF0C20;patio\n";
    Discovery d = discover(conf, {"28FF3A017FFF0C20v.txt", "patiov.txt"});
    EXPECT_EQ(find(d, "28FF3A017FFF0C20"), nullptr);
    // patiov.txt yields no device either, since patio is not an ID.
    EXPECT_TRUE(d.devices.empty());
    // The same file of a device no line names is an unnamed device.
    d = discover("# garden\n", {"28FF3A017FFF0C20v.txt"});
    // d has been assigned anew, so the device is looked up again; the assertion stops the test
    // before the next line would dereference a null pointer.
    ASSERT_NE(find(d, "28FF3A017FFF0C20"), nullptr);
    EXPECT_EQ(find(d, "28FF3A017FFF0C20")->dev.name, "28FF3A017FFF0C20");
}

// Names whose files collide go as the daemon's own rule sends them: under
// the devices' IDs, with the daemon's verdict; nothing is left unrecorded
// for it.
struct CollisionCase {
    // Printed as the case's label and, with other characters replaced by underscores, used as the
    // test's name, so two labels must still differ after that replacement.
    const char* what;
    std::string conf;
    std::vector<std::string> files;                          // in the output directory
    std::vector<std::pair<std::string, std::string>> stems;  // ID -> value file stem
    // The complete messages in the expected order; empty where no name is refused.
    std::vector<std::string> refused;
    // An ID listed here must appear in stems too, because the test walks through stems and looks
    // each ID up in this list.
    std::vector<std::string> not_recorded;                   // IDs
};

// GoogleTest finds this overload by argument type and uses it to show the parameter; otherwise it
// would dump the bytes of the struct.
void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.what; }

class Collisions : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(Collisions, GoAsTheDaemonSendsThem) {
    const CollisionCase& c = GetParam();
    Discovery d = discover(c.conf, c.files);
    for (const auto& s : c.stems) {
        const Known* k = find(d, s.first);
        ASSERT_NE(k, nullptr) << s.first;
        EXPECT_EQ(k->dev.name, s.second) << s.first;
        // Recording is the expected outcome unless the case lists the ID as an exception.
        const bool recorded = std::find(c.not_recorded.begin(), c.not_recorded.end(), s.first) == c.not_recorded.end();
        EXPECT_EQ(k->recorded, recorded) << s.first << ": " << k->why;
    }
    // The whole list is compared, so an extra, missing or reordered message fails as well.
    EXPECT_EQ(d.refused, c.refused);
}

// Three IDs of family 28, which need no model to be recorded. They are plain pointers, so the
// concatenations below start from a std::string.
const char* const A = "28FF3A017FFF0C10";
const char* const B = "28FF3A017FFF0C11";
const char* const C = "28FF3A017FFF0C12";

// A device named kitchen writes kitchen.txt and kitchenv.txt, and one named kitchenv has
// kitchenv.txt as its raw file; both names are refused and each device falls back to its ID, while
// hall is unaffected. Against a pulse input only the sensor gives way: heatingv moves to its ID
// and S01 stays heating. The name kitchenx shows that sharing a beginning is no collision.
INSTANTIATE_TEST_SUITE_P(
    Names, Collisions,
    ::testing::Values(
        CollisionCase{"raw file into another's value file",
                      std::string(A) + ";kitchen\n" + B + ";kitchenv\n" + C + ";hall\n",
                      {},
                      {{A, A}, {B, B}, {C, "hall"}},
                      {std::string("kitchen (") + A + ") not taken: kitchenv.txt is also the raw file of kitchenv; "
                       "files under " + A,
                       std::string("kitchenv (") + B + ") not taken: kitchenv.txt is also the value file of kitchen; "
                       "files under " + B},
                      {}},
        CollisionCase{"the error log", std::string(C) + ";err\n", {}, {{C, C}},
                      {std::string("err (") + C + ") not taken: err.txt is the error log; files under " + C}, {}},
        CollisionCase{"the same name twice", std::string(A) + ";kitchen\n" + B + ";kitchen\n" + C + ";hall\n",
                      {},
                      {{A, A}, {B, B}, {C, "hall"}},
                      {std::string("kitchen (") + A + ") not taken: the device " + B +
                           " writes the same files; files under " + A,
                       std::string("kitchen (") + B + ") not taken: the device " + A +
                           " writes the same files; files under " + B},
                      {}},
        // B has no name and writes under its ID, which A would take.
        CollisionCase{"a name that is another device's ID", std::string(A) + ";" + B + "\n",
                      {std::string(B) + "v.txt"},
                      {{A, A}, {B, B}},
                      {std::string(B) + " (" + A + ") not taken: the device " + B +
                       " writes the same files; files under " + A},
                      {}},
        CollisionCase{"a pulse input's value file",
                      std::string(A) + ";heatingv\nS01;heating;800\n",
                      {},
                      {{A, A}, {"S01", "heating"}},
                      {std::string("heatingv (") + A + ") not taken: heatingv.txt is also the value file of the pulse "
                       "input heating; files under " + A},
                      {}},
        // The daemon does not refuse the inputs' own names: their readings
        // cannot be told apart, and neither is recorded.
        CollisionCase{"two pulse inputs of one name", "S01;meter;1000\nS02;meter;1000\n", {},
                      {{"S01", "meter"}, {"S02", "meter"}}, {}, {"S01", "S02"}},
        CollisionCase{"distinct names", std::string(A) + ";kitchen\n" + B + ";kitchenx\n", {},
                      {{A, "kitchen"}, {B, "kitchenx"}}, {}, {}}),
    [](const auto& info) {
        // Works on a copy, turning "the error log" into "the_error_log", because GoogleTest
        // accepts only letters, digits and underscores in a test's name.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
