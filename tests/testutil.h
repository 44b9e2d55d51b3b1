// Shared test fixtures: a pseudo-terminal standing in for the adapter, a
// captured console and clock, temporary directories, small file helpers.
#pragma once
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/run.h"

// A fresh Run as start-up leaves it before the options (see run_init).
std::unique_ptr<Run> make_run();

// Replaces the OS edge for the life of the object: the trace goes into
// `out`, pauses are recorded instead of slept, the clock reads `clock`,
// shell commands are recorded and not run.
struct FakeSys {
    FakeSys();
    ~FakeSys();
    std::string take();              // the trace so far, flushed, then cleared
    std::string errs;                // what went to sys.errout (standard error)
    std::vector<unsigned long> pauses;
    std::vector<std::string> shell;
    time_t clock = 0;
    // When set, the shell command "ps -A > quillbrix-tmp" writes this into
    // quillbrix-tmp in the working directory, as the real one would, and
    // notes whether something stood at that name before it.
    const char* ps_listing = nullptr;
    bool ps_found_a_file = false;
};

// The adapter's end of a pseudo-terminal. The daemon side opens `path`.
struct Pty {
    Pty();
    ~Pty();
    int master = -1;
    std::string path;
    // Writes text to the daemon side and waits until `slave_fd` (the
    // descriptor the code under test reads) reports a complete line.
    void feed(const std::string& text, int slave_fd);
    // Everything the daemon side has written so far (waits briefly for it).
    std::string drain(int wait_ms = 50);
  private:
    int keep_ = -1;
};

// A temporary directory, removed with its contents at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;                // without trailing "/"
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);   // "" when missing
bool file_exists(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// Lists every file below dir (relative paths, sorted).
std::vector<std::string> list_files(const std::string& dir);

// A program run to its end (or killed at the time limit), with its output.
struct ProcResult {
    int status = -1;        // exit status, or -1 when killed by a signal
    bool timed_out = false;
    std::string out, err;
};
// in_child runs in the child right before the exec, its standard
// descriptors already in place (to close some, set limits, ...).
ProcResult run_program(const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms = 30000,
                       void (*in_child)() = nullptr);

// The adapter simulator on a pseudo-terminal, for end-to-end tests. The
// scenario text is written to dir/bus.txt; the link is dir/tty, the
// simulator's log dir/sim.log.
struct Sim {
    Sim(const std::string& dir, const std::string& scenario, const std::vector<std::string>& extra = {});
    ~Sim();
    void stop();
    std::string log() const { return read_file(log_path); }
    std::string link, log_path;
    int pid = -1;
};

// A small bus of every device kind the daemon decodes, and the configuration
// that names it: kitchen (DS18B20), cellar (DS18S20), meter (pulse-counter
// board), climate (multi-sensor board), heating and water (the pulse inputs).
extern const char* const kSampleBus;
extern const char* const kSampleConfig;

// How often `what` stands in `s`, without overlaps.
size_t count(const std::string& s, const std::string& what);
