// The simulated bus behind adapter-sim: the devices of a scenario, the
// adapter's answer to each command, the faults that spoil answers and the
// values' drift. No terminal and no clock here: the pty loop (adapter-sim.cc)
// hands each command line in, with the time for the drift (set_clock), and
// writes out what comes back, when it is due. The item "drift" (below, at
// drifted) makes the values move; without it they stay as the scenario says.
//
// Scenario items, one a line ("#" starts a comment):
//   ds18s20 ID TEMP | ds18b20 ID TEMP | counter ID COUNTER CONSUMPTION
//   multi ID TEMP RLF RLI RLQ | s0 COUNT1 COUNT2 | generate KIND N | fault FAULT
// FAULT is "TARGET KIND [COUNT]": TARGET a device ID (S01/S02 for the pulse
// inputs), list, poll or any; KIND qq, badcrc, short, noreply, late MS,
// garbage, long, hangup, nodata or flood MS, or one of the faults of what
// the adapter reads off the bus, each with a right check byte: vanished
// (nine bytes FF, a sensor gone from the bus), zeros (nine bytes 00, a
// shorted bus), badcrc8 (byte 8 not the CRC-8 of bytes 0 to 7), nonhex
// (forty "Z" for a field), blanks (forty blanks); COUNT the replies it
// spoils (default all). Where several faults match a reply, the first one
// listed changes its text and the first "late" delays it.
// "flood MS" leaves the reply as it is, and from then on the adapter sends
// a stray line ("$;stray;N") every MS milliseconds, unasked, until it ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A scenario line or fault that cannot be read; what() names where.
struct BadScenario : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Kind { DS18S20, DS18B20, Counter, Multi, Pulse };

struct Device {
    Kind kind;
    std::string id;
    double temp = 0;
    uint32_t counter = 0;
    uint16_t consumption = 0;
    uint8_t rlf = 0, rli = 0, rlq = 0;
    uint32_t pulses[2] = {0, 0};
    bool output = false;  // limit/LED output of the maker's boards
};

// One entry of the daemon's device table. The adapter's pulse inputs take
// two entries, one per input, right where the pulse-counter line is listed.
struct Entry {
    size_t dev;
    int input;  // -1 for a bus device, 0 or 1 for a pulse input
};

enum class FaultKind {
    Qq, BadCrc, Short, NoReply, Late, Garbage, Long, Hangup, NoData, Flood,
    // What the adapter reads off the bus goes wrong; the serial line does not.
    Vanished, Zeros, BadCrc8, NonHex, Blanks,
};

struct Fault {
    std::string target;  // device ID, "list", "poll" or "any"
    FaultKind kind;
    long ms = 0;
    long left = -1;  // replies still to spoil; -1 for all of them
};

// The fault kinds by the names a fault is written with; `ms` for the kinds
// that take milliseconds after their name. parse_fault knows no others.
struct FaultName {
    const char* name;
    FaultKind kind;
    bool ms;
};
inline constexpr FaultName kFaultNames[] = {
    {"qq", FaultKind::Qq, false},           {"badcrc", FaultKind::BadCrc, false},
    {"short", FaultKind::Short, false},     {"noreply", FaultKind::NoReply, false},
    {"late", FaultKind::Late, true},        {"garbage", FaultKind::Garbage, false},
    {"long", FaultKind::Long, false},       {"hangup", FaultKind::Hangup, false},
    {"nodata", FaultKind::NoData, false},   {"flood", FaultKind::Flood, true},
    {"vanished", FaultKind::Vanished, false}, {"zeros", FaultKind::Zeros, false},
    {"badcrc8", FaultKind::BadCrc8, false}, {"nonhex", FaultKind::NonHex, false},
    {"blanks", FaultKind::Blanks, false},
};

// The first words of the scenario's lines; Bus::load takes no others.
inline constexpr const char* kItemNames[] = {"ds18s20", "ds18b20", "counter", "multi",
                                             "s0",      "generate", "drift",  "fault"};

