// The adapter simulator, driven from the daemon's side of its terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "testutil.h"

namespace {

// Plays the daemon against the adapter simulator, a separate process reached through a terminal
// link, and checks each reply, its timing and the simulator's log. Most tests hand start() a
// scenario and perhaps faults, send commands, and compare what line() returns with exact text or
// with bytes decoded by data_bytes(). Received bytes collect in one buffer per fixture, so lines
// must be consumed in the order they arrive, and start() must run before anything is sent. The
// parameterized suites run one body over tables of devices and faults. The last two tests start
// the program directly to check its link, exit status and error messages. This marker is what
// line() returns for silence, so tests can compare silence like any reply.
const std::string kNone = "(no line)";

// 1-Wire CRC-8 (x^8+x^5+x^4+1, reflected), as the sensors compute it.
uint8_t crc8(const std::vector<int>& b, size_t n) {
    // Starts at zero, so eight zero bytes give 0. The all-zero scratchpad case relies on that: its
    // checksums are both right.
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t v = static_cast<uint8_t>(b[i]);
        for (int k = 0; k < 8; ++k) {
            bool mix = (crc ^ v) & 1;
            crc >>= 1;
            // 0x8C is 0x31 (x^5+x^4+1) with its bits reversed, because the bits are taken lowest
            // first.
            if (mix) crc ^= 0x8C;
            v >>= 1;
        }
    }
    return crc;
}

// Accepts upper case only. A lower-case digit gives -1, which data_bytes() reports as a layout
// failure.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The ten bytes of a data field, after checking the layout the daemon reads:
// "XX " ten times, then "OK"; a right check byte and CRC-8.
std::vector<int> data_bytes(const std::string& field) {
    std::vector<int> b;
    EXPECT_EQ(field.size(), 32u) << field;
    // Ten groups of three characters and "OK" make 32. Any other length returns empty, since the
    // fixed offsets below would run past a shorter field.
    if (field.size() != 32) return b;
    EXPECT_EQ(field.substr(30), "OK");
    unsigned sum = 0;
    for (int k = 0; k < 10; ++k) {
        int hi = hexval(field[3 * k]), lo = hexval(field[3 * k + 1]);
        EXPECT_TRUE(hi >= 0 && lo >= 0 && field[3 * k + 2] == ' ') << "byte " << k << " of " << field;
        b.push_back(hi * 16 + lo);
        // The check byte covers the nine bytes before it, the CRC-8 included. For 50 05 4B 46 7F
        // FF 0C 10 1C the sum is 0x29C, so byte 9 is 9C.
        if (k < 9) sum += static_cast<unsigned>(b.back());
    }
    EXPECT_EQ(b[9], static_cast<int>(sum & 0xFF)) << "check byte of " << field;
    // Byte 8 covers only the eight bytes before it, so a fault can break either check on its own.
    EXPECT_EQ(b[8], crc8(b, 8)) << "CRC-8 of " << field;
    return b;
}

// The test plays the daemon: it opens the simulator's link like the serial
// port (raw, so it sees every byte) and talks to it line by line.
struct SimLine : SimTest {
    TempDir dir;
    int fd = -1;
    // Bytes read but not yet returned. A listing that arrives in one read feeds several line()
    // calls, and half a line waits here for its rest.
    std::string pending;

