// adapter-sim: a stand-in for the USB 1-Wire bus adapter, on a pseudo-terminal.
//
//   adapter-sim --scenario FILE --link PATH [--log FILE] [--fault FAULT]...
//               [--exit-after SECONDS]
//
// The scenario file lists the devices on the simulated bus in listing order
// and may add faults; the daemon under test opens PATH like a serial port.
// Every command received and every line sent goes to the log, so tests can
// check what the daemon said and in which order.
//
// Scenario items, one a line ("#" starts a comment):
//   ds18s20 ID TEMP | ds18b20 ID TEMP | counter ID COUNTER CONSUMPTION
//   multi ID TEMP RLF RLI RLQ | s0 COUNT1 COUNT2 | generate KIND N | fault FAULT
// FAULT is "TARGET KIND [COUNT]": TARGET a device ID (S01/S02 for the pulse
// inputs), list, poll or any; KIND qq, badcrc, short, noreply, late MS,
// garbage, long, hangup or nodata; COUNT the replies it spoils (default all).
// Where several faults match a reply, the first one listed changes its text
// and the first "late" delays it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The bus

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

enum class FaultKind { Qq, BadCrc, Short, NoReply, Late, Garbage, Long, Hangup, NoData };

struct Fault {
    std::string target;  // device ID, "list", "poll" or "any"
    FaultKind kind;
    long ms = 0;
    long left = -1;  // replies still to spoil; -1 for all of them
};

std::vector<Device> devices;
std::vector<Entry> table;
std::vector<Fault> faults;

// ---------------------------------------------------------------------------
// Small helpers

[[noreturn]] void fail(const std::string& msg) {
    fprintf(stderr, "adapter-sim: %s\n", msg.c_str());
    exit(2);
}

// Dallas/Maxim 1-Wire CRC-8, x^8+x^5+x^4+1, bit-reflected.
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

bool to_double(const std::string& s, double& v) {
    char* end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    return !s.empty() && *end == 0 && errno == 0 && std::isfinite(v);
}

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

// ---------------------------------------------------------------------------
// Scenario and fault parsing

// `where` names the scenario line or the option the fault came from.
Fault parse_fault(const std::string& text, const std::string& where) {
    auto fail = [&](const std::string& msg) { ::fail(where + msg); };
    std::vector<std::string> t = split_blanks(text);
    if (t.size() < 2) fail("fault needs TARGET KIND [COUNT]: '" + text + "'");
    Fault f;
    f.target = t[0];
    const std::string& k = t[1];
    size_t next = 2;
    if (k == "qq") f.kind = FaultKind::Qq;
    else if (k == "badcrc") f.kind = FaultKind::BadCrc;
    else if (k == "short") f.kind = FaultKind::Short;
    else if (k == "noreply") f.kind = FaultKind::NoReply;
    else if (k == "garbage") f.kind = FaultKind::Garbage;
    else if (k == "long") f.kind = FaultKind::Long;
    else if (k == "hangup") f.kind = FaultKind::Hangup;
    else if (k == "nodata") f.kind = FaultKind::NoData;
    else if (k == "late") {
        f.kind = FaultKind::Late;
        unsigned long ms;
        if (t.size() < 3 || !to_ulong(t[2], 3600000, ms)) fail("late needs milliseconds: '" + text + "'");
        f.ms = static_cast<long>(ms);
        next = 3;
    } else
        fail("unknown fault kind '" + k + "'");
    if (t.size() > next) {
        unsigned long n;
        if (!to_ulong(t[next], 1000000000, n)) fail("bad fault count in '" + text + "'");
        f.left = static_cast<long>(n);
        ++next;
    }
    if (t.size() > next) fail("too many words in fault '" + text + "'");
    return f;
}

void add_device(const Device& d) {
    devices.push_back(d);
    size_t i = devices.size() - 1;
    if (d.kind == Kind::Pulse) {
        table.push_back({i, 0});
        table.push_back({i, 1});
    } else {
        table.push_back({i, -1});
    }
}

