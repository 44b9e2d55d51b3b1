// The real daemon running in the background while a test changes the world
// around it: files replaced, directories taken away, the simulator's log
// watched for the cycles.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// Starts `argv` in `cwd` with stdout and stderr going to files in `logdir`
// (outside the daemon's own directories). Killed at the end if still running.
struct Running {
    Running(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logdir)
        : out_path(logdir + "/daemon.out"), err_path(logdir + "/daemon.err") {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (o < 0 || e < 0) throw std::runtime_error("cannot create the daemon's output files in " + logdir);
        pid = start_child(argv, cwd, {kNull, o, e});
        close(o);
        close(e);
    }
    ~Running() { stop(); }

    // Whether it has ended; `status` then holds its exit status (-1 for a
    // signal).
    bool ended() {
        if (pid <= 0) return true;
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) != pid) return false;
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        pid = -1;
        return true;
    }
    // Waits for the end at most timeout_ms; false when still running.
    bool wait_end(int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!ended()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int ws = 0;
        waitpid(pid, &ws, 0);
        status = -1;
        pid = -1;
    }
    std::string out() const { return read_file(out_path); }
    // For failure messages: how it ended and the end of what it said.
    std::string why() const {
        std::string o = out();
        if (o.size() > 1500) o = "..." + o.substr(o.size() - 1500);
        return "status " + std::to_string(status) + " (-2 running, -1 signal)\nstderr: " + err() + "\ntrace: " + o;
    }
    std::string err() const { return read_file(err_path); }

    pid_t pid = -1;
    int status = -2;
    std::string out_path, err_path;
};

// How often the simulator has received `cmd` as a whole line.
inline int received_count(const Sim& sim, const std::string& cmd) {
    std::istringstream in(sim.log());
    int n = 0;
    for (std::string l; std::getline(in, l);)
        if (l == "< " + cmd) ++n;
    return n;
}

// Waits until the simulator has received the list command n times: the
// daemon has then loaded its configuration for cycle n and sits in the
// second's pause after the command, with no file open.
inline bool wait_list_commands(const Sim& sim, int n, int timeout_ms, Running* daemon = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (received_count(sim, "$?") < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (daemon && daemon->ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