// `where` names the scenario line or the option the fault came from and
// begins the message of a BadScenario.
Fault parse_fault(const std::string& text, const std::string& where);

// What the adapter does about one command line.
struct Answer {
    std::vector<std::string> notes;  // for the log, in the order they happened
    std::vector<std::string> lines;  // to send, without their "\n"
    long delay_ms = 0;               // send only after this long ("late")
    bool hangup = false;             // close the terminal and end instead
    long flood_ms = 0;               // start a stray-line flood, one line per this many ms
};

// The n-th stray line of a flood, without its "\n".
std::string stray_line(unsigned long n);

// Dallas/Maxim 1-Wire CRC-8, x^8+x^5+x^4+1, bit-reflected.
uint8_t crc8(const uint8_t* p, size_t n);

// Parses a decimal number with nothing after it; false for anything else.
bool to_double(const std::string& s, double& v);

struct Reply;  // an answer on its way, before the faults

class Bus {
  public:
    // Reads a scenario text; `name` (the file's) begins each error message
    // as "name:LINE: ". Throws BadScenario.
    void load(const std::string& text, const std::string& name);
    // One more fault, after those of the scenario. Throws BadScenario.
    void add_fault(const std::string& text, const std::string& where);

    // The answer to one command line (without its line end). The empty
    // line is the daemon's retry line feed: the previous command is
    // answered again, and counted again against the faults.
    Answer command(const std::string& cmd);

    const std::vector<Device>& devices() const { return devices_; }
    const std::vector<Entry>& table() const { return table_; }
    const std::vector<Fault>& faults() const { return faults_; }

    // The simulator's clock, in seconds since it started; with "drift" in
    // the scenario the values follow it (drifted), without it nothing
    // changes. The pty loop sets it before each command it hands in.
    void set_clock(double seconds);
    bool drifts() const { return drift_; }

  private:
    void add_device(const Device& d);
    void generate(Kind kind, unsigned long n, std::set<std::string>& taken);
    Reply answer(const std::string& cmd, Answer& out);
    long spoil(Reply& r, Answer& out);
    long flood(const Reply& r, Answer& out);
    std::string garbage_line();

    std::vector<Device> devices_;
    std::vector<Entry> table_;
    std::vector<Fault> faults_;
    std::string last_cmd_;
    bool have_last_ = false;
    uint32_t serial_ = 0;             // of the last generated ROM code
    uint32_t seed_ = 0x1D2C3B4Au;     // of the garbage lines

    bool drift_ = false;              // the scenario item "drift"
    std::vector<Device> scenario_;    // the devices as loaded, before any drift
};

// Drift: values that move with the clock, so that a history of them shows
// lines. The scenario item "drift" (a line of its own) turns it on for every
// device of the bus; each device n (its place on the bus) gets periods and a
// phase of its own. At t seconds, from the scenario's values at t = 0:
// - temperatures move on a wave of +-kDriftTemp degC (periods of 10 to 16
//   minutes), kept within -55 to 125 degC, in the sensor's own resolution;
// - the multi-sensor board's rLf, rLi, rLq on waves of +-kDriftLevel, kept
//   within 0 to 255;
// - the pulse-counter board's counter and consumption both grow by the Wh of
//   a load of kDriftWatts on average (half as much to half as much again,
//   over a quarter of an hour), each wrapping at its width (32 and 16 bits);
// - the S0 inputs count kDriftPulses[0] and [1] impulses a second on average,
//   varying alike, wrapping at 32 bits.
// Counters never fall while the clock runs on; the same t gives the same
// values, whatever was asked before.
constexpr double kDriftTemp = 2.0;
constexpr double kDriftLevel = 10.0;
constexpr double kDriftWatts = 3600.0;
constexpr double kDriftPulses[2] = {1.0, 0.5};

// Device d, the n-th of the bus as the scenario gives it, at t seconds.
Device drifted(const Device& d, size_t n, double t);

}  // namespace sim
