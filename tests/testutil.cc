#include "testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/sys.h"

std::unique_ptr<Run> make_run() {
    auto r = std::make_unique<Run>();
    run_init(*r);
    return r;
}

namespace {
// The hooks are lambdas without captures, so they find their object through this pointer. Only one
// FakeSys can be live at a time.
FakeSys* current;
std::string captured;
}  // namespace

// The flush comes before the new output hook is set and captured is cleared, so text left pending
// by earlier code does not show up in this test's output.
FakeSys::FakeSys() : fallbacks_(sfmt_fallbacks()) {
    current = this;
    tr_flush();
    captured.clear();
    sys.out = [](const char* d, size_t n) { captured.append(d, n); };
    sys.pause_us = [](unsigned long us) {
        current->pauses.push_back(us);
        // Only whole seconds crossed by the running total move the clock, so short pauses add up:
        // from 900000 us, a pause of 200000 gives 1100000, and 1 - 0 moves it by one second.
        unsigned long long before = current->paused_us_;
        current->paused_us_ += us;
        if (current->clock_follows_pauses)
            current->clock += static_cast<time_t>(current->paused_us_ / 1000000 - before / 1000000);
    };
    sys.now = []() { return current->clock; };
    sys.shell = [](const char* cmd) {
        current->shell.push_back(cmd);
        if (current->ps_listing && strcmp(cmd, "ps -A > quillbrix-tmp") == 0) {
            struct stat st;
            // lstat also sees a dangling symbolic link, so anything standing at the name before
            // the listing is written gets noted.
            if (lstat("quillbrix-tmp", &st) == 0) current->ps_found_a_file = true;
            write_text("quillbrix-tmp", current->ps_listing);
        }
        return 0;
    };
    sys.errout = [](const char* d, size_t n) { current->errs.append(d, n); };
}

// The flush must run while the hooks still point here, and the real ones must be back before
// current becomes null, since the hooks dereference it.
FakeSys::~FakeSys() {
    tr_flush();
    sys_real();
    current = nullptr;
    EXPECT_EQ(sfmt_fallbacks(), fallbacks_) << "texts formatted by the C library instead of sfmt";
}

// The swap leaves captured empty, so each call returns only what was written since the one before.
std::string FakeSys::take() {
    tr_flush();
    std::string s;
    s.swap(captured);
    return s;
}

Pty::Pty() {
    int slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
    // Keep the slave open here too, so the master never sees a hang-up
    // between the test's own opens and closes of the daemon side.
    keep_ = slave;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    if (master >= 0) close(master);
    if (keep_ >= 0) close(keep_);
}

// The master does not block: when its buffer is full, write returns -1 and the loop tries again,
// so a long text needs a reader on the other side. With slave_fd given, it then waits up to a
// second for input to be readable there.
void Pty::feed(const std::string& text, int slave_fd) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(master, text.data() + off, text.size() - off);
        if (n > 0) off += static_cast<size_t>(n);
    }
    if (slave_fd >= 0) {
        pollfd p{slave_fd, POLLIN, 0};
        poll(&p, 1, 1000);
    }
}

std::string Pty::drain(int wait_ms) {
    std::string s;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
        // Only the first wait is the caller's; once data has come, a gap of 20 ms ends the
        // reading.
        wait_ms = 20;
    }
    return s;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/qbtest-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

// A file that cannot be opened gives the same "" as an empty one; file_exists tells them apart.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

namespace {
// Collects paths relative to root. Because of lstat, a link to a directory is listed as an entry
// and not followed; empty directories leave no trace.
void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(root, r, out);
        else
            out.push_back(r);
    }
    closedir(d);
}
}  // namespace

std::vector<std::string> list_files(const std::string& dir) {
    std::vector<std::string> out;
    walk(dir, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

namespace {
// Reads until end of file or until nothing is waiting, so fd must be non-blocking or this would
// hang while the writer lives.
void drain_into(int fd, std::string& s) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        s.append(buf, static_cast<size_t>(n));
    }
}
}  // namespace

