// Shared test fixtures: a pseudo-terminal standing in for the adapter, a
// captured console and clock, temporary directories, small file helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/run.h"

// A fresh Run as start-up leaves it before the options (see run_init).
std::unique_ptr<Run> make_run();

// Replaces the OS edge for the life of the object: the trace goes into
// `out`, pauses are recorded instead of slept, the clock reads `clock`,
// shell commands are recorded and not run. At the end it fails the test
// when a text went to the C library's formatter meanwhile (sfmt_fallbacks).
struct FakeSys {
    FakeSys();
    ~FakeSys();
    std::string take();              // the trace so far, flushed, then cleared
    std::string errs;                // what went to sys.errout (standard error)
    std::vector<unsigned long> pauses;
    std::vector<std::string> shell;
    time_t clock = 0;
    // When set, every pause moves the clock on by its length (whole seconds
    // of the pauses so far), as the real clock would during real sleeps.
    bool clock_follows_pauses = false;
    // When set, the shell command "ps -A > quillbrix-tmp" writes this into
    // quillbrix-tmp in the working directory, as the real one would, and
    // notes whether something stood at that name before it.
    const char* ps_listing = nullptr;
    bool ps_found_a_file = false;

  private:
    unsigned long fallbacks_;
    unsigned long long paused_us_ = 0;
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

// Where a child's standard descriptor goes: one of the test's descriptors,
// or one of these.
constexpr int kNull = -1;     // /dev/null
constexpr int kInherit = -2;  // the test's own
struct ChildIo {
    int in = kNull, out = kNull, err = kInherit;
};

// Starts the program argv[0] (a path) with argv, in cwd ("" for the test's
// own directory), with the given standard descriptors. Every other
// descriptor is closed in the child, as a supervisor starts a service: what
// the test holds open (pipes, the pty's ends, files) never leaks into it.
// The caller closes its own copies of io's descriptors. Returns the pid.
pid_t start_child(const std::vector<std::string>& argv, const std::string& cwd, ChildIo io = ChildIo(),
                  void (*in_child)() = nullptr);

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
// simulator's log dir/sim.log. Each fault ("TARGET KIND [COUNT]", see
// tools/sim/bus.h) goes to it as a --fault option.
struct Sim {
    // faults: "TARGET KIND [COUNT]" each; extra: further options as they stand.
    Sim(const std::string& dir, const std::string& scenario, const std::vector<std::string>& faults = {},
        const std::vector<std::string>& extra = {});
    ~Sim();
    void stop();
    std::string log() const { return read_file(log_path); }
    std::string link, log_path;
    int pid = -1;
};

// A test with the adapter simulator: start_sim (re)starts it in dir, with a
// fresh log; it is stopped when the test ends, before the fixture's
// directories go.
struct SimTest : ::testing::Test {
    std::unique_ptr<Sim> sim;
    void start_sim(const std::string& dir, const std::string& scenario, const std::vector<std::string>& faults = {},
                   const std::vector<std::string>& extra = {});
    void TearDown() override { sim.reset(); }
};

// A small bus of every device kind the daemon decodes, and the configuration
// that names it: kitchen (DS18B20), cellar (DS18S20), meter (pulse-counter
// board), climate (multi-sensor board), heating and water (the pulse inputs).
extern const char* const kSampleBus;
extern const char* const kSampleConfig;

// A TCP port on 127.0.0.1 that is free now (the kernel's choice); throws
// when none can be had. A server started on it may still lose it to another
// program: start it again on a fresh one then.
int free_port();
// Whether something accepts connections on 127.0.0.1 at port.
bool port_open(int port);

// How often `what` stands in `s`, without overlaps.
size_t count(const std::string& s, const std::string& what);

// A test name from a case's description: every character but letters and
// digits becomes "_" ("DS18B20 85" -> "DS18B20_85").
std::string case_name(const std::string& what);
// For INSTANTIATE_TEST_SUITE_P over cases with a `what` member.
struct CaseName {
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return case_name(info.param.what);
    }
};
