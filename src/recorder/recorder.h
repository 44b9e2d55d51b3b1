// The recorder's core: the devices, their value files, the readings taken,
// staleness. Readings leave it through one door, the outputs registered
// with it (output.h), told in the order of registration: the RRD store
// first, so that the site draws from files already written, then the site,
// then MQTT. The loop drives it (loop.h): events() when inotify has
// something, step() once a step, flush() and draw() every write_every.
//
// Errors, throughout the recorder: a function that can fail returns bool
// and puts its message in a std::string& err (or why) it is given, which
// it leaves alone on success. Messages for the operator go to a Log.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "recorder/clock.h"
#include "recorder/discovery.h"
#include "recorder/log.h"
#include "recorder/output.h"
#include "recorder/settings.h"
#include "recorder/valuefile.h"
#include "recorder/watch.h"

namespace recorder {

class Recorder {
  public:
    // log: messages for the operator; note: the -v lines (may be empty).
    // The clock must outlive the recorder.
    Recorder(const Settings& s, Clock& clock, Log log, Log note);

    // Registers an output, before start(); it must outlive the recorder.
    void add_output(Output& o) { outputs_.push_back(&o); }

    // Reads the daemon's configuration (false with err when it cannot),
    // learns the devices, sets up the watch and takes every value file
    // there is.
    bool start(std::string& err);

    // Poll for input, then events(); it tells whether inotify had anything.
    int fd() const { return watch_.fd(); }
    bool events();
    // The files of the devices an output wants the next reading of as it
    // comes (Output::wants_next_in) are watched on urgent_fd() too, each
    // for one write. hurry(within) sets that up for the devices wanted
    // within so many milliseconds from now (a close before they are due
    // is taken too, and the file watched again); poll urgent_fd() as it
    // comes, then urgent_events().
    int urgent_fd() const { return watch_.urgent_fd(); }
    void hurry(long long within_ms);
    void urgent_events();
    // Once a step: every known file looked at once, staleness, the daemon's
    // configuration and the output directory checked, the devices an output
    // refused asked about again; then the outputs'
    // step, unless `drawing`: draw() follows at once.
    void step(bool drawing = false);
    // The outputs write what they keep (the RRD files).
    void flush();
    // The outputs show what there is (graphs and pages), as of now.
    void draw();

    std::vector<DeviceStatus> status() const;

    // How long an empty or half-written file is given before it is read
    // again, in milliseconds.
    static constexpr int kRetryMs = 20;
    // One message per device and this many seconds about rejected files.
    static constexpr double kQuietSeconds = 600;

  private:
    struct Tracked {
        Known known;
        DeviceStatus st;
        FileStamp seen;     // the version of the file last read whole
        bool seen_any = false;
        double quiet_until = 0;           // rejections not told before this
        unsigned long untold = 0;         // rejections since the last message
        unsigned long past = 0;           // readings skipped as older than the last
        bool told_stale = false;          // "stale" told, "readings again" not yet
        bool hurried = false;             // its file watched on urgent_fd
        bool taken_in_hurry = false;      // read as it came: the batch's event of that write is stale
        std::string file;                 // the value file's name in outdir
        HeldFile held;                    // the value file, open between readings
    };

    // The device's value file, read or looked at through the watched
    // directory while there is one.
    FileRead read_file(Tracked& t);
    bool stamp_file(const Tracked& t, FileStamp& st) const;

    void learn_devices(bool initial);
    void look(Tracked& t);
    void take(Tracked& t, const Reading& r);
    void reject(Tracked& t, const std::string& why);
    void update_stale(Tracked& t, double now);
    void look_all();
    // Devices an output could not take are asked about again (a file moved
    // away, a clock that caught up), and recorded from now on when it can.
    void retry_refused();
    void on_file(const std::string& name);
    // What was held open is let go: the directory is another one.
    void let_go_all();

    Settings s_;
    Clock& clock_;
    Log log_, note_;
    std::vector<Output*> outputs_;
    DirWatch watch_;
    std::string conf_;                         // the daemon's configuration text
    FileStamp conf_stamp_;
    Discovery disc_;
    std::vector<std::unique_ptr<Tracked>> devices_;  // in the order of discovery
    std::map<std::string, Tracked*> by_file_;        // value file name -> device
    std::set<std::string> not_ours_;                 // ID-named files looked at and left
    std::vector<std::string> batch_;                 // the files of one events(), each once
    bool dir_missing_told_ = false;
};

}  // namespace recorder