pid_t start_child(const std::vector<std::string>& argv, const std::string& cwd, ChildIo io, void (*in_child)()) {
    // Everything the child needs is made before the fork: after it, in a
    // test process with threads, only async-signal-safe calls are sound.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid > 0) return pid;
    int null = open("/dev/null", O_RDWR);
    const int want[3] = {io.in, io.out, io.err};
    // Exit status 126 means a redirection failed, 127 that chdir or execv did. A descriptor
    // already in place needs no dup2, and kInherit leaves the parent's.
    for (int fd = 0; fd < 3; ++fd) {
        int from = want[fd] == kNull ? null : want[fd];
        if (from != kInherit && from != fd && (from < 0 || dup2(from, fd) < 0)) _exit(126);
    }
    // Must follow the dup2 calls: it closes the originals, along with whatever else the test had
    // open.
    closefrom(3);
    if (dir && chdir(dir) != 0) _exit(127);
    if (in_child) in_child();
    execv(args[0], args.data());
    _exit(127);
}

ProcResult run_program(const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms,
                       void (*in_child)()) {
    ProcResult res;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t pid = start_child(argv, cwd, {kNull, out[1], err[1]}, in_child);
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int wstatus = 0;
    for (;;) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // The 20 ms limit lets a silent child's exit and the deadline be noticed. Draining on
        // every turn keeps a child with much output from blocking on a full pipe.
        poll(p, 2, 20);
        drain_into(out[0], res.out);
        drain_into(err[0], res.err);
        pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            res.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
    }
    // The child may have written between the last drain and its exit.
    drain_into(out[0], res.out);
    drain_into(err[0], res.err);
    close(out[0]);
    close(err[0]);
    // A child ended by a signal, as by the SIGKILL at the deadline, gives -1.
    res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return res;
}

Sim::Sim(const std::string& dir, const std::string& scenario, const std::vector<std::string>& faults,
         const std::vector<std::string>& extra) {
    link = dir + "/tty";
    log_path = dir + "/sim.log";
    write_text(dir + "/bus.txt", scenario);
    std::vector<std::string> a = {QB_SIM, "--scenario", dir + "/bus.txt", "--link", link, "--log", log_path};
    for (const auto& f : faults) {
        a.push_back("--fault");
        a.push_back(f);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    // The simulator's complaints reach the test's own standard error.
    pid = start_child(a, "", {kNull, kNull, kInherit});
    // The link's appearance is the sign of readiness, awaited for up to 500 times 10 ms, five
    // seconds.
    for (int i = 0; i < 500 && !file_exists(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!file_exists(link)) throw std::runtime_error("simulator did not come up");
}

// Waits for the process to end. Setting pid to -1 makes a second call, such as the destructor's,
// do nothing.
void Sim::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
        pid = -1;
    }
}

Sim::~Sim() { stop(); }

void SimTest::start_sim(const std::string& dir, const std::string& scenario, const std::vector<std::string>& faults,
                        const std::vector<std::string>& extra) {
    // The old simulator must be gone before its link and log names are used again; assignment
    // alone would start the new one first.
    sim.reset();
    unlink((dir + "/sim.log").c_str());  // the simulator appends to its log
    sim = std::make_unique<Sim>(dir, scenario, faults, extra);
}

const char* const kSampleBus =
    "ds18s20 10A1B2C3D4000008 21.5\n"
    "ds18b20 28FF3A017FFF0C10 -10.125\n"
    "counter 1D00000000000001 1000 100\n"
    "multi 28AA00000000000B 25 45 50 60\n"
    "s0 123 456\n";

// The ids are those of kSampleBus; S01 and S02 stand for the first and second count of its s0
// line.
const char* const kSampleConfig =
    "# sample bus\n"
    "10A1B2C3D4000008;cellar\n"
    "28FF3A017FFF0C10;kitchen\n"
    "1D00000000000001;meter;KX-PC\n"
    "28AA00000000000B;climate;KX-ENV\n"
    "S01;heating;800\n"
    "S02;water;1000\n";

// Binding to port 0 lets the kernel choose, and getsockname tells which. The port is not held
// after the return.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
    return ntohs(a.sin_port);
}

bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Matches do not overlap: "aa" is found once in "aaa". The text sought must not be empty, or the
// position would never advance.
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// GoogleTest takes only letters, digits and underscores in parameter names: "a-b.c" becomes
// "a_b_c". Different texts can end up with the same name.
std::string case_name(const std::string& what) {
    std::string n = what;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}
