// A descriptor the loop carries besides its own (loop.h), with its own
// timed work. Asked for anew every turn: a client's socket changes with
// each connect.
#pragma once
#include <poll.h>

namespace recorder {

class Source {
  public:
    virtual ~Source() = default;
    virtual int fd() const = 0;                      // -1: none right now
    virtual short events() const { return POLLIN; }  // what poll waits for
    virtual void ready(short revents) = 0;           // poll told something
    // The longest the loop may sleep before the source's next tick, in
    // milliseconds; -1: no timed work.
    virtual int wait_ms() const { return -1; }
    // Every turn, after the events: what is due by now.
    virtual void tick() {}
};

}  // namespace recorder