// Made-up ROM codes: family code, six serial bytes, CRC-8 of the first seven.
void generate(Kind kind, unsigned long n, std::set<std::string>& taken) {
    static uint32_t serial = 0;
    const uint8_t family = kind == Kind::DS18S20 ? 0x10 : 0x28;
    for (unsigned long made = 0; made < n;) {
        ++serial;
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

void load_scenario(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        perror(path);
        exit(2);
    }
    std::vector<std::string> lines;
    char buf[4096];
    std::string cur;
    while (fgets(buf, sizeof buf, f)) {
        cur += buf;
        if (!cur.empty() && cur.back() == '\n') {
            cur.pop_back();
            lines.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    fclose(f);

    std::set<std::string> taken;
    std::vector<std::pair<Kind, unsigned long>> wanted;  // generated after the rest, so no ID collides
    std::vector<size_t> gen_at;                          // where each generate line stands
    std::vector<Device> listed;
    for (size_t ln = 0; ln < lines.size(); ++ln) {
        std::string where = std::string(path) + ":" + std::to_string(ln + 1) + ": ";
        std::string line = lines[ln];
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::vector<std::string> t = split_blanks(line);
        if (t.empty()) continue;
        const std::string& what = t[0];
        Device d;
        double v;
        unsigned long u;
        if (what == "ds18s20" || what == "ds18b20") {
            if (t.size() != 3 || !to_double(t[2], v)) fail(where + "expected: " + what + " ID TEMP");
            d.kind = what == "ds18s20" ? Kind::DS18S20 : Kind::DS18B20;
            d.id = t[1];
            d.temp = v;
        } else if (what == "counter") {
            unsigned long c;
            if (t.size() != 4 || !to_ulong(t[2], 0xFFFFFFFFul, c) || !to_ulong(t[3], 0xFFFF, u))
                fail(where + "expected: counter ID COUNTER CONSUMPTION");
            d.kind = Kind::Counter;
            d.id = t[1];
            d.counter = static_cast<uint32_t>(c);
            d.consumption = static_cast<uint16_t>(u);
        } else if (what == "multi") {
            unsigned long a, b, c;
            if (t.size() != 6 || !to_double(t[2], v) || !to_ulong(t[3], 255, a) || !to_ulong(t[4], 255, b) ||
                !to_ulong(t[5], 255, c))
                fail(where + "expected: multi ID TEMP RLF RLI RLQ (percentages 0..255)");
            d.kind = Kind::Multi;
            d.id = t[1];
            d.temp = v;
            d.rlf = static_cast<uint8_t>(a);
            d.rli = static_cast<uint8_t>(b);
            d.rlq = static_cast<uint8_t>(c);
        } else if (what == "s0") {
            unsigned long a, b;
            if (t.size() != 3 || !to_ulong(t[1], 0xFFFFFFFFul, a) || !to_ulong(t[2], 0xFFFFFFFFul, b))
                fail(where + "expected: s0 COUNT1 COUNT2");
            d.kind = Kind::Pulse;
            d.id = "S0";
            d.pulses[0] = static_cast<uint32_t>(a);
            d.pulses[1] = static_cast<uint32_t>(b);
        } else if (what == "generate") {
            if (t.size() != 3 || (t[1] != "ds18b20" && t[1] != "ds18s20") || !to_ulong(t[2], 100000, u))
                fail(where + "expected: generate ds18b20|ds18s20 N");
            wanted.push_back({t[1] == "ds18s20" ? Kind::DS18S20 : Kind::DS18B20, u});
            gen_at.push_back(listed.size());
            continue;
        } else if (what == "fault") {
            faults.push_back(parse_fault(line.substr(line.find("fault") + 5), where));
            continue;
        } else {
            fail(where + "unknown item '" + what + "'");
        }
        if (d.kind != Kind::Pulse) taken.insert(d.id);
        listed.push_back(d);
    }

    // Lay out the bus: generated devices stand where their line stood.
    size_t g = 0;
    for (size_t i = 0; i <= listed.size(); ++i) {
        for (; g < gen_at.size() && gen_at[g] == i; ++g) generate(wanted[g].first, wanted[g].second, taken);
        if (i < listed.size()) add_device(listed[i]);
    }
}

// ---------------------------------------------------------------------------
// Log

FILE* logfile = nullptr;

void log_line(const char* mark, const std::string& text) {
    if (!logfile) return;
    std::string out = mark;
    if (!text.empty()) out += ' ';
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t') {
            char e[8];
            snprintf(e, sizeof e, "\\x%02X", c);
            out += e;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '\n';
    fputs(out.c_str(), logfile);
    fflush(logfile);
}

void note(const std::string& text) { log_line("#", text); }

// ---------------------------------------------------------------------------
// Replies

enum class Cat { List, Poll, Other };

struct Reply {
    Cat cat = Cat::Other;
    const Device* dev = nullptr;  // the device a poll reaches
    int input = -1;
    std::vector<std::string> lines;  // without their "\n"
    // A data line is kept as its parts until the faults have had their say.
    bool data = false;
    std::string head;  // "$N;r;"
    uint8_t bytes[9] = {};
};

// The device's nine data bytes as the adapter reads them off the bus.
void device_bytes(const Device& d, int input, uint8_t* b) {
    memset(b, 0, 9);
    switch (d.kind) {
    case Kind::DS18S20:
    case Kind::DS18B20: {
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
        uint32_t c = d.pulses[input < 0 ? 0 : input];
        for (int i = 0; i < 4; ++i) b[i] = (c >> (8 * i)) & 0xFF;
        b[4] = static_cast<uint8_t>(input + 1);
        break;
    }
    }
    b[8] = crc8(b, 8);
}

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

void set_data(Reply& r, unsigned long index, char tag, const Device& d, int input) {
    r.data = true;
    r.head = "$" + std::to_string(index) + ";" + tag + ";";
    device_bytes(d, input, r.bytes);
}

bool is_board(const Device& d) { return d.kind == Kind::Counter || d.kind == Kind::Multi; }

// What the adapter answers to one command, before faults.
Reply answer(const std::string& cmd) {
    Reply r;
    if (cmd == "$??") {
        r.lines = {"$?;v;adapter-sim 1"};
    } else if (cmd == "$L+" || cmd == "$L-") {
        r.lines = {cmd + ";set"};
    } else if (cmd == "$res") {
        for (Device& d : devices) d.output = false;
        note("reset, all outputs off");
        r.lines = {"$res;done"};
    } else if (cmd == "$?") {
        r.cat = Cat::List;
        for (const Device& d : devices) {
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
        bool eeprom = suffix.size() == 8 && suffix[0] == ';' && suffix[2] == ';' && suffix[5] == ';';
        if (!to_ulong(digits, 1000000, index) || !(suffix.empty() || sw_on || sw_off || eeprom)) {
            r.lines = {"$;err;unknown"};
            return r;
        }
        r.cat = Cat::Poll;
        if (index >= table.size()) {
            r.lines = {"$" + digits + ";r;no device"};
            return r;
        }
        Device& d = devices[table[index].dev];
        int input = table[index].input;
        r.dev = &d;
        r.input = input;
        if ((sw_on || sw_off) && is_board(d)) {
            d.output = sw_on;
            note("output " + std::to_string(index) + (sw_on ? " on" : " off"));
        }
        if (eeprom) note("eeprom " + std::to_string(index) + " " + suffix.substr(1));
        set_data(r, index, eeprom ? 'e' : 'r', d, input);
    } else {
        r.lines = {"$;err;unknown"};
    }
    return r;
}

// ---------------------------------------------------------------------------
// Faults

bool targets(const Fault& f, const Reply& r) {
    if (f.target == "any") return true;
    if (f.target == "list") return r.cat == Cat::List;
    if (f.target == "poll") return r.cat == Cat::Poll;
    if (!r.dev) return false;
    if (r.dev->kind == Kind::Pulse) return f.target == (r.input == 0 ? "S01" : "S02");
    return f.target == r.dev->id;
}

bool fits(FaultKind k, const Reply& r) {
    switch (k) {
    case FaultKind::BadCrc:
    case FaultKind::Short:
        return r.data;
    case FaultKind::NoData:
        return r.cat == Cat::Poll;
    default:
        return true;
    }
}

std::string garbage_line() {
    static uint32_t seed = 0x1D2C3B4Au;
    std::string s;
    for (int i = 0; i < 48; ++i) {
        seed = seed * 1103515245u + 12345u;
        char c = static_cast<char>((seed >> 16) & 0xFF);
        // A line feed would end the line early; "??" would make the daemon
        // send its retry line feed, which is a fault of another kind.
        if (c == '\n' || c == '?') c = '~';
        s += c;
    }
    s[5] = 0;
    s[30] = 0;
    return s;
}

[[noreturn]] void quit(int status);

// Applies the faults that match this reply. Returns the delay in ms.
long spoil(Reply& r) {
    long delay = 0;
    bool have_delay = false, have_content = false;
    FaultKind content = FaultKind::Qq;
    for (Fault& f : faults) {
        if (f.left == 0 || !targets(f, r) || !fits(f.kind, r)) continue;
        if (f.kind == FaultKind::Late) {
            if (have_delay) continue;
            have_delay = true;
            delay = f.ms;
        } else {
            if (have_content) continue;
            have_content = true;
            content = f.kind;
        }
        if (f.left > 0) --f.left;
    }
    if (have_delay) note("fault late " + std::to_string(delay));
    if (!have_content) {
        if (r.data) r.lines = {r.head + data_field(r.bytes, false)};
        return delay;
    }
    switch (content) {
    case FaultKind::Qq:
        note("fault qq");
        r.lines = {"??"};
        break;
    case FaultKind::BadCrc:
        note("fault badcrc");
        r.lines = {r.head + data_field(r.bytes, true)};
        break;
    case FaultKind::Short:
        note("fault short");
        r.lines = {r.head + data_field(r.bytes, false).substr(0, 20)};
        break;
    case FaultKind::NoReply:
        note("fault noreply");
        r.lines.clear();
        break;
    case FaultKind::Garbage:
        note("fault garbage");
        r.lines = {garbage_line()};
        break;
    case FaultKind::Long: {
        note("fault long");
        std::string s;
        for (int i = 0; i < 600; ++i) s += "0123456789ABCDEF"[i % 16];
        r.lines = {s};
        break;
    }
    case FaultKind::NoData:
        note("fault nodata");
        r.lines = {r.data ? r.head : r.lines[0].substr(0, r.lines[0].find(';', r.lines[0].find(';') + 1) + 1)};
        break;
    case FaultKind::Hangup:
        note("fault hangup");
        quit(0);
    case FaultKind::Late:
        break;
    }
    return delay;
}

// ---------------------------------------------------------------------------
// The pseudo-terminal

int master_fd = -1, slave_fd = -1;
std::string link_path, slave_path;
int sig_pipe[2] = {-1, -1};

void quit(int status) {
    if (master_fd >= 0) close(master_fd);
    if (slave_fd >= 0) close(slave_fd);
    // Only remove the link while it still points at our terminal.
    char target[512];
    ssize_t n = readlink(link_path.c_str(), target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        if (slave_path == target) unlink(link_path.c_str());
    }
    if (logfile) fclose(logfile);
    exit(status);
}

void on_signal(int) {
    char c = 1;
    ssize_t ignored = write(sig_pipe[1], &c, 1);
    (void)ignored;
}

void open_pty() {
    master_fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd < 0 || grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) {
        perror("posix_openpt");
        exit(2);
    }
    const char* name = ptsname(master_fd);
    if (!name) {
        perror("ptsname");
        exit(2);
    }
    slave_path = name;
    // Holding the slave open keeps the master from seeing a hang-up while
    // no client has the terminal open.
    slave_fd = open(name, O_RDWR | O_NOCTTY);
    if (slave_fd < 0) {
        perror(name);
        exit(2);
    }
    // Raw until the client sets the line up itself: no echo of our own
    // replies back to us, no line-end translation.
    termios t;
    if (tcgetattr(slave_fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_fd, TCSANOW, &t);
    }
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);

    struct stat st;
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) fail(link_path + " exists and is not a symlink");
        unlink(link_path.c_str());
    }
    if (symlink(name, link_path.c_str()) != 0) {
        perror(link_path.c_str());
        exit(2);
    }
}