    void start(const std::string& scenario, const std::vector<std::string>& faults = {},
               const std::vector<std::string>& extra = {}) {
        start_sim(dir.path, scenario, faults, extra);
        // O_NONBLOCK keeps read() and write() from hanging the test. O_NOCTTY keeps this terminal
        // from becoming the test's controlling one.
        fd = open(sim->link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << sim->link;
        termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Without raw mode the terminal would echo the simulator's output back to it as input and
        // translate line ends.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~SimLine() override {
        if (fd >= 0) close(fd);
    }
    // The whole text must go out in one write; a short count fails the test, as half a command
    // would make later replies meaningless.
    void send(const std::string& text) { ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size())); }
    // The next line without its "\n"; kNone when none is complete in time.
    std::string line(int wait_ms = 1000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            // The buffer is searched before the clock is checked, so a line already received is
            // returned even when the wait is over.
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return kNone;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the remaining time is
            // worked out afresh and ends the loop once it is used up.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            // End of file or a read error, as after a hangup, counts as no line. An unfinished
            // line stays in the buffer.
            if (n <= 0) return kNone;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    // Returns only the first line of the answer. Further lines stay queued and would be taken for
    // the answer to the next command.
    std::string ask(const std::string& cmd) {
        send(cmd + "\n");
        return line();
    }
    // The data field of the reply to a poll, whose first fields must be `head`.
    std::string field(const std::string& cmd, const std::string& head) {
        std::string l = ask(cmd);
        EXPECT_EQ(l.substr(0, head.size()), head) << l;
        // A reply that is no longer than its head gives "", so substr is not called with a
        // position past the end.
        return l.size() > head.size() ? l.substr(head.size()) : "";
    }
    // The simulator writes its log from its own process, so the text may appear a little later.
    // Looks every 10 ms, about 100 times by default, and once more after the last sleep.
    bool log_has(const std::string& text, int wait_ms = 1000) {
        for (int i = 0; i < wait_ms / 10; ++i) {
            if (sim->log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return sim->log().find(text) != std::string::npos;
    }
};

TEST_F(SimLine, ListsInScenarioOrderAndPollsByTableIndex) {
    // The pulse pair takes entries 1 and 2, which moves the sensor after it to 3 and the counter
    // to 4. Comments and blank lines take no entry.
    start("# pulse inputs between the devices take two table entries\n"
          "ds18s20 10E4A2C102080031 11.5\n"
          "s0 123 456\n"
          "\n"
          "ds18b20 odd/id 20   # any token is an ID\n"
          "counter 1DC3D40A0000005F 7 8\n");
    send("$?\n");
    EXPECT_EQ(line(), "$?;o;10E4A2C102080031");
    EXPECT_EQ(line(), "$S0;123;456");
    EXPECT_EQ(line(), "$?;o;odd/id");
    EXPECT_EQ(line(), "$?;o;1DC3D40A0000005F");
    // Two devices and the pulse pair must not produce a fifth line; the short wait would catch
    // one.
    EXPECT_EQ(line(200), kNone);

    // Low byte first in each value: 11.5 / 0.5 = 23, 456 = 200 + 256 * 1, and 20 * 16 = 320 =
    // 0x0140, sent as "40 01". The counter's values take four bytes each, so the 18 characters
    // compared cover the first and half of the second.
    EXPECT_EQ(data_bytes(field("$0", "$0;r;"))[0], 23);           // 11.5 degC at 1/2 degC
    EXPECT_EQ(data_bytes(field("$1", "$1;r;"))[0], 123);          // first pulse input
    std::vector<int> in2 = data_bytes(field("$2", "$2;r;"));
    EXPECT_EQ(in2[0] + 256 * in2[1], 456);                        // second pulse input
    EXPECT_EQ(field("$3", "$3;r;").substr(0, 6), "40 01 ");       // 20 degC at 1/16 degC
    EXPECT_EQ(field("$4", "$4;r;").substr(0, 18), "07 00 00 00 08 00 ");
    EXPECT_EQ(ask("$5"), "$5;r;no device");
}

struct Exchange {
    const char* cmd;
    const char* reply;
};

// Commands other than polls, answered the same on every bus.
TEST_F(SimLine, AnswersTheOtherCommands) {
    start("ds18b20 28FF3A01710401DF 20\n");
    // The "$0;5" and "$0;1;0A" entries come close to the switch suffix "$0;11" and the EEPROM
    // command "$0;1;0A;FF", which other tests show to be accepted.
    for (const Exchange& e : {Exchange{"$??", "$?;v;adapter-sim 1"}, Exchange{"$L+", "$L+;set"},
                              Exchange{"$L-", "$L-;set"}, Exchange{"$res", "$res;done"},
                              Exchange{"hello", "$;err;unknown"}, Exchange{"$0;5", "$;err;unknown"},
                              Exchange{"$0;1;0A", "$;err;unknown"}, Exchange{"$", "$;err;unknown"}})
        EXPECT_EQ(ask(e.cmd), e.reply) << e.cmd;
}

// One scenario line and what its poll must return. The expected text may be the whole field or
// only its start.
struct DataCase {
    const char* name;
    const char* device;
    const char* bytes;  // the start of the data field that the case fixes
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the type. Without it
// a failure would print the parameter's raw bytes.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

struct DataLines : SimLine, ::testing::WithParamInterface<DataCase> {};

TEST_P(DataLines, LayoutCheckByteAndCrc) {
    const DataCase& c = GetParam();
    start(std::string(c.device) + "\n");
    std::string f = field("$0", "$0;r;");
    // Checks both checksums for every device, so a case may leave them out of its expected bytes.
    data_bytes(f);
    EXPECT_EQ(f.substr(0, strlen(c.bytes)), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DataLines,
    ::testing::Values(
        DataCase{"ds18b20_85", "ds18b20 28FF3A01710401DF 85", "50 05 4B 46 7F FF 0C 10 1C 9C OK"},
        DataCase{"ds18b20_minus_10_125", "ds18b20 28FF3A01710401DF -10.125", "5E FF 4B 46 7F FF 0C 10 "},
        DataCase{"ds18s20_21_5", "ds18s20 10E4A2C102080031 21.5", "2B 00 4B 46 FF FF 0C 10 56 2C OK"},
        DataCase{"ds18s20_minus_0_5", "ds18s20 10E4A2C102080031 -0.5", "FF FF 4B 46 FF FF 0C 10 "},
        DataCase{"counter", "counter 1DC3D40A0000005F 1843250 412", "32 20 1C 00 9C 01 00 00 "},
        DataCase{"multi_family_28", "multi 28A19C2E0B000047 22.5 48 61 37", "68 01 30 00 3D 00 25 00 "},
        DataCase{"multi_family_10", "multi 10E4A2C102080031 -22.5 0 100 255", "D3 FF 00 00 64 00 FF 00 "}),
    [](const ::testing::TestParamInfo<DataCase>& i) { return i.param.name; });

TEST_F(SimLine, BoardOutputFollowsTheSwitchSuffixes) {
    start("counter 1DC3D40A0000005F 1000 100\nds18b20 28FF3A01710401DF 20\n");
    // Byte 7 of the board's data after each command.
    const struct {
        const char* cmd;
        int out;
    } steps[] = {{"$0", 0x00}, {"$0;11", 0x80}, {"$0", 0x80}, {"$0;00", 0x00}, {"$0;33", 0x80},
                 {"$0;22", 0x00}, {"$0;11", 0x80}};
    // The steps share one simulator and their order matters: a plain "$0" after a switch shows
    // that the output keeps its state. The last step leaves it on, so the reset below has
    // something to turn off.
    for (const auto& s : steps) {
        std::vector<int> b = data_bytes(field(s.cmd, "$0;r;"));
        // Stops before b[7] is read from the empty vector that a malformed field gives.
        ASSERT_EQ(b.size(), 10u);
        EXPECT_EQ(b[7], s.out) << s.cmd;
        EXPECT_EQ(b[0] + 256 * b[1], 1000) << s.cmd;
    }
    EXPECT_EQ(ask("$res"), "$res;done");
    EXPECT_EQ(data_bytes(field("$0", "$0;r;"))[7], 0x00) << "reset leaves the outputs off";
    // A sensor takes the suffix and answers as always.
    std::string plain = field("$1", "$1;r;");
    EXPECT_EQ(field("$1;11", "$1;r;"), plain);
    EXPECT_TRUE(log_has("# output 0 on\n"));
    EXPECT_TRUE(log_has("# output 0 off\n"));
    // Entry 1 is a sensor, so the suffix sent to it must not be logged as switching an output.
    EXPECT_EQ(sim->log().find("# output 1"), std::string::npos);
}

TEST_F(SimLine, EepromCommandIsLoggedAndAnsweredWithTheReadings) {
    start("multi 28A19C2E0B000047 22.5 48 61 37\n");
    std::string plain = field("$0", "$0;r;");
    // Only the letter in the head changes, from "r" to "e"; the data must equal that of a plain
    // poll.
    EXPECT_EQ(field("$0;1;0A;FF", "$0;e;"), plain);
    // Searching for the three lines as one text proves that they are adjacent and in this order,
    // not merely present.
    EXPECT_TRUE(log_has("< $0;1;0A;FF\n# eeprom 0 1;0A;FF\n> $0;e;" + plain + "\n"));
}

// With "drift", the values follow the simulator's own clock: the pulse
// inputs count on while the line is quiet.
TEST_F(SimLine, DriftFollowsTheSimulatorsClock) {
    // Taken before the simulator starts, so the measured time is never shorter than its clock has
    // run, and the upper limits hold on a slow machine too.
    const auto t0 = std::chrono::steady_clock::now();
    start("s0 100 200\nds18b20 28FF3A01710401DF 20\ndrift\n");
    // Reads both lines of the listing, pulse counts first as in the scenario, so that none is left
    // over for the next call.
    auto counts = [&](unsigned long& a, unsigned long& b) {
        send("$?\n");
        std::string l = line();
        EXPECT_EQ(line(), "$?;o;28FF3A01710401DF");
        ASSERT_EQ(sscanf(l.c_str(), "$S0;%lu;%lu", &a, &b), 2) << l;
    };
    unsigned long a1, b1, a2, b2;
    counts(a1, b1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    counts(a2, b2);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(a1, 100u);
    EXPECT_GE(b1, 200u);
    // At 1 and 0.5 impulses a second, half as much to half as much again.
    EXPECT_GE(a2, a1 + 1) << "after " << waited << " s";
    // If 2.6 s have passed, the first count may reach 100 + 3.9 + 1 = 104.9 and the second, at
    // half the pace, 200 + 1.95 + 1 = 202.95.
    EXPECT_LE(a2, 100 + 1.5 * waited + 1);
    EXPECT_GE(b2, b1);
    EXPECT_LE(b2, 200 + 0.75 * waited + 1);
    EXPECT_NE(field("$0", "$0;r;").substr(0, 6), "40 01 ") << "20 degC moved by then";
}

TEST_F(SimLine, LogRecordsTheExchangeInOrder) {
    // The trailing 1 limits the fault to one reply, so the empty line that asks again gets the
    // real data.
    start("ds18b20 28FF3A01710401DF 85\n", {"28FF3A01710401DF qq 1"});
    EXPECT_EQ(ask("$??"), "$?;v;adapter-sim 1");
    EXPECT_EQ(ask("$0"), "??");
    EXPECT_EQ(ask(""), "$0;r;50 05 4B 46 7F FF 0C 10 1C 9C OK");  // the retry line feed
    // The explicit length counts the carriage return as the fifth character. In the log the
    // control byte appears as \x01, the tab stays as it is and the carriage return is gone.
    EXPECT_EQ(ask(std::string("x\x01\ty\r", 5)), "$;err;unknown");
    EXPECT_EQ(sim->log(),
              "< $??\n"
              "> $?;v;adapter-sim 1\n"
              "< $0\n"
              "# fault qq\n"
              "> ??\n"
              "<\n"
              "> $0;r;50 05 4B 46 7F FF 0C 10 1C 9C OK\n"
              "< x\\x01\ty\n"
              "> $;err;unknown\n");
}

// Faults against a bus of two sensors and the pulse inputs; each step is a command and the lines
// it gets, joined by "\n" (kNone: nothing within a short wait).
const std::string kD0 = "$0;r;50 05 4B 46 7F FF 0C 10 1C 9C OK";
const std::string kD1 = "$1;r;2B 00 4B 46 FF FF 0C 10 56 2C OK";
const std::string kList = "$?;o;28FF3A01710401DF\n$?;o;10E4A2C102080031\n$S0;5;6";
// Entry 3 is the second pulse input: the sensors are 0 and 1, and the pair takes 2 and 3. The
// check byte is 06 + 02 + 94 = 9C.
const std::string kD3 = "$3;r;06 00 00 00 02 00 00 00 94 9C OK";

struct FaultCase {
    const char* name;
    // Each names what it matches (a device, "poll", "list" or "any"), then the kind, then how many
    // replies it spoils. Without that number it goes on spoiling.
    std::vector<std::string> faults;
    // Run in order on one simulator, so an earlier step can use up a fault that a later one must
    // no longer see. An empty command is the bare line feed that asks for a retry.
    std::vector<std::pair<std::string, std::string>> steps;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

struct Faults : SimLine, ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, SpoilTheMatchingReplies) {
    const FaultCase& c = GetParam();
    start("ds18b20 28FF3A01710401DF 85\nds18s20 10E4A2C102080031 21.5\ns0 5 6\n", c.faults);
    for (const auto& s : c.steps) {
        send(s.first + "\n");
        // Expected silence costs its full wait, so that wait is kept to 300 ms.
        std::string got = line(s.second == kNone ? 300 : 1000);
        // One more line is read for each "\n" in the expected text, two for the listing. A missing
        // line ends the loop, so the rest are not waited for.
        for (size_t n = std::count(s.second.begin(), s.second.end(), '\n'); n > 0 && got != kNone; --n)
            got += "\n" + line();
        EXPECT_EQ(got, s.second) << "after " << s.first;
    }
}

// The bad check byte is 9C sent as 9D. With a bad CRC-8, 1C becomes 1D and the sum follows to 9D,
// so only the CRC shows the error. A vanished sensor reads as nine FF bytes, whose sum 2295 =
// 0x8F7 gives F7. All zeros pass both checks, so only the content can tell them from a reading.
// "S02" spoils entry 3 and leaves entry 2, the other input of the pair, alone.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(
        FaultCase{"badcrc_once", {"28FF3A01710401DF badcrc 1"},
                  {{"$0", "$0;r;50 05 4B 46 7F FF 0C 10 1C 9D OK"}, {"$0", kD0}}},
        FaultCase{"badcrc_only_its_device", {"28FF3A01710401DF badcrc"},
                  {{"$1", kD1}, {"$0", "$0;r;50 05 4B 46 7F FF 0C 10 1C 9D OK"},
                   {"$0", "$0;r;50 05 4B 46 7F FF 0C 10 1C 9D OK"}}},
        FaultCase{"qq_twice_through_retries", {"poll qq 2"}, {{"$1", "??"}, {"", "??"}, {"", kD1}, {"$1", kD1}}},
        FaultCase{"short_once", {"poll short 1"}, {{"$0", "$0;r;50 05 4B 46 7F FF 0C"}, {"$0", kD0}}},
        FaultCase{"nodata_once", {"poll nodata 1"}, {{"$1", "$1;r;"}, {"$1", kD1}}},
        FaultCase{"noreply_once", {"poll noreply 1"}, {{"$0", kNone}, {"$0", kD0}}},
        FaultCase{"list_qq_then_whole_listing", {"list qq 1"}, {{"$?", "??"}, {"", kList}, {"$0", kD0}}},
        FaultCase{"list_noreply_spares_polls", {"list noreply"}, {{"$?", kNone}, {"$0", kD0}, {"$?", kNone}}},
        FaultCase{"any_reaches_the_query", {"any qq 1"}, {{"$??", "??"}, {"$??", "$?;v;adapter-sim 1"}}},
        FaultCase{"pulse_input_by_name", {"S02 nodata 1"}, {{"$2", "$2;r;05 00 00 00 01 00 00 00 D9 DF OK"}, {"$3", "$3;r;"}, {"$3", kD3}}},
        // The bus side goes wrong, the serial line does not: each check byte is right.
        FaultCase{"vanished_sensor", {"28FF3A01710401DF vanished 1"},
                  {{"$0", "$0;r;FF FF FF FF FF FF FF FF FF F7 OK"}, {"$1", kD1}, {"$0", kD0}}},
        FaultCase{"all_zero_scratchpad", {"poll zeros 1"}, {{"$1", "$1;r;00 00 00 00 00 00 00 00 00 00 OK"}, {"$1", kD1}}},
        FaultCase{"byte_8_not_the_crc8", {"poll badcrc8 1"}, {{"$0", "$0;r;50 05 4B 46 7F FF 0C 10 1D 9D OK"}, {"$0", kD0}}},
        FaultCase{"pairs_not_hex", {"poll nonhex 1"}, {{"$0", "$0;r;" + std::string(40, 'Z')}, {"$0", kD0}}},
        FaultCase{"pairs_blank", {"10E4A2C102080031 blanks"},
                  {{"$1", "$1;r;" + std::string(40, ' ')}, {"$0", kD0}, {"$1", "$1;r;" + std::string(40, ' ')}}},
        FaultCase{"bus_faults_spare_other_lines", {"any vanished"}, {{"$??", "$?;v;adapter-sim 1"}, {"$?", kList}}}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

TEST_F(SimLine, GarbageThenLongLine) {
    // Both faults match the first poll: the first listed spoils it, the other
    // waits for the next reply.
    start("ds18b20 28FF3A01710401DF 85\n", {"poll garbage 1", "poll long 1"});
    std::string g = ask("$0");
    EXPECT_GE(g.size(), 20u);
    EXPECT_NE(g.find('\0'), std::string::npos);
    EXPECT_EQ(g.find("??"), std::string::npos);
    std::string l = ask("$0");
    EXPECT_EQ(l.size(), 600u);
    EXPECT_EQ(l.find("??"), std::string::npos);
    EXPECT_EQ(ask("$0"), kD0);
    EXPECT_TRUE(log_has("\\x00"));
}

TEST_F(SimLine, LateReplyLetsLaterCommandsThrough) {
    start("ds18b20 28FF3A01710401DF 85\nds18s20 10E4A2C102080031 21.5\n", {"28FF3A01710401DF late 400 1"});
    auto t0 = std::chrono::steady_clock::now();
    send("$0\n");
    EXPECT_EQ(line(150), kNone);
    EXPECT_EQ(ask("$1"), kD1);
    // Stays below the 400 ms delay, which proves that entry 1 was answered while the late reply
    // was still due.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(390));
    EXPECT_EQ(line(1500), kD0);
    // The clock started before the command was sent, so the full delay must have passed by now.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_EQ(ask("$0"), kD0);
}

// A flood: the reply as usual, then stray lines at the given pace, unasked,
// numbered, and still coming while other commands are answered.
TEST_F(SimLine, FloodSendsStrayLinesUnasked) {
    start("ds18b20 28FF3A01710401DF 85\nds18s20 10E4A2C102080031 21.5\n", {"28FF3A01710401DF flood 20"});
    EXPECT_EQ(ask("$1"), kD1);
    EXPECT_EQ(line(150), kNone);  // not started by another device's poll
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("$0"), kD0);
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(line(), "$;stray;" + std::to_string(n));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(180));
    send("$1\n");
    std::vector<std::string> got;
    // Among five lines there must be the one reply and four stray ones: the flood neither swallows
    // the answer nor stops for it.
    for (int i = 0; i < 5; ++i) got.push_back(line());
    EXPECT_NE(std::find(got.begin(), got.end(), kD1), got.end());
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("$;stray;", 0) == 0; }), 4);
    EXPECT_TRUE(log_has("# fault flood 20\n"));
}

