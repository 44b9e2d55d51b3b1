// The recorder's one loop, on its one thread (every librrd call is made
// from it, MQTT runs in it): poll() on the stop signals' descriptor, on the
// core's inotify descriptor (taken at most once a tick; the files an
// output is in a hurry for on a descriptor of their own, as they come) and
// on whatever else it carries, with two timers, each step and each
// write_every; after so many graphs it executes the program anew
// in place (reexec.h), once everything kept is written.
#pragma once
#include <poll.h>
#include <signal.h>

#include <string>
#include <vector>

#include "recorder/clock.h"
#include "recorder/log.h"
#include "recorder/settings.h"
#include "recorder/source.h"

namespace recorder {

class MqttOutput;
class Recorder;
class Site;
class Store;

// What the loop drives, and what executing anew takes from the wiring.
struct LoopParts {
    Recorder& rec;
    Store& store;             // readings it still keeps put an exec off; tells what the end wrote
    const Site& site;         // its drawings bring the next exec
    MqttOutput& mqtt;         // stopped in order before an exec, started again when it failed
    std::string config_file;  // must still load for an exec to go ahead
    char* const* argv;        // the program's own, for the exec
    int lock;                 // the lock's descriptor, handed on across the exec
};

// The exit status of an orderly end that lost readings it had taken: they
// could not be written.
constexpr int kLostStatus = 3;

class Loop {
  public:
    // Blocks SIGTERM, SIGINT and SIGHUP, to come through a descriptor
    // between two turns (a closed terminal ends it in order too, instead of
    // losing what was kept), and ignores SIGPIPE. Before any thread starts,
    // so that none of them takes a signal.
    Loop(const Settings& s, Clock& clock, Log log);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Polls src too, every turn from now on; it must outlive the loop.
    void carry(Source& src) { sources_.push_back(&src); }

    // Draws at once, then turns until a stop signal (0) or a poll that
    // fails (1), the status returned; at the end writes what is kept (what
    // could not be written told per device: then the status is
    // kLostStatus) and stops MQTT.
    int run(LoopParts& p);

  private:
    bool stop_pending() const;
    bool try_anew(LoopParts& p, unsigned long drawings, std::string& put_off, std::string& err);

    Settings s_;
    Clock& clock_;
    Log log_;
    sigset_t stop_;
    int sfd_ = -1;
    std::vector<Source*> sources_;
};

}  // namespace recorder
