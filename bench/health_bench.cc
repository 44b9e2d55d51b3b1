// bench-health [LINES]: the bus's health taking a daemon's err.txt of LINES
// lines (default 100000) at start-up, from a fresh start, beside the least
// any reader of the file does (read it in the same chunks and find its line
// ends); and a look at the log that did not grow, beside one bare stat().
// Five runs each, the median. Prints one table; nothing here is a test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "recorder/bus_health.h"

using namespace recorder;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Lines as the daemon writes them: 60 sensors, every kind of entry, a
// minute apart, ending now.
void make_log(const std::string& path, long lines, double now) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    const char* fields[] = {"50 05 4B 46 7F FF 0C 10 1C 9D ", "FF FF FF FF FF FF FF FF FF ",
                            "00 00 00 00 00 00 00 00 00 ", "50 05 4B 46 7F FF 0C 10 1D "};
    for (long i = 0; i < lines; ++i) {
        time_t t = static_cast<time_t>(now - (lines - i) * 60.0 / 100);
        struct tm tm;
        localtime_r(&t, &tm);
        char name[32];
        snprintf(name, sizeof name, "28FF%012lX", i % 60);
        const char* marker = i % 2 ? "err crc bus" : "err cnc ser";
        if (i % 97 == 0)
            fprintf(f, "%02d.%02d.%d %02d:%02d:%02d;%sv.txt;err not a regular file;symlink;\n", tm.tm_mday,
                    tm.tm_mon + 1, tm.tm_year - 100, tm.tm_hour, tm.tm_min, tm.tm_sec, name);
        else
            fprintf(f, "%02d.%02d.%d %02d:%02d:%02d;%s;%s;%s;\n", tm.tm_mday, tm.tm_mon + 1, tm.tm_year - 100,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, name, marker, fields[i % 4]);
    }
    fclose(f);
}

// The least: the file read in 64 KiB chunks, its line ends counted.
long baseline(const std::string& path) {
    static char buf[1 << 16];
    int fd = open(path.c_str(), O_RDONLY);
    long n = 0;
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) break;
        for (const char* p = buf; (p = static_cast<const char*>(memchr(p, '\n', buf + got - p))); ++p) ++n;
    }
    close(fd);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    long lines = argc > 1 ? atol(argv[1]) : 100000;
    char tmpl[] = "/tmp/bench-health-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl, log = dir + "/err.txt", state = dir + "/bus-health.state";
    const double now = static_cast<double>(time(nullptr));
    make_log(log, lines, now);
    struct stat st;
    stat(log.c_str(), &st);

    std::map<std::string, std::string> names;
    for (int i = 0; i < 60; ++i) {
        char n[32];
        snprintf(n, sizeof n, "28FF%012X", i);
        names[n] = n;
    }

    std::vector<double> base, take, idle, bare;
    uint64_t idle_reads = 0, taken = 0;
    for (int run = 0; run < 5; ++run) {
        baseline(log);  // the file in the page cache for both
        auto t0 = Clock::now();
        long counted = baseline(log);
        base.push_back(seconds_since(t0));
        if (counted != lines) fprintf(stderr, "baseline counted %ld lines\n", counted);

        unlink(state.c_str());
        BusHealth h;
        std::string err;
        t0 = Clock::now();
        h.start({log, state}, err);
        h.set_names(names);
        if (!h.poll(now, err) || !h.save(err)) fprintf(stderr, "%s\n", err.c_str());
        take.push_back(seconds_since(t0));
        taken = h.stats().lines;

        const int looks = 100000;
        uint64_t reads = h.stats().reads;
        t0 = Clock::now();
        for (int i = 0; i < looks; ++i) h.poll(now, err);
        idle.push_back(seconds_since(t0) / looks);
        idle_reads = h.stats().reads - reads;
        t0 = Clock::now();
        for (int i = 0; i < looks; ++i) stat(log.c_str(), &st);
        bare.push_back(seconds_since(t0) / looks);
    }
    unlink(log.c_str());
    unlink(state.c_str());
    rmdir(dir.c_str());

    double b = median(base), t = median(take), i = median(idle), s = median(bare);
    printf("err.txt of %ld lines, %.1f MB; %llu lines taken\n\n", lines, st.st_size / 1e6,
           static_cast<unsigned long long>(taken));
    printf("| figure | health | baseline | ratio | goal | met |\n|---|---|---|---|---|---|\n");
    printf("| log taken at start-up, ms (baseline: read and count line ends) | %.1f | %.1f | %.1f | < 1000 ms | %s |\n",
           t * 1e3, b * 1e3, t / b, t < 1 ? "yes" : "no");
    printf("| look at a log that did not grow, µs (baseline: one stat) | %.2f | %.2f | %.2f | no read | %s |\n",
           i * 1e6, s * 1e6, i / s, idle_reads == 0 ? "yes" : "no");
    printf("| reads in 100000 such looks | %llu | 0 | – | 0 | %s |\n", static_cast<unsigned long long>(idle_reads),
           idle_reads == 0 ? "yes" : "no");
    return 0;
}
