/*
 * Models the simulated bus: a scenario text becomes a device list and a fault list, and each
 * command line is turned into an Answer of reply lines, notes, delay, flood and hangup. load()
 * must fill the bus before commands mean anything. command() then runs answer(), flood() and
 * spoil() in that order, and a data line stays raw bytes until spoil() turns it into text, so
 * faults can change bytes and still get a matching check byte. Device state, fault counts and the
 * last command persist between calls, so the same command can be answered differently later.
 */
#include "bus.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// Runs of blanks count as one separator and blanks at either end yield no empty word, so a blank
// line gives an empty vector. "\r" counts as a blank, which lets scenario files with CR LF line
// ends parse the same.
std::vector<std::string> split_blanks(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Signs are refused up front because strtoul accepts "-1" and wraps it to a huge value. *end
// catches trailing text such as "12x", and errno catches numbers too big for the type. v may be
// overwritten even when the result is false, so callers use it only on success.
bool to_ulong(const std::string& s, unsigned long max, unsigned long& v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    v = strtoul(s.c_str(), &end, 10);
    return *end == 0 && errno == 0 && v <= max;
}

std::string hex2(unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s += digits[(v >> 4) & 15];
    s += digits[v & 15];
    return s;
}


// The device's nine data bytes as the adapter reads them off the bus.
void device_bytes(const Device& d, int input, uint8_t* b) {
    // Bytes a kind does not set stay 0, and byte 8 is computed last because it covers the other
    // eight.
    memset(b, 0, 9);
    switch (d.kind) {
    case Kind::DS18S20:
    case Kind::DS18B20: {
        // Converts to sensor steps, low byte first, negatives in two's complement. A DS18S20 at
        // 21.5 gives 43, so bytes 2B 00; a DS18B20 at -0.5 gives -8, so bytes F8 FF.
        long raw = std::lround(d.temp * (d.kind == Kind::DS18S20 ? 2 : 16));
        uint16_t r = static_cast<uint16_t>(static_cast<int16_t>(raw));
        b[0] = r & 0xFF;
        b[1] = r >> 8;
        b[2] = 0x4B;
        b[3] = 0x46;
        b[4] = d.kind == Kind::DS18S20 ? 0xFF : 0x7F;
        b[5] = 0xFF;
        b[6] = 0x0C;
        b[7] = 0x10;
        break;
    }
    case Kind::Counter:
        for (int i = 0; i < 4; ++i) b[i] = (d.counter >> (8 * i)) & 0xFF;
        b[4] = d.consumption & 0xFF;
        b[5] = d.consumption >> 8;
        b[7] = d.output ? 0x80 : 0;
        break;
    case Kind::Multi: {
        // The board reports its temperature in the resolution of the sensor
        // family its ID names.
        bool s20 = d.id.compare(0, 2, "10") == 0;
        long raw = std::lround(d.temp * (s20 ? 2 : 16));
        uint16_t r = static_cast<uint16_t>(static_cast<int16_t>(raw));
        b[0] = r & 0xFF;
        b[1] = r >> 8;
        b[2] = d.rlf;
        b[4] = d.rli;
        b[6] = d.rlq;
        b[7] = d.output ? 0x80 : 0;
        break;
    }
    case Kind::Pulse: {
        // One Pulse device serves two poll indexes. input picks the count, and byte 4 tells the
        // reader which one it is, 1 or 2.
        uint32_t c = d.pulses[input < 0 ? 0 : input];
        for (int i = 0; i < 4; ++i) b[i] = (c >> (8 * i)) & 0xFF;
        b[4] = static_cast<uint8_t>(input + 1);
        break;
    }
    }
    b[8] = crc8(b, 8);
}

// Writes the nine bytes as "XX " pairs, then the low byte of their sum, then " OK", 32 characters
// in all. Nine bytes FF add up to 2295, or 0x8F7, so the check byte is F7. bad_check adds one to
// the sum, which makes the check byte wrong for whatever data it follows.
std::string data_field(const uint8_t* b, bool bad_check) {
    unsigned sum = 0;
    std::string s;
    for (int i = 0; i < 9; ++i) {
        sum += b[i];
        s += hex2(b[i]) + " ";
    }
    s += hex2((sum + (bad_check ? 1 : 0)) & 0xFF) + " OK";
    return s;
}

bool is_board(const Device& d) { return d.kind == Kind::Counter || d.kind == Kind::Multi; }

}  // namespace

