// The recorder's time and pauses, behind one seam: the program runs on the
// system's clocks, tests on a clock they move themselves (tests/recorder).
// Staleness, the quiet periods of messages, the pause before a half-written
// value file is read again, the time graphs and pages are drawn for and the
// loop's timers all go through it.
#pragma once

namespace recorder {

class Clock {
  public:
    virtual ~Clock() = default;
    // The wall clock in seconds since the epoch: the time the value files'
    // modification times are compared with.
    virtual double now() const = 0;
    // A clock that never steps, in milliseconds from an arbitrary start:
    // for the loop's timers.
    virtual long long monotonic_ms() const = 0;
    // A pause of ms milliseconds.
    virtual void sleep_ms(int ms) = 0;
};

// CLOCK_REALTIME, CLOCK_MONOTONIC and nanosleep.
class SystemClock : public Clock {
  public:
    double now() const override;
    long long monotonic_ms() const override;
    void sleep_ms(int ms) override;
};

}  // namespace recorder
