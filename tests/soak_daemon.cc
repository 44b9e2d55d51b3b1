// A long run of the real daemon: 20 devices and the two pulse inputs for 30
// cycles, with a board switched on, EEPROM commands now and then and a few
// wrong check bytes. The daemon runs for months; whatever it holds after the
// first cycle it must hold after the last, no more.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "e2e_running.h"
#include "testutil.h"

namespace {

constexpr int kCycles = 30;

const char* kBus =
    "generate ds18b20 12\n"
    "generate ds18s20 6\n"
    "counter 1D00000000000001 1843250 412\n"
    "multi 28AA00000000000B 22.5 48 61 37\n"
    "s0 96420 35117\n";

const char* kConfig =
    "1D00000000000001;meter;KX-PC\n"
    "28AA00000000000B;climate;KX-ENV\n"
    "S01;heating;800\n"
    "S02;water;1000\n";

struct Usage {
    int fds = -1;
    long rss_kb = -1;   // resident, all of it
    long anon_kb = -1;  // resident and not backed by a file: heap, stack, data
    long size_kb = -1;  // every mapping, resident or not
    std::string fd_list;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        u.fds = 0;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ++u.fds;
            char target[512] = {};
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            u.fd_list += std::string(e->d_name) + "->" + (n > 0 ? target : "?") + " ";
        }
        closedir(d);
    }
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string l; std::getline(status, l);)
        if (l.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(l.substr(6));
        else if (l.rfind("RssAnon:", 0) == 0) u.anon_kb = std::stol(l.substr(8));
        else if (l.rfind("VmSize:", 0) == 0) u.size_kb = std::stol(l.substr(7));
    return u;
}

// A raw file as the daemon keeps it: nine hex pairs, each with its blank,
// and the line end.
bool hex_pairs(const std::string& raw) {
    if (raw.size() != 28 || raw.back() != '\n') return false;
    for (size_t i = 0; i < 27; ++i) {
        bool digit = (raw[i] >= '0' && raw[i] <= '9') || (raw[i] >= 'A' && raw[i] <= 'F');
        if (i % 3 == 2 ? raw[i] != ' ' : !digit) return false;
    }
    return true;
}

// The nine bytes of a raw file ("2B 00 4B ..."), the check byte cut off.
std::vector<unsigned> raw_bytes(const std::string& raw) {
    std::vector<unsigned> b;
    for (size_t i = 0; i + 1 < raw.size() && b.size() < 9; i += 3) b.push_back(std::stoul(raw.substr(i, 2), nullptr, 16));
    return b;
}

// The value file a raw reply must give, by the device's name.
std::string value_from_raw(const std::string& name, const std::vector<unsigned>& b) {
    char buf[256];
    int raw = static_cast<int>(b[0] | b[1] << 8);
    if (raw > 0x7FFF) raw -= 0x10000;
    if (name == "meter") {
        snprintf(buf, sizeof buf, "%u;%u;%u\ncounter [Wh]; consumption[Wh]; limit/LED\n",
                 b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, b[4] | b[5] << 8, (b[7] & 0x80) ? 1u : 0u);
    } else if (name == "climate") {
        snprintf(buf, sizeof buf, "%7.3f;%u;%u;%u;%u\nT[\xC2\xB0" "C];rLf[%%];rLi[%%];rLq[%%];limit/LED\n", raw / 16.0,
                 b[2], b[4], b[6], (b[7] & 0x80) ? 1u : 0u);
    } else if (name.compare(0, 2, "10") == 0) {
        snprintf(buf, sizeof buf, "%.1f\n", raw / 2.0);
    } else {
        snprintf(buf, sizeof buf, "%.3f\n", raw / 16.0);
    }
    return buf;
}

TEST(Soak, ThirtyCyclesHoldNoMoreThanTheFirst) {
    TempDir work, logs;
    std::string out = work.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    write_text(work.file("quillbrix-config.txt"), kConfig);
    write_text(out + "/metero.txt", "1\n");
    write_text(out + "/climateo.txt", "1;0A;FF\n");
    Sim sim(work.path, kBus, {"poll badcrc 3"});
    // The same program under another name: the single-instance test of a
    // test run beside this one (another build on the same machine) ends
    // every process by the daemon's name, and this one runs for minutes.
    const std::string daemon = logs.file("soak-daemon");
    write_text(daemon, read_file(QB_DAEMON));
    ASSERT_EQ(chmod(daemon.c_str(), 0755), 0);
    Running d({daemon, sim.link, "out/", "-m"}, work.path, logs.path);

    ASSERT_TRUE(wait_list_commands(sim, 2, 60000, &d)) << d.why();
    const Usage first = usage_of(d.pid);
    ASSERT_GT(first.fds, 0);
    ASSERT_GT(first.rss_kb, 0);
    for (int cycle = 2; cycle <= kCycles; ++cycle) {
        // Another EEPROM command every fifth cycle, so the log keeps growing.
        if (cycle % 5 == 0) write_text(out + "/climateo.txt", "1;0A;FF\n");
        ASSERT_TRUE(wait_list_commands(sim, cycle + 1, 60000, &d)) << "cycle " << cycle << ": " << d.why();
    }
    const Usage last = usage_of(d.pid);
    d.stop();

    // The standard three and the serial line, nothing else.
    EXPECT_EQ(first.fds, 4) << first.fd_list;
    EXPECT_EQ(last.fds, first.fds) << "after the first cycle: " << first.fd_list << "\nat the end: " << last.fd_list;
    // The daemon's own resident memory (heap, stack, data) and every mapping
    // to the kilobyte. The resident pages of the program's and libraries'
    // code are not compared: how many of them the kernel maps in at a fault
    // depends on what other processes have in the page cache.
    EXPECT_EQ(last.anon_kb, first.anon_kb);
    EXPECT_EQ(last.size_kb, first.size_kb);
    printf("open descriptors %d -> %d (%s); resident memory %ld kB -> %ld kB, of it the daemon's own %ld kB -> %ld kB; "
           "mappings %ld kB -> %ld kB\n",
           first.fds, last.fds, last.fd_list.c_str(), first.rss_kb, last.rss_kb, first.anon_kb, last.anon_kb,
           first.size_kb, last.size_kb);
    EXPECT_EQ(d.err(), "");

    // Every device's value file holds the reading its last raw reply gives.
    int values = 0;
    for (const std::string& f : list_files(out)) {
        if (f.size() < 6 || f.compare(f.size() - 5, 5, "v.txt") != 0) continue;
        ++values;
        std::string name = f.substr(0, f.size() - 5);
        std::string value = read_file(out + "/" + f);
        if (name == "heating") {
            EXPECT_EQ(value, "120525\n");  // 96420 impulses at 800 per kWh
            continue;
        }
        if (name == "water") {
            EXPECT_EQ(value, "35117\n");
            continue;
        }
        std::string raw = read_file(out + "/" + name + ".txt");
        ASSERT_TRUE(hex_pairs(raw)) << name << ": " << raw;
        EXPECT_EQ(value, value_from_raw(name, raw_bytes(raw))) << name;
    }
    EXPECT_EQ(values, 22);
    EXPECT_EQ(read_file(out + "/meterv.txt").substr(0, 14), "1843250;412;1\n");

    // The error log and the EEPROM log grew by whole lines.
    std::string errlog = read_file(out + "/err.txt");
    EXPECT_EQ(std::count(errlog.begin(), errlog.end(), '\n'), 3);
    std::string elog = read_file(out + "/climatee.txt");
    EXPECT_EQ(std::count(elog.begin(), elog.end(), '\n'), 1 + kCycles / 5);
}

}  // namespace