// strtod also accepts "inf" and "nan", hence the isfinite test, and an empty string would pass the
// *end test, hence the check for it. As with to_ulong, v may change on failure.
bool to_double(const std::string& s, double& v) {
    char* end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    return !s.empty() && *end == 0 && errno == 0 && std::isfinite(v);
}

// The 1-Wire CRC-8, lowest bit first, with 0x8C as the bit-reversed polynomial. The single byte 01
// gives 5E. Eight zero bytes give 0, so nine zero bytes still carry a right CRC.
uint8_t crc8(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k) {
            uint8_t mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

// ---------------------------------------------------------------------------
// Scenario and fault parsing

Fault parse_fault(const std::string& text, const std::string& where) {
    // fail() always throws, so the code after each check can rely on it: t[0] and t[1] exist and
    // named is not null.
    auto fail = [&](const std::string& msg) { throw BadScenario(where + msg); };
    std::vector<std::string> t = split_blanks(text);
    if (t.size() < 2) fail("fault needs TARGET KIND [COUNT]: '" + text + "'");
    Fault f;
    // The target is taken as it stands, without a check against the devices. A target that names
    // nothing on the bus simply never matches in targets().
    f.target = t[0];
    const std::string& k = t[1];
    size_t next = 2;
    const FaultName* named = nullptr;
    for (const FaultName& n : kFaultNames)
        if (k == n.name) named = &n;
    if (!named) fail("unknown fault kind '" + k + "'");
    f.kind = named->kind;
    if (named->ms) {
        // A flood needs a pause between its lines; "late 0" delays nothing.
        const bool flood = f.kind == FaultKind::Flood;
        unsigned long ms;
        if (t.size() < 3 || !to_ulong(t[2], 3600000, ms) || (flood && ms == 0))
            fail(k + " needs milliseconds: '" + text + "'");
        f.ms = static_cast<long>(ms);
        next = 3;
    }
    // The optional count follows the milliseconds where the kind takes them: "S01 late 250 3" has
    // ms 250 and left 3, while in "S01 qq 3" the count is the third word. A count of 0 makes a
    // fault that never acts; without a count, left keeps the default of Fault.
    if (t.size() > next) {
        unsigned long n;
        if (!to_ulong(t[next], 1000000000, n)) fail("bad fault count in '" + text + "'");
        f.left = static_cast<long>(n);
        ++next;
    }
    if (t.size() > next) fail("too many words in fault '" + text + "'");
    return f;
}

void Bus::add_fault(const std::string& text, const std::string& where) { faults_.push_back(parse_fault(text, where)); }

// table_ maps a poll index to a device and input, so the order of calls fixes the indexes. A Pulse
// device takes two: with a counter, the S0 inputs and a sensor added in that order, the counter is
// 0, the inputs are 1 and 2, and the sensor is 3. Entries hold positions rather than pointers,
// since devices_ may move as it grows.
void Bus::add_device(const Device& d) {
    devices_.push_back(d);
    size_t i = devices_.size() - 1;
    if (d.kind == Kind::Pulse) {
        table_.push_back({i, 0});
        table_.push_back({i, 1});
    } else {
        table_.push_back({i, -1});
    }
}

// Made-up ROM codes: family code, six serial bytes, CRC-8 of the first seven.
void Bus::generate(Kind kind, unsigned long n, std::set<std::string>& taken) {
    const uint8_t family = kind == Kind::DS18S20 ? 0x10 : 0x28;
    // Only sensors actually added count towards n; an ID already taken is skipped and the next
    // serial tried. serial_ lives in the Bus, so a second generate line continues the numbering
    // instead of repeating it. Temperatures follow the serial and need no random source: serial 5
    // gives a DS18S20 17.5 degrees.
    for (unsigned long made = 0; made < n;) {
        uint32_t serial = ++serial_;
        uint8_t rom[8] = {family, 0x5A, 0x17, static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
                          static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), 0};
        rom[7] = crc8(rom, 7);
        std::string id;
        for (uint8_t b : rom) id += hex2(b);
        if (!taken.insert(id).second) continue;
        Device d;
        d.kind = kind;
        d.id = id;
        // Room temperatures in each sensor's own resolution.
        d.temp = kind == Kind::DS18S20 ? 15.0 + (serial % 21) * 0.5 : 12.0 + (serial % 160) * 0.0625;
        add_device(d);
        ++made;
    }
}