// At the speed the client sets on the terminal: a command takes its line time
// to arrive, and each line of the answer its own after the one before.
TEST_F(SimLine, LineTimeFollowsTheTerminalSpeed) {
    start("ds18b20 28FF3A01710401DF 85\nds18s20 10E4A2C102080031 21.5\ns0 5 6\n", {}, {"--line-time", "terminal"});
    termios t;
    // Starts from the current settings so that only the speed changes and the raw mode set by
    // start() is kept.
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    using ms = std::chrono::milliseconds;
    auto since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count();
    };
    // 3 + 22 + 22 + 8 characters at 120 a second.
    auto t0 = std::chrono::steady_clock::now();
    send("$?\n");
    EXPECT_EQ(line(3000), "$?;o;28FF3A01710401DF");
    // The command's 3 characters and the first line's 22 make 25 / 120 s = 208 ms. The next line
    // brings 47 characters, 391 ms, and the last 55, 458 ms.
    EXPECT_GE(since(t0), 208);
    EXPECT_EQ(line(3000), "$?;o;10E4A2C102080031");
    EXPECT_GE(since(t0), 391);
    EXPECT_EQ(line(3000), "$S0;5;6");
    EXPECT_GE(since(t0), 458);
    // 3 + 38 characters.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("$0"), kD0);
    EXPECT_GE(since(t0), 341);

    // 38400 baud: the same poll in about 11 ms.
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("$1"), kD1);
    // The bound is loose for a busy machine, yet below the 341 ms that the same poll takes at 1200
    // baud, so it still shows that the new speed applies.
    EXPECT_LT(since(t0), 300);
}

