// The simulator's bus model without a terminal: what a scenario makes of
// the bus, what the adapter answers to each command, and what each fault
// does to the answers. The pty loop around it is tested end to end in
// e2e_simulator.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bus.h"
#include "testutil.h"

namespace {

using sim::Answer;
using sim::Bus;
using sim::kDriftWatts;

// Puts "|" between the lines so that a whole answer compares as one string. No lines and one empty
// line both give "", which is why the garbage test checks the number of lines separately.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += (s.empty() ? "" : "|") + l;
    return s;
}

// Builds a bus as a scenario file plus command-line faults would. The second argument of load
// names the source in error messages; "--fault: " does the same for the added faults, which come
// after those of the scenario.
Bus loaded(const std::string& scenario, const std::vector<std::string>& faults = {}) {
    Bus b;
    b.load(scenario, "bus.txt");
    for (const auto& f : faults) b.add_fault(f, "--fault: ");
    return b;
}

// The sensors' data lines as the daemon expects them: nine bytes, the
// additive check byte, "OK".
const std::string kB20 = "$0;r;50 05 4B 46 7F FF 0C 10 1C 9C OK";  // 85 degC
// 2B 00 is low byte first: 0x002B = 43 halves = 21.5. The last byte is the sum of the nine before
// it modulo 256: 812 - 768 = 44 = 0x2C. The sensor above counts in sixteenths: 0x0550 = 1360, and
// 1360 / 16 = 85.
const std::string kS20 = "$1;r;2B 00 4B 46 FF FF 0C 10 56 2C OK";  // 21.5 degC
// Three lines but four table entries: $0 and $1 are the sensors, $2 and $3 the two pulse inputs,
// also addressed as S01 and S02 by faults.
const std::string kBus = "ds18b20 28FF3A01710401DF 85\nds18s20 10E4A2C102080031 21.5\ns0 5 6\n";