void Bus::load(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    // A last line without a line feed still counts, since its end is then the end of the text.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }

    std::set<std::string> taken;
    std::vector<std::pair<Kind, unsigned long>> wanted;  // generated after the rest, so no ID collides
    std::vector<size_t> gen_at;                          // where each generate line stands
    std::vector<Device> listed;
    for (size_t ln = 0; ln < lines.size(); ++ln) {
        std::string where = name + ":" + std::to_string(ln + 1) + ": ";
        auto fail = [&](const std::string& msg) { throw BadScenario(where + msg); };
        std::string line = lines[ln];
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::vector<std::string> t = split_blanks(line);
        if (t.empty()) continue;
        const std::string& what = t[0];
        bool known = false;
        for (const char* item : kItemNames) known = known || what == item;
        if (!known) fail("unknown item '" + what + "'");
        Device d;
        double v;
        unsigned long u;
        if (what == "ds18s20" || what == "ds18b20") {
            if (t.size() != 3 || !to_double(t[2], v)) fail("expected: " + what + " ID TEMP");
            d.kind = what == "ds18s20" ? Kind::DS18S20 : Kind::DS18B20;
            d.id = t[1];
            d.temp = v;
        } else if (what == "counter") {
            unsigned long c;
            if (t.size() != 4 || !to_ulong(t[2], 0xFFFFFFFFul, c) || !to_ulong(t[3], 0xFFFF, u))
                fail("expected: counter ID COUNTER CONSUMPTION");
            d.kind = Kind::Counter;
            d.id = t[1];
            d.counter = static_cast<uint32_t>(c);
            d.consumption = static_cast<uint16_t>(u);
        } else if (what == "multi") {
            unsigned long a, b, c;
            if (t.size() != 6 || !to_double(t[2], v) || !to_ulong(t[3], 255, a) || !to_ulong(t[4], 255, b) ||
                !to_ulong(t[5], 255, c))
                fail("expected: multi ID TEMP RLF RLI RLQ (percentages 0..255)");
            d.kind = Kind::Multi;
            d.id = t[1];
            d.temp = v;
            d.rlf = static_cast<uint8_t>(a);
            d.rli = static_cast<uint8_t>(b);
            d.rlq = static_cast<uint8_t>(c);
        } else if (what == "s0") {
            unsigned long a, b;
            if (t.size() != 3 || !to_ulong(t[1], 0xFFFFFFFFul, a) || !to_ulong(t[2], 0xFFFFFFFFul, b))
                fail("expected: s0 COUNT1 COUNT2");
            d.kind = Kind::Pulse;
            d.id = "S0";
            d.pulses[0] = static_cast<uint32_t>(a);
            d.pulses[1] = static_cast<uint32_t>(b);
        } else if (what == "generate") {
            if (t.size() != 3 || (t[1] != "ds18b20" && t[1] != "ds18s20") || !to_ulong(t[2], 100000, u))
                fail("expected: generate ds18b20|ds18s20 N");
            wanted.push_back({t[1] == "ds18s20" ? Kind::DS18S20 : Kind::DS18B20, u});
            // Records how many listed devices come before this line, which is the place where the
            // layout step below inserts the generated ones.
            gen_at.push_back(listed.size());
            continue;
        } else if (what == "drift") {
            if (t.size() != 1) fail("expected: drift (alone on its line)");
            drift_ = true;
            continue;
        } else if (what == "fault") {
            // The words after the item name go to parse_fault as raw text. find() hits the item
            // name itself, because it is the first word of the line.
            faults_.push_back(parse_fault(line.substr(line.find("fault") + 5), where));
            continue;
        } else {
            // Reached only if kItemNames holds a name that has no branch here, so an item added to
            // the table alone is reported instead of adding an empty device.
            fail("unknown item '" + what + "'");
        }
        // "S0" is a label and not a ROM code, so it is kept out of the IDs that generate() must
        // avoid.
        if (d.kind != Kind::Pulse) taken.insert(d.id);
        listed.push_back(d);
    }

    // Lay out the bus: generated devices stand where their line stood.
    size_t g = 0;
    // i runs one past the last listed device so that a generate line at the end gets its turn.
    // With one sensor, "generate ds18b20 2" and a counter, gen_at holds 1: the sensor comes first,
    // then the two generated ones, then the counter. The inner loop handles several generate lines
    // at the same place in their written order.
    for (size_t i = 0; i <= listed.size(); ++i) {
        for (; g < gen_at.size() && gen_at[g] == i; ++g) generate(wanted[g].first, wanted[g].second, taken);
        if (i < listed.size()) add_device(listed[i]);
    }
    // Keeps the starting values. Drift is computed from these each time, so rounding and wrapping
    // do not build up from one clock setting to the next.
    scenario_ = devices_;
}

