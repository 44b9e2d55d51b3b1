// A clock the test moves itself, for the recorder's clock seam: the wall
// clock stands at a fixed time until the test moves it, and a pause moves
// both clocks on by what it asked for, after what the test wants done while
// the recorder waits (another process writing a file, say).
#pragma once
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <functional>
#include <vector>

#include "recorder/clock.h"

struct FakeClock : recorder::Clock {
    double wall = 1773144000;  // 2026-03-10 12:00:00 UTC
    long long mono = 0;
    std::vector<int> slept;              // every pause asked for, in ms
    std::function<void()> during_sleep;  // run in each pause, when set

    double now() const override { return wall; }
    long long monotonic_ms() const override { return mono; }
    void sleep_ms(int ms) override {
        slept.push_back(ms);
        if (during_sleep) during_sleep();
        advance(ms / 1000.0);
    }
    void advance(double seconds) {
        wall += seconds;
        mono += std::llround(seconds * 1000);
    }
};

// The time the file system gives a file written now in dir: for a fake
// clock that must agree with the modification times of files the test
// writes (the recorder takes a reading dated ahead of its clock for wrong).
inline double file_system_now(const std::string& dir) {
    const std::string probe = dir + "/.clock-probe";
    { std::ofstream(probe) << "now"; }
    struct stat st;
    double t = stat(probe.c_str(), &st) == 0 ? static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 : 0;
    std::remove(probe.c_str());
    return t;
}