// The messages are compared in full, since they are what a user has to find the mistake with.
// Number cases sit just past the limit: 4294967296 is 2^32, 65536 is 2^16, 256 is one above a
// byte. Fault messages quote the text after the word "fault", including its leading space.
TEST(SimScenario, BadLinesNameTheirPlace) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"ds18b20 28FF warm", "bus.txt:1: expected: ds18b20 ID TEMP"},
        {"ds18s20 10E4", "bus.txt:1: expected: ds18s20 ID TEMP"},
        {"ds18b20 28FF nan", "bus.txt:1: expected: ds18b20 ID TEMP"},
        {"counter 1DC3 1", "bus.txt:1: expected: counter ID COUNTER CONSUMPTION"},
        {"counter 1DC3 4294967296 0", "bus.txt:1: expected: counter ID COUNTER CONSUMPTION"},
        {"counter 1DC3 1 65536", "bus.txt:1: expected: counter ID COUNTER CONSUMPTION"},
        {"counter 1DC3 -1 0", "bus.txt:1: expected: counter ID COUNTER CONSUMPTION"},
        {"multi 28A1 20 1 2 256", "bus.txt:1: expected: multi ID TEMP RLF RLI RLQ (percentages 0..255)"},
        {"s0 1", "bus.txt:1: expected: s0 COUNT1 COUNT2"},
        {"generate ds2438 3", "bus.txt:1: expected: generate ds18b20|ds18s20 N"},
        {"generate ds18b20 100001", "bus.txt:1: expected: generate ds18b20|ds18s20 N"},
        {"thermometer 28FF 20", "bus.txt:1: unknown item 'thermometer'"},
        {"ds18b20 28FF 20\ndrift on", "bus.txt:2: expected: drift (alone on its line)"},
        {"# fine\n\nfault poll sometimes", "bus.txt:3: unknown fault kind 'sometimes'"},
        {"fault poll late", "bus.txt:1: late needs milliseconds: ' poll late'"},
        {"fault poll late 3600001", "bus.txt:1: late needs milliseconds: ' poll late 3600001'"},
        {"fault poll", "bus.txt:1: fault needs TARGET KIND [COUNT]: ' poll'"},
        {"fault poll qq x", "bus.txt:1: bad fault count in ' poll qq x'"},
        {"fault poll qq 1 2", "bus.txt:1: too many words in fault ' poll qq 1 2'"},
    };
    for (const auto& c : cases) {
        // A new bus for each case, so nothing a rejected scenario has already loaded can affect
        // the next one.
        Bus b;
        try {
            b.load(c.text, "bus.txt");
            // Reached only if load did not throw. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const sim::BadScenario& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
    // The same parser serves faults given outside a scenario: a negative count must be refused
    // there as well.
    Bus b;
    EXPECT_THROW(b.add_fault("S01 badcrc -1", "--fault: "), sim::BadScenario);
}

// One text with the awkward forms together: indentation, a tab between words, a comment after an
// item, a carriage return before the line feed, and a last line without a line feed.
TEST(SimScenario, CommentsBlanksAndLineEnds) {
    Bus b = loaded("# a comment\n\n  ds18b20\t28FF3A01710401DF  85 # kitchen\r\n"
                   "s0 1 2   # inputs\nfault poll qq 1 # first poll");
    // Two devices, not three: the s0 line is one device although it answers two polls.
    ASSERT_EQ(b.devices().size(), 2u);
    EXPECT_EQ(b.devices()[0].id, "28FF3A01710401DF");
    EXPECT_EQ(b.devices()[0].temp, 85);
    ASSERT_EQ(b.faults().size(), 1u);
    EXPECT_EQ(b.faults()[0].target, "poll");
    // left is the number of answers the fault may still spoil. No command has been sent, so it is
    // still the 1 from the scenario.
    EXPECT_EQ(b.faults()[0].left, 1);
}

// A poll's number is an index into this table, so the order decides which device answers $N. Here
// one sensor, two generated ones, two pulse inputs and one counter make six entries from five
// devices.
TEST(SimScenario, TableEntriesInListingOrder) {
    // The pulse inputs take two entries where their line stands; generated
    // sensors stand where their line stood.
    Bus b = loaded("ds18s20 10E4A2C102080031 11.5\ngenerate ds18b20 2\ns0 3 4\ncounter 1DC3D40A0000005F 7 8\n");
    const auto& t = b.table();
    ASSERT_EQ(t.size(), 6u);
    // input is 0 or 1 for the two pulse inputs and -1 for entries that are not a pulse input.
    const int inputs[] = {-1, -1, -1, 0, 1, -1};
    const sim::Kind kinds[] = {sim::Kind::DS18S20, sim::Kind::DS18B20, sim::Kind::DS18B20,
                               sim::Kind::Pulse,   sim::Kind::Pulse,   sim::Kind::Counter};
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].input, inputs[i]) << i;
        EXPECT_EQ(b.devices()[t[i].dev].kind, kinds[i]) << i;
    }
    // Both inputs point to the same device; only their input number tells them apart.
    EXPECT_EQ(t[3].dev, t[4].dev);
    // The listing has five lines for six entries, because the two inputs share one $S0 line.
    // Generated IDs are read back from the bus rather than written out here.
    EXPECT_EQ(joined(b.command("$?").lines), "$?;o;10E4A2C102080031|$?;o;" + b.devices()[1].id + "|$?;o;" +
                                                 b.devices()[2].id + "|$S0;3;4|$?;o;1DC3D40A0000005F");
}

TEST(SimScenario, GeneratedIdsAreValidRomCodesAndNeverRepeat) {
    // A listed ID that a generated one would take is skipped over.
    Bus first = loaded("generate ds18b20 1\n");
    // Takes the first ID the generator makes and then lists it after the generate lines. The
    // generator therefore has to respect IDs that appear later in the scenario too, not just those
    // already read.
    const std::string taken = first.devices()[0].id;
    Bus b = loaded("generate ds18b20 300\ngenerate ds18s20 20\nds18b20 " + taken + " 20\n");
    ASSERT_EQ(b.devices().size(), 321u);
    std::set<std::string> ids;
    for (size_t i = 0; i < b.devices().size(); ++i) {
        const std::string& id = b.devices()[i].id;
        ASSERT_EQ(id.size(), 16u) << id;
        EXPECT_TRUE(ids.insert(id).second) << "twice: " << id;
        uint8_t rom[8];
        // Two hex digits per byte, in the order written: the family code comes first and the check
        // byte last, calculated over the seven before it.
        for (int k = 0; k < 8; ++k) rom[k] = static_cast<uint8_t>(std::stoul(id.substr(2 * k, 2), nullptr, 16));
        EXPECT_EQ(rom[7], sim::crc8(rom, 7)) << id;
        // The first 300 devices come from the ds18b20 line and the next 20 from the ds18s20 line;
        // the listed sensor at index 320 is left out.
        if (i < 320) {
            EXPECT_EQ(rom[0], i < 300 ? 0x28 : 0x10) << id;
        }
    }
    EXPECT_EQ(b.devices()[320].id, taken);
}

