/*
 * Runs the processes and clients that the MQTT tests talk to and turns their output into values a
 * test can check. A broker is configured in its own directory and started as a child process. A
 * subscriber collects messages on a library thread, and the test polls copies of them under a
 * mutex. The helper process is driven by one line in and one line out over two pipes, while its
 * messages go to a file that is searched later. Payloads end up in a recursive-descent JSON
 * parser. In each process wrapper a pid above zero means there is a child to reap, so whoever
 * reaps it on an orderly path sets it back to -1.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono;

void run_or_throw(const std::vector<std::string>& argv, const std::string& cwd) {
    ProcResult p = run_program(argv, cwd);
    if (p.status != 0) throw std::runtime_error(argv[0] + " failed: " + p.err);
}

// As root the broker runs as its own user: everything it reads or writes
// must be that user's.
void give_to_broker(const std::string& path) {
    // Without root the files already belong to the user the broker will run as, so there is
    // nothing to hand over.
    if (geteuid() != 0) return;
    passwd* pw = getpwnam("mosquitto");
    if (!pw) return;
    if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + path);
}

}  // namespace

// The order matters: the password file and certificates must exist before the configuration that
// names them is used, and the directory is handed over before the broker starts in it.
Broker::Broker(const Options& o) : opt(o) {
    port = free_port();
    std::ostringstream conf;
    conf << "per_listener_settings false\n";
    conf << "allow_anonymous " << (opt.user.empty() ? "true" : "false") << "\n";
    if (!opt.user.empty()) {
        run_or_throw({"/usr/bin/mosquitto_passwd", "-b", "-c", dir.file("passwd"), opt.user, opt.password}, dir.path);
        give_to_broker(dir.file("passwd"));
        chmod(dir.file("passwd").c_str(), 0600);
        conf << "password_file " << dir.file("passwd") << "\n";
    }
    // Mosquitto joins this location and its database file name as plain text, hence the trailing
    // slash.
    if (opt.persistence) conf << "persistence true\npersistence_location " << dir.path << "/\n";
    conf << "log_dest stderr\nlog_type all\nconnection_messages true\n";
    conf << "listener " << port << " 127.0.0.1\n";
    if (opt.tls) {
        tls_port = free_port();
        ca = dir.file("ca.crt");
        std::string d = dir.path + "/";
        // Clients that connect to an IP address check it against the certificate's subjectAltName.
        // The extension goes in at signing time through -extfile, because a plain "x509 -req" does
        // not take extensions from the request.
        write_text(d + "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        const std::string ec = "ec_paramgen_curve:prime256v1";
        // A self-signed CA comes first, since the server certificate below is signed with its key.
        // With -nodes the keys stay unencrypted, so the broker can load its own without a
        // passphrase prompt.
        run_or_throw({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                      d + "ca.key", "-out", ca, "-days", "2", "-subj", "/CN=test CA"},
                     dir.path);
        run_or_throw({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                      d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"},
                     dir.path);
        run_or_throw({"/usr/bin/openssl", "x509", "-req", "-in", d + "server.csr", "-CA", ca, "-CAkey", d + "ca.key",
                      "-CAcreateserial", "-out", d + "server.crt", "-days", "2", "-extfile", d + "ext.cnf"},
                     dir.path);
        // The CA's key is left out: it is needed for signing here, and the configuration does not
        // name it.
        for (const char* f : {"ca.crt", "server.crt", "server.key"}) give_to_broker(d + f);
        conf << "listener " << tls_port << " 127.0.0.1\ncafile " << ca << "\ncertfile " << d << "server.crt\nkeyfile "
             << d << "server.key\n";
    }
    write_text(dir.file("mosquitto.conf"), conf.str());
    // The directory itself must be the broker's as well, because it creates its persistence
    // database there.
    give_to_broker(dir.path);
    start();
}

Broker::~Broker() { stop(); }

// Does nothing while a child is recorded. After stop() it starts the broker again with the same
// ports and configuration, so clients can find it where it was.
void Broker::start() {
    if (pid > 0) return;
    // The names are made before the fork: after it, with the test's threads,
    // only async-signal-safe calls are sound.
    const std::string log_path = dir.file("broker.log"), conf = dir.file("mosquitto.conf");
    pid = fork();
    if (pid == 0) {
        // O_APPEND keeps the output of earlier runs, so log() covers restarts too.
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // Up to 500 rounds with 10 ms pauses, so roughly 5 s plus the time the probes take. With TLS
    // both listeners must answer before the broker counts as up.
    for (int i = 0; i < 500; ++i) {
        if (port_open(port) && (!opt.tls || port_open(tls_port))) return;
        int st;
        // A broker that has already ended, on a bad configuration for example, is noticed here
        // instead of after the full wait.
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    throw std::runtime_error("the broker did not come up: " + log());
}

// SIGTERM lets the broker shut down in order and save its persistent data. The wait has no time
// limit, and once it returns start() may fork again.
void Broker::stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
}

// ---------------------------------------------------------------------------

namespace {
// Runs on the library's thread after each connection attempt the broker answers. The session is a
// clean one, so a reconnect starts without subscriptions and they are made again here. topics
// needs no lock as it is filled before that thread starts and not changed later.
void sub_connect(mosquitto* m, void* obj, int rc) {
    Sub& s = *static_cast<Sub*>(obj);
    // A refused login is not counted, so connected() stays false.
    if (rc != 0) return;
    for (auto& t : s.topics) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
    // Counted after the subscribe calls, so a true connected() means the requests have already
    // been issued.
    std::lock_guard<std::mutex> lk(s.mu);
    ++s.connects;
}
// The library frees the message after the callback, so its parts are copied. The payload is taken
// by length, as it may hold zero bytes or be empty, which is how a retained topic is cleared.
void sub_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Sub& s = *static_cast<Sub*>(obj);
    Msg x;
    x.topic = msg->topic;
    x.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    x.retain = msg->retain;
    x.qos = msg->qos;
    // Taken before the lock, so waiting for a reader does not shift the arrival time. The steady
    // clock keeps gaps between messages right when the wall clock is set.
    x.at = steady_clock::now();
    std::lock_guard<std::mutex> lk(s.mu);
    s.got.push_back(x);
}
}  // namespace

// Returns even when no connection came about within about 5 s; the caller has to check
// connected().
Sub::Sub(int port, std::vector<std::string> t, const std::string& user, const std::string& pw) : topics(std::move(t)) {
    mosquitto_lib_init();
    // A null client ID makes the library generate one, which it allows only with a clean session
    // (the true).
    m = mosquitto_new(nullptr, true, this);
    if (!user.empty()) mosquitto_username_pw_set(m, user.c_str(), pw.c_str());
    // The callbacks are set before the loop thread starts, or the first connect could pass without
    // a subscription.
    mosquitto_connect_callback_set(m, sub_connect);
    mosquitto_message_callback_set(m, sub_message);
    mosquitto_reconnect_delay_set(m, 1, 1, false);
    mosquitto_connect_async(m, "127.0.0.1", port, 30);
    mosquitto_loop_start(m);
    // Subscribed: a first SUBACK is not reported here, so wait for the
    // connect and a little more.
    for (int i = 0; i < 500 && !connected(); ++i) std::this_thread::sleep_for(milliseconds(10));
    std::this_thread::sleep_for(milliseconds(100));
}

Sub::~Sub() {
    // The disconnect must come first: loop_stop without force joins the thread, which ends only
    // after a disconnect. Destroying comes last because the thread uses both m and this object.
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
}

bool Sub::connected() {
    std::lock_guard<std::mutex> lk(mu);
    return connects > 0;
}

// Hands out a copy, so the caller can go through it while new messages arrive. mu is not recursive
// and must not be held by the caller.
std::vector<Msg> Sub::msgs() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
}

std::vector<Msg> Sub::on(const std::string& topic) {
    std::vector<Msg> v;
    for (auto& x : msgs())
        if (x.topic == topic) v.push_back(x);
    return v;
}

void Sub::clear() {
    std::lock_guard<std::mutex> lk(mu);
    got.clear();
}

// pred gets a copy and runs with mu released, so it may itself call on() or msgs(). It is tried at
// least once, even with ms at 0, and also sees old messages: call clear() first to wait for new
// ones.
bool Sub::wait(const std::function<bool(const std::vector<Msg>&)>& pred, int ms) {
    auto end = steady_clock::now() + milliseconds(ms);
    for (;;) {
        if (pred(msgs())) return true;
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// An empty payload argument matches any payload, so this cannot wait for an empty message in
// particular.
bool Sub::wait_topic(const std::string& topic, const std::string& payload, int ms) {
    return wait(
        [&](const std::vector<Msg>& v) {
            for (auto& x : v)
                if (x.topic == topic && (payload.empty() || x.payload == payload)) return true;
            return false;
        },
        ms);
}

// Sent at QoS 1 by the loop thread; the return does not mean that the broker has it yet.
void Sub::publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

std::map<std::string, std::string> retained(int port, const std::vector<std::string>& topics, const std::string& user,
                                            const std::string& pw) {
    Sub s(port, topics, user, pw);
    // Retained messages come right after the subscription: wait for a lull.
    size_t n = 0;
    // Ends when a round brings nothing new, but not before the fourth. With 11 messages in by the
    // first round, k equals n from the second on, yet i >= 3 holds the exit back to about 400 ms.
    // A topic that never falls quiet ends it after about 10 s.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        size_t k = s.msgs().size();
        if (k == n && i >= 3) break;
        n = k;
    }
    std::map<std::string, std::string> out;
    // The broker sets the retain flag on what it sends from its store at subscription; live
    // messages that arrive meanwhile come without it and are dropped.
    for (auto& x : s.msgs())
        if (x.retain) out[x.topic] = x.payload;
    return out;
}

// ---------------------------------------------------------------------------

Feed::Feed(int stale_after, const std::vector<std::string>& settings) {
    err_path = dir.file("feed.err");
    int pin[2], pout[2];
    // Close-on-exec keeps the test's pipe ends out of child processes. The dup2 actions below
    // clear the flag on the copies that become the helper's stdin and stdout.
    if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Spawned, not forked: the test may run threads (a subscriber, a
    // listener), and nothing runs between the fork and the exec.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> a = {QB_FEED, std::to_string(stale_after)};
    a.insert(a.end(), settings.begin(), settings.end());
    std::vector<char*> args;
    // These pointers lead into the strings of a, so a must be complete before this loop and
    // outlive the spawn.
    for (auto& s : a) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The helper's ends are closed here, so that a read on out sees end of file once the helper is
    // gone.
    close(pin[0]);
    close(pout[1]);
    in = pin[1];
    out = pout[0];
    // posix_spawn returns the error number itself and does not report through errno. pid is
    // unspecified after a failure.
    if (rc != 0) {
        pid = -1;
        throw std::runtime_error(std::string("spawn mqtt-feed: ") + strerror(rc));
    }
    // A write to a helper that has died then fails with an error, which cmd() and stop() report,
    // instead of ending the test process. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
}

Feed::~Feed() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
}

// Failures come back as text starting with "error", so a comparison with "ok" shows the reason in
// the test's output.
std::string Feed::cmd(const std::string& line) {
    std::string l = line + "\n";
    if (write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "error write";
    std::string answer;
    auto end = steady_clock::now() + seconds(10);
    while (steady_clock::now() < end) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        // One byte at a time, so nothing after the newline is taken from the pipe. End of file
        // means the helper has gone, and there is no point in waiting out the 10 s.
        if (read(out, &c, 1) != 1) break;
        if (c == '\n') return answer;
        answer += c;
    }
    return "error no answer to " + line;
}

// SIGKILL cannot be caught, so the helper gets no chance to say goodbye and the broker publishes
// its last will.
void Feed::kill9() {
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
}

std::string Feed::state() const {
    if (pid <= 0) return "not running";
    const std::string d = "/proc/" + std::to_string(pid) + "/";
    std::string st = read_file(d + "stat"), sc = read_file(d + "syscall"), wc = read_file(d + "wchan");
    while (!sc.empty() && sc.back() == '\n') sc.pop_back();
    return "stat: " + st.substr(0, 60) + "; syscall: " + sc + "; wchan: " + wc;
}

// Gives the exit status, or -1 when the command could not be written, the time ran out or a signal
// ended the helper.
int Feed::stop(int ms) {
    std::string l = "stop\n";
    if (write(in, l.data(), l.size()) < 0) return -1;
    int st = 0;
    auto end = steady_clock::now() + milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 || steady_clock::now() >= end) {
            // A stop that does not end the client is a failure of its own:
            // where it hangs is told, and it is killed.
            ADD_FAILURE() << "mqtt-feed did not stop within " << ms << " ms: " << state() << "\n" << err();
            kill9();
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    // Already reaped: the destructor must not signal a number that the system may have given to
    // another process.
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Searches the whole file each time, so text from before the call matches at once.
bool Feed::wait_err(const std::string& what, int ms) const {
    auto end = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < end) {
        if (err().find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

double Feed::cpu_seconds() const {
    std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one.
    size_t p = st.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(st.substr(p + 2));
    std::string f;
    std::vector<std::string> v;
    while (in >> f) v.push_back(f);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    if (v.size() < 13) return -1;
    // v[0] is field 3, so field 14 is v[11] and field 15 is v[12]. With 100 ticks a second, 12 and
    // 8 ticks give 0.2 s.
    return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProcResult forget(const std::string& id, const std::vector<std::string>& settings) {
    std::vector<std::string> a = {QB_FEED, "--forget", id};
    a.insert(a.end(), settings.begin(), settings.end());
    return run_program(a, "/", 30000);
}

// ---------------------------------------------------------------------------

namespace {

// i is the next unread byte of t, which is held by reference and must outlive the parser. After a
// false result, i and the output are left wherever parsing stopped.
struct Parser {
    const std::string& t;
    size_t i = 0;
    void ws() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
    }
    // Leaves i alone on a mismatch, so the caller can try the next word.
    bool lit(const char* w) {
        size_t n = strlen(w);
        if (t.compare(i, n, w) != 0) return false;
        i += n;
        return true;
    }
    // Four hex digits reach 0xFFFF at most, so three bytes are the longest form. 0xB0 becomes 0xC2
    // (0xC0 | 2) and 0xB0 (0x80 | 0x30).
    static void utf8(std::string& o, unsigned cp) {
        if (cp < 0x80) o += static_cast<char>(cp);
        else if (cp < 0x800) {
            o += static_cast<char>(0xc0 | (cp >> 6));
            o += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            o += static_cast<char>(0xe0 | (cp >> 12));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            o += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    bool str(std::string& o) {
        if (i >= t.size() || t[i] != '"') return false;
        ++i;
        while (i < t.size()) {
            // Unsigned, or the bytes of UTF-8 text could be negative and fail the control
            // character test below.
            unsigned char c = static_cast<unsigned char>(t[i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                o += static_cast<char>(c);
                continue;
            }
            if (i >= t.size()) return false;
            char e = t[i++];
            switch (e) {
            case '"': o += '"'; break;
            case '\\': o += '\\'; break;
            case '/': o += '/'; break;
            case 'b': o += '\b'; break;
            case 'f': o += '\f'; break;
            case 'n': o += '\n'; break;
            case 'r': o += '\r'; break;
            case 't': o += '\t'; break;
            case 'u': {
                if (i + 4 > t.size()) return false;
                unsigned cp = static_cast<unsigned>(std::stoul(t.substr(i, 4), nullptr, 16));
                i += 4;
                utf8(o, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool value(Json& v) {
        ws();
        if (i >= t.size()) return false;
        char c = t[i];
        if (c == '{') {
            v.type = Json::Object;
            ++i;
            ws();
            if (i < t.size() && t[i] == '}') return ++i, true;
            for (;;) {
                ws();
                std::string k;
                if (!str(k)) return false;
                ws();
                if (i >= t.size() || t[i++] != ':') return false;
                // Must come before v.o[k], which creates the entry.
                if (v.o.count(k)) return false;  // a key twice is a fault of ours
                if (!value(v.o[k])) return false;
                ws();
                // After a comma the loop demands another key, so a trailing comma is refused.
                if (i < t.size() && t[i] == ',') { ++i; continue; }
                if (i < t.size() && t[i] == '}') return ++i, true;
                return false;
            }
        }
        if (c == '[') {
            v.type = Json::Array;
            ++i;
            ws();
            if (i < t.size() && t[i] == ']') return ++i, true;
            for (;;) {
                // The element is added first and parsed in place; after a trailing comma, value()
                // meets the ']' and fails.
                v.a.emplace_back();
                if (!value(v.a.back())) return false;
                ws();
                if (i < t.size() && t[i] == ',') { ++i; continue; }
                if (i < t.size() && t[i] == ']') return ++i, true;
                return false;
            }
        }
        if (c == '"') {
            v.type = Json::String;
            return str(v.s);
        }
        if (lit("true")) return v.type = Json::Bool, v.b = true, true;
        if (lit("false")) return v.type = Json::Bool, true;
        if (lit("null")) return v.type = Json::Null, true;
        // The scan takes any run of number characters and leaves the judgement to stod. For "1-2"
        // stod uses one character of three, so it is refused; for a lone "-" it throws, which
        // parse_json turns into false.
        size_t start = i;
        if (i < t.size() && t[i] == '-') ++i;
        while (i < t.size() && (isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.' || t[i] == 'e' ||
                                t[i] == 'E' || t[i] == '+' || t[i] == '-'))
            ++i;
        if (i == start) return false;
        v.type = Json::Number;
        size_t used = 0;
        v.n = std::stod(t.substr(start, i - start), &used);
        return used == i - start;
    }
};

// Stands in for anything not found, so a chain such as j["device"]["name"].s gives an empty string
// instead of failing. A missing number reads as 0; has() tells the two apart.
const Json kNone;

}  // namespace

const Json& Json::operator[](const std::string& k) const {
    auto it = o.find(k);
    return it == o.end() ? kNone : it->second;
}

const Json& Json::operator[](size_t i) const { return i < a.size() ? a[i] : kNone; }

bool parse_json(const std::string& text, Json& out) {
    // Callers reuse one Json for several payloads; keys left from the last one would be taken for
    // duplicates.
    out = Json();
    Parser p{text};
    try {
        if (!p.value(out)) return false;
    } catch (...) {
        return false;
    }
    // White space may follow the value, but nothing else: "1 2" is refused.
    p.ws();
    return p.i == text.size();
}
