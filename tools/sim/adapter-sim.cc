// adapter-sim: a stand-in for the USB 1-Wire bus adapter, on a pseudo-terminal.
//
//   adapter-sim --scenario FILE --link PATH [--log FILE] [--fault FAULT]...
//               [--exit-after SECONDS] [--line-time SPEED|terminal]
//
// The scenario file lists the devices on the simulated bus in listing order
// and may add faults; the daemon under test opens PATH like a serial port.
// Every command received and every line sent goes to the log, so tests can
// check what the daemon said and in which order.
//
// --line-time makes every line take as long as it would on a serial line at
// SPEED baud ("terminal": the speed the client has set on the terminal, read
// at every command): ten bits a character, a command answered only once it
// has arrived, the reply lines one after another.
//
// The scenario's items and the faults are described in bus.h, the bus model
// that answers each command; this file is its terminal: the pty, the log,
// the replies held back by "late" and the loop that waits for all of them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus.h"
#include "options.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& msg) {
    fprintf(stderr, "adapter-sim: %s\n", msg.c_str());
    exit(2);
}

std::string read_scenario(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        perror(path);
        exit(2);
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// What --help prints: an option, an item or a fault kind that the simulator
// takes has a line here that begins with its name.
const char kUsage[] =
    "usage: adapter-sim --scenario FILE --link PATH [--log FILE] [--fault FAULT]...\n"
    "                   [--exit-after SECONDS] [--line-time SPEED|terminal]\n"
    "\n"
    "A stand-in for the USB 1-Wire bus adapter, on a pseudo-terminal: the daemon\n"
    "opens PATH as its serial port. At start it prints \"pty /dev/pts/N\" and runs\n"
    "until SIGTERM or SIGINT, --exit-after or a hangup fault.\n"
    "\n"
    "Options:\n"
    "  --scenario FILE   the devices on the simulated bus and faults (needed)\n"
    "  --link PATH       the symlink to the terminal, made here (needed); an old\n"
    "                    symlink at PATH is replaced, and removed at the end\n"
    "  --log FILE        append every command received (\"<\"), line sent (\">\")\n"
    "                    and note (\"#\") to FILE\n"
    "  --fault FAULT     one more fault, after those of the scenario; repeatable\n"
    "  --exit-after SECONDS  end after SECONDS\n"
    "  --line-time SPEED|terminal  each line takes as long as on a serial line at\n"
    "                    SPEED baud, 8N1; \"terminal\": at the speed the client set\n"
    "  -h, --help        print this and end\n"
    "\n"
    "Scenario items, one a line, in listing order (\"#\" starts a comment):\n"
    "  ds18s20 ID TEMP   a DS18S20 temperature sensor (0.5 degC steps)\n"
    "  ds18b20 ID TEMP   a DS18B20 temperature sensor (1/16 degC steps)\n"
    "  counter ID COUNTER CONSUMPTION  a pulse-counter board (32 and 16 bits)\n"
    "  multi ID TEMP RLF RLI RLQ  a multi-sensor board: a temperature and three\n"
    "                    levels of 0 to 255\n"
    "  s0 COUNT1 COUNT2  the adapter's two S0 pulse inputs (S01 and S02)\n"
    "  generate ds18b20|ds18s20 N  N sensors with made-up valid ROM codes\n"
    "  drift             the values move with the clock (waves, growing counters)\n"
    "  fault FAULT       a fault, as for --fault\n"
    "\n"
    "FAULT is \"TARGET KIND [COUNT]\": TARGET a device ID, S01 or S02 (the pulse\n"
    "inputs), list (the listing), poll (every poll) or any; COUNT the replies it\n"
    "spoils (default all). The first fault listed that matches a reply changes\n"
    "its text, the first \"late\" delays it. KIND is one of:\n"
    "  qq                the reply is \"??\"\n"
    "  badcrc            a data line with a wrong check byte\n"
    "  short             a data line cut short\n"
    "  noreply           no reply\n"
    "  late MS           the reply as it is, MS milliseconds late\n"
    "  garbage           48 bytes of noise for the reply\n"
    "  long              a 600-character line for the reply\n"
    "  hangup            the simulator closes the terminal and ends\n"
    "  nodata            a poll's reply without its data\n"
    "  flood MS          the reply as it is; from then on a stray line every MS ms\n"
    "What the adapter reads off the bus goes wrong, with a right check byte:\n"
    "  vanished          nine bytes FF (a sensor gone from the bus)\n"
    "  zeros             nine bytes 00 (a shorted bus)\n"
    "  badcrc8           byte 8 not the CRC-8 of bytes 0 to 7\n"
    "  nonhex            forty \"Z\" for the data field\n"
    "  blanks            forty blanks for the data field\n";

sim::Bus bus;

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

// ---------------------------------------------------------------------------
// Stray-line flood (the fault "flood MS"): once started, a line every
// flood_every, unasked, until the simulator ends.

Clock::duration flood_every{0};
Clock::time_point flood_next = Clock::time_point::max();
unsigned long flood_sent = 0;

void flood_start(long ms) {
    if (flood_next != Clock::time_point::max()) return;  // already flooding
    flood_every = std::chrono::milliseconds(ms);
    flood_next = Clock::now() + flood_every;
}

void flood_due(Clock::time_point now) {
    for (int burst = 0; flood_next <= now && burst < 1000; ++burst) {
        emit({sim::stray_line(++flood_sent)});
        flood_next += flood_every;
    }
    if (flood_next <= now) flood_next = now + flood_every;  // far behind: no catching up
}

// ---------------------------------------------------------------------------
// Line time

long line_speed = 0;          // baud; 0: lines take no time; -1: the terminal's speed
Clock::time_point line_free;  // when the last line sent will have left

long terminal_speed() {
    termios t;
    if (tcgetattr(slave_fd, &t) != 0) return 0;
    switch (cfgetospeed(&t)) {
    case B300: return 300;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

// n characters at baud, 8N1: a start bit, eight data bits, a stop bit.
Clock::duration on_the_line(size_t n, long baud) {
    return std::chrono::microseconds(static_cast<long long>(n) * 10 * 1000000 / baud);
}

// The reply to a command of cmd_len characters (its line end included) that
// arrived just now: each line is due when its last character has left.
void send_timed(size_t cmd_len, const std::vector<std::string>& lines, long delay_ms, long baud) {
    Clock::time_point t = Clock::now() + on_the_line(cmd_len, baud) + std::chrono::milliseconds(delay_ms);
    for (const std::string& l : lines) {
        if (t < line_free) t = line_free;
        t += on_the_line(l.size() + 1, baud);
        later.push_back({t, {l}});
        line_free = t;
    }
}

void handle(std::string cmd) {
    size_t cmd_len = cmd.size() + 1;
    if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
    log_line("<", cmd);
    sim::Answer a = bus.command(cmd);
    for (const std::string& n : a.notes) note(n);
    if (a.hangup) quit(0);
    if (a.flood_ms > 0) flood_start(a.flood_ms);
    long baud = line_speed < 0 ? terminal_speed() : line_speed;
    if (baud > 0)
        send_timed(cmd_len, a.lines, a.delay_ms, baud);
    else if (a.delay_ms > 0)
        later.push_back({Clock::now() + std::chrono::milliseconds(a.delay_ms), a.lines});
    else
        emit(a.lines);
}

// The bus's clock for the drift: seconds since the simulator started, on
// the monotonic clock, so a step of the wall clock moves no value.
void drift_clock(Clock::time_point start) {
    bus.set_clock(std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenario = nullptr;
    const char* log_path = nullptr;
    double exit_after = -1;
    std::vector<std::string> cli_faults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const sim::Option* opt = nullptr;
        for (const sim::Option& o : sim::kOptions)
            if (a == o.name) opt = &o;
        if (!opt) fail("unknown option " + a + " (--help lists them)");
        if (!opt->value) {  // --help, -h
            fputs(kUsage, stdout);
            exit(fflush(stdout) == 0 ? 0 : 1);
        }
        if (i + 1 >= argc) fail("missing value after " + a);
        const char* v = argv[++i];
        if (a == "--scenario") scenario = v;
        else if (a == "--link") link_path = v;
        else if (a == "--log") log_path = v;
        else if (a == "--fault") cli_faults.push_back(v);
        else if (a == "--exit-after") {
            if (!sim::to_double(v, exit_after) || exit_after < 0) fail("bad --exit-after value");
        } else if (a == "--line-time") {
            double b;
            if (std::string(v) == "terminal")
                line_speed = -1;
            else if (sim::to_double(v, b) && b >= 1 && b <= 10000000 && b == static_cast<long>(b))
                line_speed = static_cast<long>(b);
            else
                fail("bad --line-time value (a speed in baud, or terminal)");
        } else
            fail("unknown option " + a);
    }
    if (!scenario || link_path.empty())
        fail("usage: adapter-sim --scenario FILE --link PATH [--log FILE] [--fault FAULT]... [--exit-after SECONDS] "
             "[--line-time SPEED|terminal]");

    try {
        bus.load(read_scenario(scenario), scenario);
        for (const std::string& s : cli_faults) bus.add_fault(s, "--fault: ");
    } catch (const sim::BadScenario& e) {
        fail(e.what());
    }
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
        flood_due(now);
        flush_out();

        Clock::time_point wake = Clock::time_point::max();
        if (bounded) wake = end;
        if (flood_next < wake) wake = flood_next;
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
            drift_clock(start);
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