TEST(SimReplies, EveryCommandKind) {
    // The values are chosen to show the byte layout. Counter 1843250 is 0x1C2032, sent as 32 20 1C
    // 00, and consumption 412 is 0x019C, sent as 9C 01. The two multi boards have the same -22.5
    // degC but different families: -360 sixteenths is FE98 for family 28, -45 halves is FFD3 for
    // family 10.
    Bus b = loaded("ds18b20 28FF3A01710401DF 85\nds18s20 10E4A2C102080031 21.5\ns0 5 6\n"
                   "counter 1DC3D40A0000005F 1843250 412\nmulti 28A19C2E0B000047 -22.5 48 61 37\n"
                   "multi 10E4A2C102080099 -22.5 0 100 255\n");
    const struct {
        const char* cmd;
        std::string lines;
        std::string notes;
    } cases[] = {
        {"$??", "$?;v;adapter-sim 1", ""},
        {"$L+", "$L+;set", ""},
        {"$L-", "$L-;set", ""},
        {"$0", kB20, ""},
        {"$1", kS20, ""},
        {"$2", "$2;r;05 00 00 00 01 00 00 00 D9 DF OK", ""},  // input 1: count, input number
        {"$3", "$3;r;06 00 00 00 02 00 00 00 94 9C OK", ""},
        {"$4", "$4;r;32 20 1C 00 9C 01 00 00 EB F6 OK", ""},
        {"$5", "$5;r;98 FE 30 00 3D 00 25 00 D1 F9 OK", ""},  // sixteenths: family 28
        {"$6", "$6;r;D3 FF 00 00 64 00 FF 00 53 88 OK", ""},  // halves: family 10
        {"$00", kB20, ""},  // the index as a number
        {"$7", "$7;r;no device", ""},
        {"$0;11", kB20, ""},  // a sensor takes the suffix, its output does not exist
        {"$0;1;0A;FF", "$0;e;50 05 4B 46 7F FF 0C 10 1C 9C OK", "eeprom 0 1;0A;FF"},
        {"$res", "$res;done", "reset, all outputs off"},
        {"$0;5", "$;err;unknown", ""},
        {"$0;1;0A", "$;err;unknown", ""},
        {"$0;111", "$;err;unknown", ""},
        {"$", "$;err;unknown", ""},
        {"$x", "$;err;unknown", ""},
        {"hello", "$;err;unknown", ""},
        {"$99999999", "$;err;unknown", ""},
    };
    // All commands go to the same bus in table order, so a row may rely on the ones before it.
    // With no fault loaded, an answer must come without delay and without a hangup.
    for (const auto& c : cases) {
        Answer a = b.command(c.cmd);
        EXPECT_EQ(joined(a.lines), c.lines) << c.cmd;
        EXPECT_EQ(joined(a.notes), c.notes) << c.cmd;
        EXPECT_EQ(a.delay_ms, 0) << c.cmd;
        EXPECT_FALSE(a.hangup) << c.cmd;
    }
}

