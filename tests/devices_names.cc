// What the daemon and the recorder agree on about file names: a name's
// clash with another, the IDs and names a file may carry.
#include <gtest/gtest.h>

#include <string>

#include "devices/kind.h"
#include "devices/names.h"

namespace {

// The result is seen from the first name. "kitchenv" against "kitchen" is kRawOfName, because its
// raw file kitchenv.txt is also kitchen's value file; with the two swapped it is kRawOfOther. Only
// the endings v, e and o can clash, as no other letter is added to a name to make a file.
TEST(NameClash, OneLetterMoreOrTheSameName) {
    const struct {
        const char* name;
        const char* other;
        devices::NameClash::Kind kind;
        char suffix;
    } cases[] = {
        {"kitchen", "kitchen", devices::NameClash::kSame, 0},
        {"kitchenv", "kitchen", devices::NameClash::kRawOfName, 'v'},
        {"metero", "meter", devices::NameClash::kRawOfName, 'o'},
        {"kitchene", "kitchen", devices::NameClash::kRawOfName, 'e'},
        {"kitchen", "kitchenv", devices::NameClash::kRawOfOther, 'v'},
        {"meter", "metero", devices::NameClash::kRawOfOther, 'o'},
        {"kitchen", "kitchenx", devices::NameClash::kNone, 0},    // no file ends in "x.txt"
        {"kitchen", "kitchenvv", devices::NameClash::kNone, 0},   // two letters more
        {"kitchen", "Kitchenv", devices::NameClash::kNone, 0},    // letter case counts
        {"kitchenv", "kitchene", devices::NameClash::kNone, 0},   // "kitchenvv.txt" is not "kitchenev.txt"
        {"v", "", devices::NameClash::kRawOfName, 'v'},
    };
    for (const auto& c : cases) {
        devices::NameClash n = devices::name_clash(c.name, c.other);
        EXPECT_EQ(n.kind, c.kind) << c.name << " " << c.other;
        // A 0 in the table means the suffix is left unchecked, as for kSame and kNone.
        if (c.suffix) {
            EXPECT_EQ(n.suffix, c.suffix) << c.name << " " << c.other;
        }
    }
    EXPECT_STREQ(devices::suffix_file('v'), "value file");
    EXPECT_STREQ(devices::suffix_file('e'), "EEPROM log");
    EXPECT_STREQ(devices::suffix_file('o'), "mailbox");
}

// Only the form counts: exactly sixteen hexadecimal digits in either case, so sixteen zeros pass.
// A blank as the sixteenth character does not.
TEST(DeviceId, SixteenHexDigitsOnly) {
    const struct {
        const char* id;
        bool rom;
    } cases[] = {
        {"28FF3A017FFF0C10", true},  {"28ff3a017fff0c10", true},  {"0000000000000000", true},
        {"28FF3A017FFF0C1", false},  {"28FF3A017FFF0C100", false}, {"28FF3A017FFF0C1G", false},
        {"err", false},              {"S01", false},              {"", false},
        {"kitchen", false},          {"28FF3A017FFF0C1 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(devices::is_rom_id(c.id), c.rom) << '"' << c.id << '"';
    EXPECT_TRUE(devices::is_pulse_input("S01"));
    EXPECT_TRUE(devices::is_pulse_input("S02"));
    EXPECT_FALSE(devices::is_pulse_input("S03"));
    EXPECT_FALSE(devices::is_pulse_input("S0"));
}

// A field that is empty or holds a slash is replaced by the key as a whole, while one that is too
// long is only cut.
TEST(InputName, FirstFieldCutOrTheKey) {
    const struct {
        const char* field;
        const char* key;
        const char* name;
    } cases[] = {
        {"heating", "S01", "heating"},
        {"", "S02", "S02"},
        {"a/b", "S01", "S01"},                                    // would lead out of the directory
        {"abcdefghijklmnopqrstuvwxyz", "S01", "abcdefghijklmnopqrs"},  // 19 characters kept
    };
    for (const auto& c : cases) {
        // One more than the name length, for the terminating zero.
        char out[devices::kInputNameLen + 1];
        devices::input_name(c.field, c.key, out);
        EXPECT_STREQ(out, c.name) << c.field;
    }
    // A missing rate becomes 1000, but a written 0 stays 0, so the caller has to deal with it
    // before converting a count.
    EXPECT_EQ(devices::input_rate(""), 1000u);
    EXPECT_EQ(devices::input_rate("800"), 800u);
    EXPECT_EQ(devices::input_rate("0"), 0u);
}

// The ID of a pulse input decides first: S02 stays PulseInput even with the model "KX-PC". Next
// comes the board model, which overrides the family in the ID's first two digits. Only an empty
// model leaves the choice to the family, 10 or 28; an unknown one such as "KX-EVN" gives None,
// even for an ID starting with 28.
TEST(ValueKind, FromIdAndBoardModel) {
    using devices::ValueKind;
    const struct {
        const char* id;
        const char* sbm;
        ValueKind kind;
    } cases[] = {
        {"10A1B2C3D4000008", "", ValueKind::DS18S20},      {"28FF3A017FFF0C10", "", ValueKind::DS18B20},
        {"1D00000000000001", "", ValueKind::None},         {"28FF3A017FFF0C10", "KX-PC", ValueKind::PulseBoard},
        {"1D00000000000001", "KX-CNT-2", ValueKind::PulseBoard}, {"28FF3A017FFF0C10", "KX-ENV-2b", ValueKind::EnvBoard},
        {"26000000000000AA", "KX-H", ValueKind::EnvBoard},  {"28FF3A017FFF0C10", "KX-EVN", ValueKind::None},
        {"S01", "", ValueKind::PulseInput},                {"S02", "KX-PC", ValueKind::PulseInput},
    };
    for (const auto& c : cases)
        EXPECT_EQ(devices::value_kind(c.id, c.sbm), c.kind) << c.id << " " << c.sbm;
}

}  // namespace