TEST_F(SimLine, FullTerminalDoesNotStopTheReading) {
    // Far more listing than the terminal buffers; the client reads nothing
    // until the simulator has taken the next command.
    start("generate ds18b20 1200\nds18s20 10E4A2C102080031 21.5\ngenerate ds18s20 100\n");
    send("$?\n");
    // Gives the listing time to fill the terminal before the next command is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send("$??\n");
    EXPECT_TRUE(log_has("< $??\n"));
    std::set<std::string> ids;
    // 1200 generated sensors, the fixed one and 100 more. At 22 characters a line, that is 28622
    // bytes.
    for (int i = 0; i < 1301; ++i) {
        std::string l = line();
        ASSERT_EQ(l.substr(0, 5), "$?;o;") << "line " << i;
        std::string id = l.substr(5);
        ASSERT_EQ(id.size(), 16u) << id;
        std::vector<int> rom;
        // An ID is eight bytes in hex: the family code first (28 or 10 here), the CRC-8 of the
        // first seven last.
        for (int k = 0; k < 8; ++k) rom.push_back(hexval(id[2 * k]) * 16 + hexval(id[2 * k + 1]));
        EXPECT_EQ(rom[0], i < 1200 ? 0x28 : 0x10) << id;
        EXPECT_EQ(rom[7], crc8(rom, 7)) << id;
        EXPECT_TRUE(ids.insert(id).second) << id;
        if (i == 1200) {
            EXPECT_EQ(id, "10E4A2C102080031");
        }
    }
    // The second command was read early, but its answer must still come after the whole listing.
    EXPECT_EQ(line(), "$?;v;adapter-sim 1");
    EXPECT_EQ(ask("$1200"), "$1200;r;2B 00 4B 46 FF FF 0C 10 56 2C OK");
}

