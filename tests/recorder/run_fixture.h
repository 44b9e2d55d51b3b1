// The recorder program in a directory of its own: its configuration, the
// daemon's configuration and output directory, the RRD directory, the lock.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_running.h"
#include "testutil.h"

struct RecorderDir {
    TempDir work, logs;
    std::string conf_path = work.file("rrd.conf");
    std::string outdir = work.file("out");
    std::string rrd_dir = work.file("rrd");
    std::string lock = work.file("lock");
    std::string daemon_config = work.file("quillbrix-config.txt");

    // The recorder's configuration: these lines after the paths.
    void configure(const std::string& extra) {
        write_text(conf_path, "# test recorder\noutdir = " + outdir + "\ndaemon_config = " + daemon_config +
                                  "\nrrd_dir = " + rrd_dir + "\nwww_dir = " + work.file("www") +
                                  "\nlock_file = " + lock + "\n" + extra);
    }
    std::vector<std::string> args(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> a = {QB_RECORDER, "-c", conf_path};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::string rrd(const std::string& id) const { return rrd_dir + "/" + id + ".rrd"; }
};

// Waits until pred() holds, at most timeout_ms.
template <class P>
bool wait_for(P pred, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