struct Pending {
    Clock::time_point due;
    std::vector<std::string> lines;
};

std::vector<Pending> later;  // replies held back by "late", in order of arrival
std::string outq;            // bytes waiting for room in the terminal

void emit(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        log_line(">", l);
        outq += l;
        outq += '\n';
    }
}

void flush_out() {
    while (!outq.empty()) {
        ssize_t n = write(master_fd, outq.data(), outq.size());
        if (n <= 0) return;  // the client's input buffer is full: wait for POLLOUT
        outq.erase(0, static_cast<size_t>(n));
    }
}

std::string last_cmd;
bool have_last = false;

void handle(std::string cmd) {
    if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
    log_line("<", cmd);
    if (cmd.empty()) {
        // The retry line feed: the previous command is answered again, and
        // counted again against the faults.
        if (!have_last) {
            emit({"$;err;unknown"});
            return;
        }
        cmd = last_cmd;
    } else {
        last_cmd = cmd;
        have_last = true;
    }
    Reply r = answer(cmd);
    long delay = spoil(r);
    if (delay > 0)
        later.push_back({Clock::now() + std::chrono::milliseconds(delay), r.lines});
    else
        emit(r.lines);
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenario = nullptr;
    const char* log_path = nullptr;
    double exit_after = -1;
    std::vector<std::string> cli_faults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) fail("missing value after " + a);
        const char* v = argv[++i];
        if (a == "--scenario") scenario = v;
        else if (a == "--link") link_path = v;
        else if (a == "--log") log_path = v;
        else if (a == "--fault") cli_faults.push_back(v);
        else if (a == "--exit-after") {
            if (!to_double(v, exit_after) || exit_after < 0) fail("bad --exit-after value");
        } else
            fail("unknown option " + a);
    }
    if (!scenario || link_path.empty())
        fail("usage: adapter-sim --scenario FILE --link PATH [--log FILE] [--fault FAULT]... [--exit-after SECONDS]");

    load_scenario(scenario);
    for (const std::string& s : cli_faults) faults.push_back(parse_fault(s, "--fault: "));
    if (log_path) {
        logfile = fopen(log_path, "a");
        if (!logfile) {
            perror(log_path);
            exit(2);
        }
    }

    if (pipe(sig_pipe) != 0) {
        perror("pipe");
        exit(2);
    }
    fcntl(sig_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    open_pty();
    printf("pty %s\n", slave_path.c_str());
    fflush(stdout);

    const Clock::time_point start = Clock::now();
    const bool bounded = exit_after >= 0;
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded ? exit_after : 0));
    std::string inbuf;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (bounded && now >= end) quit(0);

        // Late replies whose time has come join the output in due order.
        for (size_t i = 0; i < later.size();) {
            if (later[i].due <= now) {
                emit(later[i].lines);
                later.erase(later.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        flush_out();

        Clock::time_point wake = Clock::time_point::max();
        if (bounded) wake = end;
        for (const Pending& p : later)
            if (p.due < wake) wake = p.due;
        int timeout = -1;
        if (wake != Clock::time_point::max()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
            timeout = ms < 0 ? 0 : static_cast<int>(ms);
        }

        pollfd fds[2] = {{master_fd, static_cast<short>(POLLIN | (outq.empty() ? 0 : POLLOUT)), 0},
                         {sig_pipe[0], POLLIN, 0}};
        int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            perror("poll");
            quit(1);
        }
        if (n <= 0) continue;
        if (fds[1].revents & POLLIN) quit(0);
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(fds[0].revents & POLLIN)) quit(1);
        if (fds[0].revents & POLLIN) {
            char buf[4096];
            ssize_t got = read(master_fd, buf, sizeof buf);
            if (got > 0) inbuf.append(buf, static_cast<size_t>(got));
            for (size_t nl; (nl = inbuf.find('\n')) != std::string::npos;) {
                std::string cmd = inbuf.substr(0, nl);
                inbuf.erase(0, nl + 1);
                handle(cmd);
            }
            // No command is that long: a client that never ends its line
            // must not make us hoard its bytes.
            if (inbuf.size() > 4096) {
                handle(inbuf);
                inbuf.clear();
            }
        }
        if (fds[0].revents & POLLOUT) flush_out();
    }
}