// The steps build on each other: a switched output stays as it is until its own board is switched
// again or $res turns both off. 11 and 33 switch on, 22 and 00 switch off.
TEST(SimReplies, BoardOutputsFollowTheSwitchSuffixes) {
    Bus b = loaded("counter 1DC3D40A0000005F 1000 100\nmulti 28A19C2E0B000047 22.5 48 61 37\n");
    // Byte 7 of each board's data after each command ("80": output on).
    const struct {
        const char* cmd;
        const char* notes;
        const char* counter_byte7;
        const char* multi_byte7;
    } steps[] = {
        {"$0", "", "00", "00"},           {"$0;11", "output 0 on", "80", "00"},
        {"$1;33", "output 1 on", "80", "80"}, {"$0", "", "80", "80"},
        {"$0;22", "output 0 off", "00", "80"}, {"$1;00", "output 1 off", "00", "00"},
        {"$1;11", "output 1 on", "00", "80"}, {"$res", "reset, all outputs off", "00", "00"},
    };
    // This call sends the command under test. The two polls after it have no suffix, so they read
    // the outputs without changing them, and both boards are read to show that the other one was
    // left alone.
    for (const auto& s : steps) {
        EXPECT_EQ(joined(b.command(s.cmd).notes), s.notes) << s.cmd;
        // "$0;r;" takes 5 characters and each byte takes 3 with its space, so byte 7 starts at 5 +
        // 7 * 3.
        EXPECT_EQ(b.command("$0").lines[0].substr(5 + 21, 2), s.counter_byte7) << "after " << s.cmd;
        EXPECT_EQ(b.command("$1").lines[0].substr(5 + 21, 2), s.multi_byte7) << "after " << s.cmd;
    }
}

TEST(SimReplies, RetryLineFeedAnswersThePreviousCommandAgain) {
    Bus b = loaded(kBus, {"poll qq 2"});
    EXPECT_EQ(joined(b.command("").lines), "$;err;unknown");  // nothing to repeat yet
    EXPECT_EQ(joined(b.command("$1").lines), "??");
    EXPECT_EQ(joined(b.command("").lines), "??");  // counted against the fault
    EXPECT_EQ(joined(b.command("").lines), kS20);
    // Commands other than polls are remembered too, and the newest one replaces $1 as what is
    // repeated.
    EXPECT_EQ(joined(b.command("$??").lines), "$?;v;adapter-sim 1");
    EXPECT_EQ(joined(b.command("").lines), "$?;v;adapter-sim 1");
}