TEST_F(SimLine, HangupClosesTheTerminalAndExits) {
    start("ds18b20 28FF3A01710401DF 85\n", {"poll hangup"});
    // A command that is no poll must not trigger the fault.
    EXPECT_EQ(ask("$??"), "$?;v;adapter-sim 1");
    send("$0\n");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char c;
    ssize_t n = read(fd, &c, 1);
    // Once the other side of the terminal is closed, the read may report either end of file or
    // EIO, so both count as a hangup.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;
    int st = -1;
    ASSERT_EQ(waitpid(sim->pid, &st, 0), sim->pid);
    // The child has been reaped, so its number may be reused and must not be signalled or waited
    // for again.
    sim->pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(file_exists(sim->link));
}

TEST(SimProcess, ReplacesOldLinkPrintsTheTerminalAndEndsCleanly) {
    TempDir dir;
    std::string link = dir.file("tty");
    // A dangling link left at the path must be replaced, not make the start fail.
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);
    write_text(dir.file("bus.txt"), "ds18b20 28FF3A01710401DF 20\n");
    ProcResult p = run_program({QB_SIM, "--scenario", dir.file("bus.txt"), "--link", link, "--exit-after", "0.3"},
                               dir.path, 5000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.substr(0, 13), "pty /dev/pts/") << p.out;
    EXPECT_EQ(p.out.back(), '\n');
    struct stat st;
    // lstat looks at the link itself. stat would also fail on a link whose terminal is gone, and
    // so miss one left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";

    // SIGTERM ends it the same way.
    Sim sim(dir.path, "ds18b20 28FF3A01710401DF 20\n");
    // readlink adds no terminator; the zeroed buffer and the size less one supply it.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).substr(0, 9), "/dev/pts/");
    kill(sim.pid, SIGTERM);
    int ws = -1;
    ASSERT_EQ(waitpid(sim.pid, &ws, 0), sim.pid);
    sim.pid = -1;
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(SimProcess, RejectsBadScenarioLines) {
    TempDir dir;
    // Among them are values that are missing or no number, unknown words, and 256, one more than
    // the 255 accepted above.
    for (const char* bad : {"ds18b20 28FF3A01710401DF warm", "counter 1DC3D40A0000005F 1", "multi 28A1 20 1 2 256",
                            "s0 1", "generate ds2438 3", "thermometer 28FF 20", "fault poll sometimes",
                            "fault poll late", "fault poll flood", "fault poll flood 0"}) {
        write_text(dir.file("bus.txt"), std::string("# fine\n") + bad + "\n");
        // With an exit time of 0, a line accepted by mistake ends the run quickly with status 0,
        // which the check below catches.
        ProcResult p = run_program({QB_SIM, "--scenario", dir.file("bus.txt"), "--link", dir.file("tty"),
                                    "--exit-after", "0"},
                                   dir.path, 5000);
        EXPECT_NE(p.status, 0) << bad;
        EXPECT_NE(p.err.find("bus.txt:2: "), std::string::npos) << bad << ": " << p.err;
        EXPECT_FALSE(file_exists(dir.file("tty"))) << bad;
    }
}

}  // namespace
