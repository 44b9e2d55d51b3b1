/*
 * Reads the system's two clocks and pauses the caller, converting between timespec and seconds or
 * whole milliseconds.
 */
#include "recorder/clock.h"

#include <time.h>

#include <cerrno>

namespace recorder {

double SystemClock::now() const {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long long SystemClock::monotonic_ms() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SystemClock::sleep_ms(int ms) {
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    // A signal that cuts the pause short leaves the rest in left, and the loop sleeps on with
    // that.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace recorder