// Each fault against the bus of two sensors and the pulse inputs: the
// commands in turn, each with its lines ("|" between), notes and delay.
struct Step {
    // The members below have defaults, so a step with a clean answer needs just its command and
    // lines.
    const char* cmd;
    std::string lines;
    std::string notes = "";
    long delay = 0;
    // True if the simulator is to drop the connection instead of answering.
    bool hangup = false;
};
struct FaultCase {
    const char* what;
    // Each entry reads TARGET KIND [COUNT], with the milliseconds before the count for late: "poll
    // late 250 1" delays one answer by 250 ms. Without a count the fault never runs out.
    std::vector<std::string> faults;
    // Sent in order to one bus, so the counts run down from step to step.
    std::vector<Step> steps;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

// The rules the table fixes: a count goes down only when the fault really changes an answer, so
// badcrc is not spent on a version line. Of several faults that change the text, the first listed
// with a count left applies and the others wait. A late fault can join one of them, but two late
// faults do not add up. The bad check byte is the right one plus one, 9C to 9D.
const FaultCase kFaultCases[] = {
    {"badcrc once", {"28FF3A01710401DF badcrc 1"},
     {{"$0", "$0;r;50 05 4B 46 7F FF 0C 10 1C 9D OK", "fault badcrc"}, {"$0", kB20}}},
    {"badcrc only its device", {"28FF3A01710401DF badcrc"},
     {{"$1", kS20}, {"$0", "$0;r;50 05 4B 46 7F FF 0C 10 1C 9D OK", "fault badcrc"},
      {"$0", "$0;r;50 05 4B 46 7F FF 0C 10 1C 9D OK", "fault badcrc"}}},
    {"count of three", {"poll qq 3"},
     {{"$0", "??", "fault qq"}, {"$1", "??", "fault qq"}, {"$2", "??", "fault qq"}, {"$0", kB20}}},
    {"short cuts the field", {"poll short 1"}, {{"$0", "$0;r;50 05 4B 46 7F FF 0C", "fault short"}}},
    {"nodata keeps the head", {"poll nodata 1"}, {{"$1", "$1;r;", "fault nodata"}, {"$1", kS20}}},
    {"nodata of a poll past the table", {"poll nodata 1"}, {{"$9", "$9;r;", "fault nodata"}}},
    {"noreply", {"poll noreply 1"}, {{"$0", "", "fault noreply"}, {"$0", kB20}}},
    {"garbage", {"any garbage 1"}, {{"$0", "", "fault garbage"}, {"$0", kB20}}},
    {"long", {"list long 1"}, {{"$0", kB20}, {"$?", std::string(600, '.'), "fault long"}}},
    {"late delays without changing", {"poll late 250 1"}, {{"$0", kB20, "fault late 250", 250}, {"$0", kB20}}},
    {"late and a content fault together", {"poll late 40", "28FF3A01710401DF qq 1"},
     {{"$0", "??", "fault late 40|fault qq", 40}, {"$1", kS20, "fault late 40", 40}}},
    {"first listed changes the text, the other waits", {"poll garbage 1", "poll qq 1"},
     {{"$0", "", "fault garbage"}, {"$0", "??", "fault qq"}, {"$0", kB20}}},
    {"first late counts, the second waits", {"poll late 10 1", "poll late 20 1"},
     {{"$0", kB20, "fault late 10", 10}, {"$0", kB20, "fault late 20", 20}, {"$0", kB20}}},
    {"badcrc skips what has no data, unspent", {"any badcrc 1"},
     {{"$??", "$?;v;adapter-sim 1"}, {"$9", "$9;r;no device"},
      {"$1", "$1;r;2B 00 4B 46 FF FF 0C 10 56 2D OK", "fault badcrc"}, {"$1", kS20}}},
    {"list spares polls", {"list noreply"}, {{"$0", kB20}, {"$?", "", "fault noreply"}, {"$?", "", "fault noreply"}}},
    {"poll spares the listing", {"poll qq"},
     {{"$?", "$?;o;28FF3A01710401DF|$?;o;10E4A2C102080031|$S0;5;6"}, {"$??", "$?;v;adapter-sim 1"}}},
    {"pulse input by its name", {"S02 nodata 1"},
     {{"$2", "$2;r;05 00 00 00 01 00 00 00 D9 DF OK"}, {"$3", "$3;r;", "fault nodata"}}},
    {"ID of another device", {"10E4A2C102080031 qq"}, {{"$0", kB20}, {"$1", "??", "fault qq"}}},
    {"hangup", {"28FF3A01710401DF hangup"},
     {{"$1", kS20}, {"$0", "", "fault hangup", 0, true}}},
    {"count 0 spoils nothing", {"poll qq 0"}, {{"$0", kB20}}},
};

struct SimFaults : ::testing::TestWithParam<FaultCase> {};

// Runs one row of the table on a bus of its own, so a fault left over from one case cannot spoil
// another.
TEST_P(SimFaults, SpoilTheMatchingAnswers) {
    const FaultCase& c = GetParam();
    Bus b = loaded(kBus, c.faults);
    for (const Step& s : c.steps) {
        Answer a = b.command(s.cmd);
        std::string lines = joined(a.lines);
        // The long line is compared by its length and its digits.
        if (s.lines == std::string(600, '.') && lines.size() == 600 &&
            lines.find_first_not_of("0123456789ABCDEF") == std::string::npos)
            lines = s.lines;
        // A garbage line: 48 bytes with two NULs, never a line feed or "??".
        if (joined(a.notes).find("fault garbage") != std::string::npos) {
            // Has to stop the test on failure, because the checks below index the first line.
            ASSERT_EQ(a.lines.size(), 1u);
            EXPECT_EQ(a.lines[0].size(), 48u);
            EXPECT_EQ(a.lines[0][5], '\0');
            EXPECT_EQ(a.lines[0].find('\n'), std::string::npos);
            EXPECT_EQ(a.lines[0].find("??"), std::string::npos);
            // The content has been checked by its form, so it is blanked to match the "" that the
            // table gives for garbage steps.
            lines = "";
        }
        EXPECT_EQ(lines, s.lines) << s.cmd;
        EXPECT_EQ(joined(a.notes), s.notes) << s.cmd;
        EXPECT_EQ(a.delay_ms, s.delay) << s.cmd;
        EXPECT_EQ(a.hangup, s.hangup) << s.cmd;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimFaults, ::testing::ValuesIn(kFaultCases), CaseName());

TEST(SimFaultsGarbage, LinesDifferFromOneToTheNext) {
    Bus b = loaded(kBus, {"poll garbage 2"});
    // The two declarations are evaluated left to right, so first really is the earlier answer. The
    // count of 2 covers both, and at() throws if an answer has no line.
    std::string first = b.command("$0").lines.at(0), second = b.command("$0").lines.at(0);
    EXPECT_NE(first, second);
    EXPECT_EQ(second[30], '\0');
}

// ---------------------------------------------------------------------------
// Drift: values that follow the clock the pty loop sets.

// A bus of every kind, and devices at the edges of their ranges.
const std::string kDriftBus =
    "ds18b20 28FF3A01710401DF 21.3125\n"           // $0
    "ds18s20 10E4A2C102080031 11.5\n"              // $1
    "counter 1DC3D40A0000005F 1843250 412\n"       // $2
    "multi 28A19C2E0B000047 22.5 48 61 37\n"       // $3
    "s0 96420 35117\n"                             // $4, $5
    "ds18b20 28FF00000000AA01 124.5\n"             // $6
    "ds18s20 10FF00000000AA02 -54.5\n"             // $7
    "multi 28FF00000000AA03 20 3 250 128\n"        // $8
    "counter 1DFF00000000AA04 4294967290 65530\n"; // $9
// Has to match kDriftBus by hand: the listing and one poll per table entry. A device added there
// needs its poll here, or the drift tests that use this list will pass over it.
const char* const kEveryCommand[] = {"$?", "$0", "$1", "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9"};

// The nine data bytes of a data line "$N;r;XX XX ... OK".
std::vector<unsigned> data_of(const std::string& line) {
    // The data starts after the second semicolon, at 5 for "$0;r;" whatever the width of the
    // index. A line without data, such as "no device", makes stoul throw and so fails the test.
    std::vector<unsigned> b;
    size_t at = line.find(';', line.find(';') + 1) + 1;
    for (int k = 0; k < 9; ++k) b.push_back(static_cast<unsigned>(std::stoul(line.substr(at + 3 * k, 2), nullptr, 16)));
    return b;
}

// One value out of a data line, as the daemon reads it.
enum class Field { Temp16, Temp2, Counter, Cons, Rlf, Rli, Rlq };
// The caller has to pick the field that fits the device, since the same bytes mean different
// things: bytes 0 and 1 are a temperature on a sensor but the low half of the count on a counter.
// A double holds any 32-bit count exactly, so casting back to an integer loses nothing.
double field_of(const std::string& line, Field f) {
    std::vector<unsigned> b = data_of(line);
    // The cast to 16 bits gives the sign back: D3 FF is 0xFFD3, which becomes -45 and so -22.5 in
    // halves.
    int16_t raw = static_cast<int16_t>(b[0] | b[1] << 8);
    switch (f) {
    case Field::Temp16: return raw / 16.0;
    case Field::Temp2: return raw / 2.0;
    case Field::Counter: return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    case Field::Cons: return b[4] | b[5] << 8;
    // The three levels stand in bytes 2, 4 and 6, one byte each, so they range from 0 to 255.
    case Field::Rlf: return b[2];
    case Field::Rli: return b[4];
    case Field::Rlq: return b[6];
    }
    return 0;
}

// Sends polls without suffixes and the listing, so taking this snapshot does not switch outputs.
// The line feed after each command keeps lines from moving unnoticed between neighbouring answers.
std::string all_answers(Bus& b) {
    std::string s;
    for (const char* c : kEveryCommand) s += joined(b.command(c).lines) + "\n";
    return s;
}

TEST(SimDrift, OnlyWhenTheScenarioAsksAndFromTheScenariosValues) {
    Bus fixed = loaded(kDriftBus);
    EXPECT_FALSE(fixed.drifts());
    const std::string at_start = all_answers(fixed);
    // Up to thirty days: without the drift line, the clock must have no effect at all.
    for (double t : {1.0, 60.0, 3600.0, 86400.0 * 30}) {
        fixed.set_clock(t);
        EXPECT_EQ(all_answers(fixed), at_start) << "without drift, at " << t << " s";
    }
    // With drift, the clock at 0 gives the scenario's values; later ones differ.
    Bus moving = loaded(kDriftBus + "drift\n");
    EXPECT_TRUE(moving.drifts());
    moving.set_clock(0);
    EXPECT_EQ(all_answers(moving), at_start);
    // An arbitrary later moment at which each command's answer must differ, the listing included,
    // since it carries the S0 counts. The fixed bus still gives the scenario's values, although
    // its clock stands at thirty days.
    moving.set_clock(123);
    for (const char* c : kEveryCommand)
        EXPECT_NE(joined(moving.command(c).lines), joined(fixed.command(c).lines)) << c << " after 123 s";
}

// Each value over two hours, every 5 s: it stays within its bounds and
// reaches both (so the wave has its full height, and a clamp holds).
TEST(SimDrift, LevelsMoveBetweenTheirBounds) {
    // lo and hi are the scenario's value minus and plus the swing, cut at the device's range.
    // 21.3125 by 2 gives 19.3125 to 23.3125; 124.5 by 2 would reach 126.5 but stops at 125; a
    // level of 250 by 10 runs from 240 to 255 instead of 260.
    const struct {
        const char* what;
        const char* cmd;
        Field field;
        double lo, hi;
    } cases[] = {
        {"DS18B20 by 2 degC, in sixteenths", "$0", Field::Temp16, 19.3125, 23.3125},
        {"DS18S20 by 2 degC, in halves", "$1", Field::Temp2, 9.5, 13.5},
        {"multi-sensor board temperature", "$3", Field::Temp16, 20.5, 24.5},
        {"rLf by 10", "$3", Field::Rlf, 38, 58},
        {"rLi by 10", "$3", Field::Rli, 51, 71},
        {"rLq by 10", "$3", Field::Rlq, 27, 47},
        {"no sensor above 125 degC", "$6", Field::Temp16, 122.5, 125},
        {"no sensor below -55 degC", "$7", Field::Temp2, -55, -52.5},
        {"a level not below 0", "$8", Field::Rlf, 0, 13},
        {"a level not above 255", "$8", Field::Rli, 240, 255},
    };
    for (const auto& c : cases) {
        Bus b = loaded(kDriftBus + "drift\n");
        // Start values outside any reading, so the first sample replaces both.
        double lo = 1e9, hi = -1e9;
        for (int t = 0; t <= 7200; t += 5) {
            b.set_clock(t);
            double v = field_of(b.command(c.cmd).lines.at(0), c.field);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // Exact comparison is fine for these doubles: sixteenths, halves and whole numbers have
        // exact binary forms.
        EXPECT_EQ(lo, c.lo) << c.what;
        EXPECT_EQ(hi, c.hi) << c.what;
    }
}

// Counters over two hours, every 5 s: never back (a wrap at their width
// aside) and about their mean rate.
TEST(SimDrift, CountersGrowAtTheirRate) {
    // bits is the width at which the value wraps to 0. per_second is the mean rate: watts divided
    // by 3600 are watt-hours per second, while the S0 inputs have a pulse rate each.
    const struct {
        const char* what;
        const char* cmd;
        Field field;
        int bits;
        double per_second;
    } cases[] = {
        {"pulse-counter board counter", "$2", Field::Counter, 32, kDriftWatts / 3600},
        {"pulse-counter board consumption", "$2", Field::Cons, 16, kDriftWatts / 3600},
        {"counter past 2^32", "$9", Field::Counter, 32, kDriftWatts / 3600},
        {"consumption past 2^16", "$9", Field::Cons, 16, kDriftWatts / 3600},
        {"S0 input 1", "$4", Field::Counter, 32, sim::kDriftPulses[0]},
        {"S0 input 2", "$5", Field::Counter, 32, sim::kDriftPulses[1]},
    };
    for (const auto& c : cases) {
        Bus b = loaded(kDriftBus + "drift\n");
        const uint64_t wrap = 1ull << c.bits;
        // The first value is read before the clock is set and is the starting point for the steps.
        uint64_t prev = static_cast<uint64_t>(field_of(b.command(c.cmd).lines.at(0), c.field)), total = 0;
        bool wrapped = false;
        for (int t = 5; t <= 7200; t += 5) {
            b.set_clock(t);
            uint64_t v = static_cast<uint64_t>(field_of(b.command(c.cmd).lines.at(0), c.field));
            // The difference modulo the width counts correctly across a wrap: from 65530 to 4 in
            // 16 bits it is (4 + 65536 - 65530) % 65536 = 10. A value that really went back would
            // give a step close to the full width and fail the next check.
            uint64_t step = (v + wrap - prev) % wrap;
            // Allows twice the mean rate over the 5 s, because the rate itself varies, and one
            // more for the cut to whole counts.
            ASSERT_LE(step, 5 * 2 * c.per_second + 1) << c.what << " at " << t << " s: " << prev << " -> " << v;
            wrapped = wrapped || v < prev;
            total += step;
            prev = v;
        }
        EXPECT_NEAR(total, 7200 * c.per_second, 7200 * c.per_second * 0.05) << c.what;
        // The word "past" in a row's name decides whether a wrap is expected, so the names are
        // part of the test. The two such rows start 6 below their limit.
        EXPECT_EQ(wrapped, std::string(c.what).find("past") != std::string::npos) << c.what;
    }
}

// The clock moves only when the test sets it, so the polls and the listing describe the same
// moment and must agree exactly, at fractions of a second as well.
TEST(SimDrift, ListingLineCountsAsThePollsDo) {
    Bus b = loaded(kDriftBus + "drift\n");
    for (double t : {0.0, 17.5, 900.0, 4000.25}) {
        b.set_clock(t);
        auto s1 = static_cast<unsigned long>(field_of(b.command("$4").lines.at(0), Field::Counter));
        auto s2 = static_cast<unsigned long>(field_of(b.command("$5").lines.at(0), Field::Counter));
        // Index 4 because four devices are listed ahead of the s0 line of kDriftBus.
        EXPECT_EQ(b.command("$?").lines.at(4), "$S0;" + std::to_string(s1) + ";" + std::to_string(s2)) << t;
    }
}

// Keeps drift a function of the clock alone. A model that added a little at every call would pass
// the growth test but fail here, where the number of calls and the direction of time differ.
TEST(SimDrift, TheSameTimeGivesTheSameValuesWhateverCameBefore) {
    // One bus asked at every second, one only now and then, one taken back
    // in time: the answers at a time are the same.
    Bus every = loaded(kDriftBus + "drift\n"), sometimes = loaded(kDriftBus + "drift\n");
    std::vector<std::string> seen;
    for (int t = 0; t <= 1200; ++t) {
        every.set_clock(t);
        std::string a = all_answers(every);
        // True at 0, 301, 602 and 903, so seen[i] holds the answers at i * 301 seconds.
        if (t % 301 == 0) {
            sometimes.set_clock(t);
            EXPECT_EQ(all_answers(sometimes), a) << t;
            seen.push_back(a);
        }
    }
    // Counts down with an unsigned index: the test comes before the decrement, so the body runs
    // for 3, 2, 1 and 0 and the loop ends there.
    for (size_t i = seen.size(); i-- > 0;) {
        every.set_clock(static_cast<double>(i) * 301);
        EXPECT_EQ(all_answers(every), seen[i]) << i * 301;
    }
}

TEST(SimDrift, BoardOutputsStaySwitched) {
    Bus b = loaded(kDriftBus + "drift\n");
    // $2 is the pulse-counter board and $3 the multi-sensor board; both outputs are switched on
    // before the clock moves.
    b.command("$2;11");
    b.command("$3;11");
    b.set_clock(500);
    EXPECT_EQ(data_of(b.command("$2").lines.at(0))[7], 0x80u);
    EXPECT_EQ(data_of(b.command("$3").lines.at(0))[7], 0x80u);
    // Switches one board off between two clock settings. The other must keep its 0x80, so moving
    // the clock may neither reset the outputs nor bring an old state back.
    b.command("$2;00");
    b.set_clock(1000);
    EXPECT_EQ(data_of(b.command("$2").lines.at(0))[7], 0u);
    EXPECT_EQ(data_of(b.command("$3").lines.at(0))[7], 0x80u);
}

}  // namespace