// ---------------------------------------------------------------------------
// Drift

namespace {

constexpr double kTwoPi = 6.283185307179586;

// A wave of period p seconds that starts at 0.
double wave(double t, double p) { return std::sin(kTwoPi * t / p); }

// The integral from 0 to t of 1 + a sin(2 pi s / p): seconds of a load that
// runs at 1 - a to 1 + a times its mean. Never falls for a <= 1.
double load_seconds(double t, double p, double a) { return t + a * p / kTwoPi * (1 - std::cos(kTwoPi * t / p)); }

// Stops at the ends of the byte range instead of wrapping: 250 moved by 10 gives 255, not 4.
uint8_t level(uint8_t base, double moved) {
    double v = std::round(base + moved);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// A counter of `bits` bits that has counted `more` since its value `base`.
uint32_t counted(uint32_t base, double more, int bits) {
    // Adds in 64 bits, then wraps as a real counter would: a 16-bit 65535 with 2.7 more becomes 1.
    // more must not be negative, since converting a negative double to an unsigned type is
    // undefined; load_seconds() with t >= 0 and a = 0.5 ensures that.
    uint64_t n = static_cast<uint64_t>(base) + static_cast<uint64_t>(std::floor(more));
    return static_cast<uint32_t>(bits == 32 ? n : n & ((1ull << bits) - 1));
}

}  // namespace

// Depends on nothing but its arguments, so the same time gives the same values whatever was asked
// before. n is the place in the device list, not the poll index, and gives each device its
// direction and periods.
Device drifted(const Device& d, size_t n, double t) {
    // Written as a negated test so that NaN becomes 0 as well as negative times.
    if (!(t > 0)) t = 0;
    Device v = d;
    const double sign = n % 2 ? -1 : 1;  // neighbours move apart
    const double spread = static_cast<double>(n % 7);
    switch (d.kind) {
    case Kind::Multi:
        for (int k = 0; k < 3; ++k) {
            uint8_t* l = k == 0 ? &v.rlf : k == 1 ? &v.rli : &v.rlq;
            const uint8_t base = k == 0 ? d.rlf : k == 1 ? d.rli : d.rlq;
            *l = level(base, (k == 1 ? -sign : sign) * kDriftLevel * wave(t, 480 + 90 * k + 40 * spread));
        }
        [[fallthrough]];
    case Kind::DS18S20:
    case Kind::DS18B20: {
        // For n = 3 the sign is -1 and the period 600 + 180 = 780 seconds, so at t = 195, a
        // quarter period, the temperature is kDriftTemp below its start. The next line keeps the
        // result within -55 to 125.
        double temp = d.temp + sign * kDriftTemp * wave(t, 600 + 60 * spread);
        v.temp = temp < -55 ? -55 : temp > 125 ? 125 : temp;
        break;
    }
    case Kind::Counter: {
        // Dividing by 3600 turns watt-seconds into watt-hours. For n = 0 the cosine part is zero
        // after a full period of 900 seconds, so wh is then a quarter of kDriftWatts. Both
        // counters advance by the same amount and differ only in where they wrap.
        double wh = kDriftWatts / 3600 * load_seconds(t, 900 + 60 * spread, 0.5);
        v.counter = counted(d.counter, wh, 32);
        v.consumption = static_cast<uint16_t>(counted(d.consumption, wh, 16));
        break;
    }
    case Kind::Pulse:
        for (int k = 0; k < 2; ++k)
            v.pulses[k] = counted(d.pulses[k], kDriftPulses[k] * load_seconds(t, 900 + 120 * k + 60 * spread, 0.5), 32);
        break;
    }
    return v;
}

// Call it before command() so that the replies show the values of that moment. Without a drift
// line in the scenario it changes nothing.
void Bus::set_clock(double seconds) {
    if (!drift_) return;
    for (size_t i = 0; i < devices_.size() && i < scenario_.size(); ++i) {
        const bool output = devices_[i].output;  // switched by the daemon, not by the clock
        devices_[i] = drifted(scenario_[i], i, seconds);
        devices_[i].output = output;
    }
}

// ---------------------------------------------------------------------------
// Replies

enum class Cat { List, Poll, Other };

struct Reply {
    Cat cat = Cat::Other;
    // Points into devices_, so it holds only while no device is added; a Reply lives no longer
    // than one command() call.
    const Device* dev = nullptr;  // the device a poll reaches
    int input = -1;
    std::vector<std::string> lines;  // without their "\n"
    // A data line is kept as its parts until the faults have had their say.
    bool data = false;
    std::string head;  // "$N;r;"
    uint8_t bytes[9] = {};
};

namespace {

void set_data(Reply& r, unsigned long index, char tag, const Device& d, int input) {
    r.data = true;
    r.head = "$" + std::to_string(index) + ";" + tag + ";";
    device_bytes(d, input, r.bytes);
}

// The three group words are tested before IDs. A poll of an index without a device has no dev, so
// only "any" and "poll" match it. For the pulse inputs the name depends on the input polled, and
// the device's own ID "S0" matches nothing.
bool targets(const Fault& f, const Reply& r) {
    if (f.target == "any") return true;
    if (f.target == "list") return r.cat == Cat::List;
    if (f.target == "poll") return r.cat == Cat::Poll;
    if (!r.dev) return false;
    if (r.dev->kind == Kind::Pulse) return f.target == (r.input == 0 ? "S01" : "S02");
    return f.target == r.dev->id;
}

// Faults that alter data bytes need a data line. spoil() passes over a fault that does not fit
// without using up its count, so "any badcrc 1" waits through listings for the first real data
// reply.
bool fits(FaultKind k, const Reply& r) {
    switch (k) {
    case FaultKind::BadCrc:
    case FaultKind::Short:
    case FaultKind::Vanished:
    case FaultKind::Zeros:
    case FaultKind::BadCrc8:
    case FaultKind::NonHex:
    case FaultKind::Blanks:
        return r.data;
    case FaultKind::NoData:
        return r.cat == Cat::Poll;
    default:
        return true;
    }
}

}  // namespace

// What the adapter answers to one command, before faults.
Reply Bus::answer(const std::string& cmd, Answer& out) {
    Reply r;
    if (cmd == "$??") {
        r.lines = {"$?;v;adapter-sim 1"};
    } else if (cmd == "$L+" || cmd == "$L-") {
        r.lines = {cmd + ";set"};
    } else if (cmd == "$res") {
        for (Device& d : devices_) d.output = false;
        out.notes.push_back("reset, all outputs off");
        r.lines = {"$res;done"};
    } else if (cmd == "$?") {
        r.cat = Cat::List;
        // The S0 device is one line here although it takes two poll indexes, so places in the
        // listing after it do not equal poll indexes.
        for (const Device& d : devices_) {
            if (d.kind == Kind::Pulse)
                r.lines.push_back("$S0;" + std::to_string(d.pulses[0]) + ";" + std::to_string(d.pulses[1]));
            else
                r.lines.push_back("$?;o;" + d.id);
        }
    } else if (cmd.size() >= 2 && cmd[0] == '$' && cmd[1] >= '0' && cmd[1] <= '9') {
        size_t p = 1;
        while (p < cmd.size() && cmd[p] >= '0' && cmd[p] <= '9') ++p;
        std::string digits = cmd.substr(1, p - 1), suffix = cmd.substr(p);
        unsigned long index;
        bool sw_on = suffix == ";11" || suffix == ";33";
        bool sw_off = suffix == ";00" || suffix == ";22";
        // Matches the shape ";x;xx;xx" by its length and semicolons only. The contents are noted
        // in the log but not stored, and the reply is the device's normal data with the tag 'e'.
        bool eeprom = suffix.size() == 8 && suffix[0] == ';' && suffix[2] == ';' && suffix[5] == ';';
        if (!to_ulong(digits, 1000000, index) || !(suffix.empty() || sw_on || sw_off || eeprom)) {
            r.lines = {"$;err;unknown"};
            return r;
        }
        r.cat = Cat::Poll;
        // The error line repeats the digits as sent, while a data line prints the parsed number:
        // "$007" gives "$007;r;no device" or a line starting with "$7;r;".
        if (index >= table_.size()) {
            r.lines = {"$" + digits + ";r;no device"};
            return r;
        }
        Device& d = devices_[table_[index].dev];
        int input = table_[index].input;
        r.dev = &d;
        r.input = input;
        // Switching comes before set_data() so that the reply already shows the new state in byte
        // 7. A switch command to a device that is not a board is answered like a plain poll.
        if ((sw_on || sw_off) && is_board(d)) {
            d.output = sw_on;
            out.notes.push_back("output " + std::to_string(index) + (sw_on ? " on" : " off"));
        }
        if (eeprom) out.notes.push_back("eeprom " + std::to_string(index) + " " + suffix.substr(1));
        set_data(r, index, eeprom ? 'e' : 'r', d, input);
    } else {
        r.lines = {"$;err;unknown"};
    }
    return r;
}

// ---------------------------------------------------------------------------
// Faults

std::string Bus::garbage_line() {
    std::string s;
    for (int i = 0; i < 48; ++i) {
        // A linear congruential generator whose state stays in the Bus: runs with the same
        // commands and faults get the same noise, yet successive lines differ. The byte comes from
        // bits 16 to 23 because the lowest bits of such a generator repeat after few steps.
        seed_ = seed_ * 1103515245u + 12345u;
        char c = static_cast<char>((seed_ >> 16) & 0xFF);
        // A line feed would end the line early; "??" would make the daemon
        // send its retry line feed, which is a fault of another kind.
        if (c == '\n' || c == '?') c = '~';
        s += c;
    }
    // Two NUL bytes at fixed places make sure each noise line has bytes at which C string
    // functions would stop.
    s[5] = 0;
    s[30] = 0;
    return s;
}

namespace {

// A data line whose bytes went wrong between the device and the adapter:
// the adapter's check byte is right for whatever it sends.
void bus_fault(Reply& r, FaultKind k, Answer& out) {
    switch (k) {
    case FaultKind::Vanished:
        out.notes.push_back("fault vanished");
        memset(r.bytes, 0xFF, sizeof r.bytes);
        break;
    case FaultKind::Zeros:
        out.notes.push_back("fault zeros");
        memset(r.bytes, 0, sizeof r.bytes);
        break;
    case FaultKind::BadCrc8:
        out.notes.push_back("fault badcrc8");
        // Flipping one bit guarantees a value different from the one before, and the sum is taken
        // afterwards, so only the CRC-8 is wrong.
        r.bytes[8] ^= 0x01;
        break;
    case FaultKind::NonHex:
        out.notes.push_back("fault nonhex");
        // These lines carry neither check byte nor " OK", so the function returns before the line
        // below would rebuild them from the bytes.
        r.lines = {r.head + std::string(40, 'Z')};
        return;
    case FaultKind::Blanks:
        out.notes.push_back("fault blanks");
        r.lines = {r.head + std::string(40, ' ')};
        return;
    default:
        return;
    }
    r.lines = {r.head + data_field(r.bytes, false)};
}

}  // namespace

// Applies the faults that match this reply. Returns the delay in ms.
long Bus::spoil(Reply& r, Answer& out) {
    long delay = 0;
    bool have_delay = false, have_content = false;
    FaultKind content = FaultKind::Qq;
    for (Fault& f : faults_) {
        if (f.left == 0 || !targets(f, r) || !fits(f.kind, r)) continue;
        if (f.kind == FaultKind::Flood) continue;  // see flood()
        if (f.kind == FaultKind::Late) {
            if (have_delay) continue;
            have_delay = true;
            delay = f.ms;
        } else {
            if (have_content) continue;
            have_content = true;
            content = f.kind;
        }
        // Counts stop at 0, which means used up; a negative count is never lowered and so never
        // runs out.
        if (f.left > 0) --f.left;
    }
    if (have_delay) out.notes.push_back("fault late " + std::to_string(delay));
    if (!have_content) {
        // The normal path for a data line: its text is first made here. Other replies already have
        // their lines from answer().
        if (r.data) r.lines = {r.head + data_field(r.bytes, false)};
        return delay;
    }
    switch (content) {
    case FaultKind::Qq:
        out.notes.push_back("fault qq");
        r.lines = {"??"};
        break;
    case FaultKind::BadCrc:
        out.notes.push_back("fault badcrc");
        r.lines = {r.head + data_field(r.bytes, true)};
        break;
    case FaultKind::Short:
        out.notes.push_back("fault short");
        // Twenty characters are seven whole bytes without the blank after the last, so the cut
        // falls between bytes and the check byte is missing.
        r.lines = {r.head + data_field(r.bytes, false).substr(0, 20)};
        break;
    case FaultKind::NoReply:
        out.notes.push_back("fault noreply");
        r.lines.clear();
        break;
    case FaultKind::Garbage:
        out.notes.push_back("fault garbage");
        r.lines = {garbage_line()};
        break;
    case FaultKind::Long: {
        out.notes.push_back("fault long");
        std::string s;
        for (int i = 0; i < 600; ++i) s += "0123456789ABCDEF"[i % 16];
        r.lines = {s};
        break;
    }
    case FaultKind::NoData:
        out.notes.push_back("fault nodata");
        // Without a device, the reply is cut after its second semicolon: "$99;r;no device" becomes
        // "$99;r;". lines[0] exists because fits() lets this kind through only for polls, which
        // have either data or that one line.
        r.lines = {r.data ? r.head : r.lines[0].substr(0, r.lines[0].find(';', r.lines[0].find(';') + 1) + 1)};
        break;
    case FaultKind::Hangup:
        out.notes.push_back("fault hangup");
        out.hangup = true;
        r.lines.clear();
        break;
    case FaultKind::Vanished:
    case FaultKind::Zeros:
    case FaultKind::BadCrc8:
    case FaultKind::NonHex:
    case FaultKind::Blanks:
        bus_fault(r, content, out);
        break;
    case FaultKind::Late:
    case FaultKind::Flood:
        break;
    }
    return delay;
}

// ---------------------------------------------------------------------------
// Stray-line flood: lines the adapter sends unasked, faster than the daemon
// waits for a reply, so that every line restarts its wait.

std::string stray_line(unsigned long n) { return "$;stray;" + std::to_string(n); }

// The first matching flood fault starts the flood; the reply stays as it is.
long Bus::flood(const Reply& r, Answer& out) {
    for (Fault& f : faults_) {
        if (f.kind != FaultKind::Flood || f.left == 0 || !targets(f, r)) continue;
        // The count drops for each matching command, even when a flood is already running.
        if (f.left > 0) --f.left;
        out.notes.push_back("fault flood " + std::to_string(f.ms));
        return f.ms;
    }
    return 0;
}

Answer Bus::command(const std::string& line) {
    Answer out;
    std::string cmd = line;
    if (cmd.empty()) {
        if (!have_last_) {
            out.lines = {"$;err;unknown"};
            return out;
        }
        cmd = last_cmd_;
    } else {
        last_cmd_ = cmd;
        have_last_ = true;
    }
    Reply r = answer(cmd, out);
    out.flood_ms = flood(r, out);
    out.delay_ms = spoil(r, out);
    out.lines = r.lines;
    return out;
}

}  // namespace sim
