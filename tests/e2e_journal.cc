// Under systemd the console trace goes to the journal, not to a terminal. It
// must arrive there line by line while the daemon runs, not in blocks when a
// buffer fills or when the process ends: here its standard output is a pipe
// that the test reads while the daemon is still running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "testutil.h"

namespace {

// The daemon with its standard output on a pipe whose read end the test holds.
struct PipedDaemon {
    pid_t pid = -1;
    int fd = -1;

    PipedDaemon(const std::string& cwd, const std::vector<std::string>& argv) {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        pid = start_child(argv, cwd, {kNull, p[1], kNull});
        close(p[1]);
        fd = p[0];
    }
    ~PipedDaemon() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }
    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    // What one read of the pipe delivers, waiting up to ms for it; "" when
    // nothing came or the daemon closed its end.
    std::string read_chunk(int ms) const {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) return "";
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

TEST(TraceThroughAPipe, ArrivesLineByLineWhileTheDaemonRuns) {
    TempDir dir;
    write_text(dir.file("quillbrix-config.txt"), "28FF3A017FFF0C10;kitchen\n");
    mkdir(dir.file("out").c_str(), 0755);
    Sim sim(dir.path, "ds18b20 28FF3A017FFF0C10 21.5\n");
    // No run limit: the daemon runs until the test ends it.
    PipedDaemon d(dir.path, {QB_DAEMON, sim.link, "out/", "-m"});

    const std::string banner = "start quillbrix v1.06, baud=38400 \r\n";
    const std::string polled = "eep=-99, idi=0, fn=out/kitchen\n";  // the first reply handled
    std::string text;
    std::vector<std::string> torn;  // reads that ended inside a line
    bool banner_seen = false, banner_before_list = false, alive_at_banner = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find(polled) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::string chunk = d.read_chunk(200);
        if (chunk.empty()) {
            if (!d.running()) break;
            continue;
        }
        if (chunk.back() != '\n') torn.push_back(chunk);
        text += chunk;
        if (!banner_seen && text.find(banner) != std::string::npos) {
            banner_seen = true;
            alive_at_banner = d.running();
            // The list command follows the 3 s opening exchange; a trace
            // held in a buffer would come long after it, or at exit.
            banner_before_list = sim.log().find("< $?\n") == std::string::npos;
        }
    }
    bool alive_at_reply = d.running();

    ASSERT_TRUE(banner_seen) << text;
    EXPECT_TRUE(alive_at_banner);
    EXPECT_TRUE(banner_before_list) << "the banner came only after the list command was sent:\n" << sim.log();
    EXPECT_EQ(text.substr(0, banner.size()), banner);
    ASSERT_NE(text.find(polled), std::string::npos) << text;
    EXPECT_TRUE(alive_at_reply) << "the trace of the first reply came only when the daemon ended";
    EXPECT_NE(text.find("i$0;"), std::string::npos) << text;
    EXPECT_TRUE(torn.empty()) << torn.size() << " reads ended inside a line, the first: " << torn.front();
}

}  // namespace
