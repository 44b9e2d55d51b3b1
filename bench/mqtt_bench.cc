// bench-mqtt: the recorder forwarding over MQTT, measured end to end.
//
//   bench-mqtt latency  RECORDER WORKDIR [DEVICES] [READINGS]
//   bench-mqtt load     RECORDER WORKDIR [DEVICES] [SECONDS] [PERIOD_MS]
//   bench-mqtt scale    RECORDER WORKDIR [NODES] [DEVICES] [SECONDS] [PERIOD_MS]
//
// RECORDER is the recorder program under a name without the daemon's in it
// (bench/run-mqtt copies it). Each run starts a Mosquitto broker of its own
// on 127.0.0.1, the recorders (one per node id, each with its own
// directories), a writer thread that rewrites the value files as the daemon
// does (open with O_TRUNC, one write, close), and a subscriber to
// quillbrix/+/+/state. Every reading carries a value of its own, so each
// state message is matched to the write it came from.
//
//   latency: time from the writer's close() to the state at the subscriber
//   load:    the recorder's CPU and peak resident set, MQTT off, then on
//   scale:   messages per second at the subscriber, and what was lost
//
// Prints "key=value" lines; bench/run-mqtt turns them into a table.
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Write and arrival stamps both come from this clock in this one process, so their difference is
// the latency. It also stays far from 0, which the tables use for "no time yet".
double now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void die(const std::string& what) {
    fprintf(stderr, "bench-mqtt: %s\n", what.c_str());
    exit(1);
}

// A short write counts as a failure and ends the benchmark, so a reading noted as written was
// written in full.
void write_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write " + path);
    close(fd);
}

// The port in the zeroed address is 0, which makes the kernel choose an unused one; getsockname
// then reads back which it was.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Starts argv[0], which must be a path since execv does not search PATH, with empty input and both
// outputs in the log. Returns the child's pid; the caller has to end it with end_process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // Not exit(): the child holds a copy of any result lines still buffered in stdout, and
        // exit() would print them a second time.
        _exit(127);
    }
    return pid;
}

// Peak resident set in kB, or -1 when the process or the line is missing. It has to be asked for
// while the process still runs, so main calls it before end_process.
long hwm_kb(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
}

struct Ended {
    double cpu_s = 0;
    int status = -1;
};

// SIGTERM, then the CPU time of all its threads from wait4.
Ended end_process(pid_t pid) {
    // Blocks until the process is gone. The CPU time covers its whole life, start-up and shutdown
    // included, and the status stays -1 if a signal ended it.
    kill(pid, SIGTERM);
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    Ended e;
    e.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return e;
}

// A broker on a port of its own. The constructor returns only once a connection is accepted, so
// the subscriber and the recorders can connect straight away. There is no destructor to stop the
// process: main passes pid to end_process.
struct Broker {
    std::string dir;
    int port = 0;
    pid_t pid = -1;
    explicit Broker(const std::string& d) : dir(d) {
        port = free_port();
        mkdir(dir.c_str(), 0755);
        // Neither the subscriber nor the recorders' configuration gives a user name, so anonymous
        // clients must be allowed.
        write_file(dir + "/mosquitto.conf", "listener " + std::to_string(port) +
                                                " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n");
        // Started as root, the broker changes to the user mosquitto, who then needs to own its
        // directory.
        if (geteuid() == 0)
            if (passwd* pw = getpwnam("mosquitto")) {
                if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("chown " + dir);
            }
        pid = spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
        // Up to 500 tries 10 ms apart, so about 5 s before giving up.
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (up) return;
            usleep(10000);
        }
        die("the broker did not come up");
    }
};

// The devices of all nodes, and what was written and received.
struct Plan {
    // The defaults for one node also serve the load mode, which never sets nodes.
    int nodes = 1, devices = 20;
    double period = 1.5;  // seconds between two writes of one value file
    std::string work, recorder;
    bool mqtt = true;
    int broker_port = 0;

    // [node][device] -> write times by sequence number (1-based).
    std::vector<std::vector<std::vector<double>>> written;
    // Same indexes as written. In both tables 0 means "not yet", so a lost reading is one with a
    // write time and no arrival time.
    std::vector<std::vector<std::vector<double>>> received;
    // Guards the tables and counters: on_message runs on the mosquitto library's thread while
    // write_readings runs on the main one.
    std::mutex mu;
    unsigned long dupes = 0, strays = 0, messages = 0;
    double first_msg = 0, last_msg = 0;

    std::string node_dir(int n) const { return work + "/node" + std::to_string(n); }
    std::string name(int d) const {
        char b[16];
        snprintf(b, sizeof b, "d%02d", d);
        return b;
    }
    // 16 characters: "28", the node in two hex digits, the device in ten, "10". Node 3, device 10
    // gives 2803000000000A10. The node wraps at 256, so on_message takes it from the topic and not
    // from here.
    std::string id(int n, int d) const {
        char b[40];
        snprintf(b, sizeof b, "28%02X%010X10", n & 0xff, d);
        return b;
    }
    // The value of reading k: whole eighths, exact in the "%.3f" of the
    // file and in the JSON.
    static double value(long k) { return -50 + k * 0.125; }
    // Undoes value(): reading 1 is written as -49.875, and (-49.875 + 50) * 8 gives 1 again.
    // Rounding absorbs any small error from parsing the text.
    static long seq(double v) { return std::lround((v + 50) * 8); }
};

// Finds the node, device and reading number a message belongs to and notes its arrival time.
// Whatever does not fit the plan is counted as a stray and stored nowhere.
void on_message(mosquitto*, void* obj, const mosquitto_message* m) {
    Plan& p = *static_cast<Plan*>(obj);
    // Taken before the parsing and the lock, so that neither adds to the latency.
    const double t = now();
    // quillbrix/NODE/ID/state
    const char* topic = m->topic;
    int n = -1, d = -1;
    // The node ids are "n0", "n1" and so on, as start_recorders configures them: in
    // "quillbrix/n3/ID/state" this finds "/n3", and the number starts two characters on.
    const char* node = strstr(topic, "/n");
    const char* id = node ? strchr(node + 1, '/') : nullptr;
    std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    size_t at = payload.find("\"temp\":");
    std::lock_guard<std::mutex> lk(p.mu);
    ++p.messages;
    if (p.first_msg == 0) p.first_msg = t;
    p.last_msg = t;
    if (!node || !id || at == std::string::npos) {
        ++p.strays;
        return;
    }
    n = atoi(node + 2);
    unsigned dev = 0;
    // Skips the two node digits and reads the ten device digits. The final "10" does not affect
    // the count, which is 1 once the device is read.
    if (sscanf(id + 1, "28%*2x%10x10", &dev) != 1) {
        ++p.strays;
        return;
    }
    d = static_cast<int>(dev);
    long k = Plan::seq(atof(payload.c_str() + at + 7));
    // The tables are indexed only after this check. Until write_readings has sized the inner lists
    // they are empty, and any message is a stray.
    if (n < 0 || n >= p.nodes || d < 0 || d >= p.devices || k < 1 ||
        k >= static_cast<long>(p.received[n][d].size())) {
        ++p.strays;
        return;
    }
    double& slot = p.received[n][d][k];
    // The first arrival stands; a repeat is only counted and does not lengthen the latency.
    if (slot != 0) ++p.dupes;
    else slot = t;
}

// Receives the state messages on a background thread and hands each to on_message. The Plan is
// passed as a bare pointer, so it must outlive this object; main declares it first.
struct Subscriber {
    mosquitto* m;
    explicit Subscriber(Plan& p) {
        m = mosquitto_new(nullptr, true, &p);
        mosquitto_message_callback_set(m, on_message);
        // Subscribing from the connect callback renews the subscription after a reconnect, which a
        // clean session would otherwise lose.
        mosquitto_connect_callback_set(m, [](mosquitto* mm, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(mm, nullptr, "quillbrix/+/+/state", 0);
        });
    }
    void start(int port) {
        if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) die("subscriber cannot connect");
        mosquitto_loop_start(m);
        // Time for the connection and the subscription to be made before any recorder publishes.
        usleep(300000);
    }
    ~Subscriber() {
        // The disconnect must come first: loop_stop without force waits for the thread, which ends
        // only once the client has disconnected.
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
};

// One recorder per node: its configuration, the daemon's, and directories.
std::vector<pid_t> start_recorders(Plan& p) {
    std::vector<pid_t> pids;
    for (int n = 0; n < p.nodes; ++n) {
        std::string dir = p.node_dir(n);
        // Clears the RRD files, value files and log of an earlier run. wait_ready reads that log,
        // and an old one would make it return too soon.
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) die("rm " + dir);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/out").c_str(), 0755);
        std::string conf = "# benchmark bus\n";
        // The name given here is also the stem of the value file that write_readings rewrites,
        // such as d00v.txt for d00.
        for (int d = 0; d < p.devices; ++d) conf += p.id(n, d) + ";" + p.name(d) + "\n";
        write_file(dir + "/quillbrix-config.txt", conf);
        std::string rc = "outdir = " + dir + "/out\ndaemon_config = " + dir + "/quillbrix-config.txt\nrrd_dir = " + dir +
                         "/rrd\nwww_dir = " + dir + "/www\nlock_file = " + dir + "/lock\n";
        // Without these lines the recorder runs with MQTT off, the only difference between the two
        // runs of the load mode.
        if (p.mqtt)
            rc += "mqtt_host = 127.0.0.1\nmqtt_port = " + std::to_string(p.broker_port) + "\nmqtt_node_id = n" +
                  std::to_string(n) + "\n";
        write_file(dir + "/rrd.conf", rc);
        pids.push_back(spawn({p.recorder, "-c", dir + "/rrd.conf"}, dir + "/recorder.log"));
    }
    return pids;
}

// Rewrites every value file once a period, the devices spread evenly over
// it, for `seconds`.
void write_readings(Plan& p, double seconds) {
    const int total = p.nodes * p.devices;
    // Only whole rounds are written: 30 s at a period of 1.1 s gives 27.
    const long rounds = static_cast<long>(seconds / p.period);
    for (int n = 0; n < p.nodes; ++n)
        for (int d = 0; d < p.devices; ++d) {
            // Readings count from 1, so index 0 stays unused and tally starts at 1.
            p.written[n][d].assign(rounds + 2, 0);
            p.received[n][d].assign(rounds + 2, 0);
        }
    const double start = now() + 0.2;
    for (long k = 1; k <= rounds; ++k)
        for (int i = 0; i < total; ++i) {
            // Neighbouring writes go to different nodes: with 10 nodes, i = 0 to 9 is device 0 of
            // each, and i = 10 is device 1 of node 0.
            const int n = i % p.nodes, d = i / p.nodes;
            // Counted from the common start and not from the previous write, so a late write does
            // not delay the later ones. With 640 devices and 1.1 s, writes are about 1.7 ms apart.
            double due = start + (k - 1) * p.period + i * p.period / total;
            double wait = due - now();
            if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
            char text[32];
            snprintf(text, sizeof text, "%.3f\n", Plan::value(k));  // a DS18B20 as the daemon writes it
            write_file(p.node_dir(n) + "/out/" + p.name(d) + "v.txt", text);
            // Taken after the close and before the lock, so waiting for on_message does not shift
            // it.
            double w = now();
            std::lock_guard<std::mutex> lk(p.mu);
            p.written[n][d][k] = w;
        }
}

// Drops the results of an earlier run and sets the outer sizes. It has to run before on_message or
// write_readings indexes the tables.
void size_plan(Plan& p) {
    p.written.assign(p.nodes, std::vector<std::vector<double>>(p.devices));
    p.received.assign(p.nodes, std::vector<std::vector<double>>(p.devices));
}

// Nearest rank, so the result is a measured value and never an average: of 40 values, 0.5 gives
// the 20th and 0.99 the 40th. NAN when nothing arrived.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(q * v.size())) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Waits until each recorder has said that it records, then a moment for
// its first connect and discovery.
void wait_ready(const Plan& p) {
    for (int n = 0; n < p.nodes; ++n) {
        std::string log = p.node_dir(n) + "/recorder.log";
        // At most 500 looks 20 ms apart, about 10 s for each node; after that the wait moves on to
        // the next node.
        for (int i = 0; i < 500; ++i) {
            FILE* f = fopen(log.c_str(), "r");
            char buf[4096] = {};
            if (f) {
                size_t got = fread(buf, 1, sizeof buf - 1, f);
                buf[got] = 0;
                fclose(f);
            }
            // The connect message is asked for only with MQTT on, since a run without it would
            // never log one.
            if (strstr(buf, "recording ") && (!p.mqtt || strstr(buf, "mqtt: connected"))) break;
            usleep(20000);
        }
    }
    usleep(500000);
}

struct Tally {
    unsigned long written = 0, received = 0;
    std::vector<double> latency_ms;
};

// Matches the two tables slot by slot. A reading without an arrival counts as written but adds no
// latency, so the percentiles describe delivered messages only.
Tally tally(Plan& p) {
    Tally t;
    std::lock_guard<std::mutex> lk(p.mu);
    for (int n = 0; n < p.nodes; ++n)
        for (int d = 0; d < p.devices; ++d)
            for (size_t k = 1; k < p.written[n][d].size(); ++k) {
                if (p.written[n][d][k] == 0) continue;
                ++t.written;
                if (p.received[n][d][k] == 0) continue;
                ++t.received;
                t.latency_ms.push_back((p.received[n][d][k] - p.written[n][d][k]) * 1000);
            }
    return t;
}

}  // namespace

// Each mode keeps the same order: size the tables, broker, subscriber, recorders, wait, write, let
// the last messages arrive, read the peaks, end the processes, count.
int main(int argc, char** argv) {
    if (argc < 4) die("usage: bench-mqtt latency|load|scale RECORDER WORKDIR [...]");
    std::string mode = argv[1];
    Plan p;
    p.recorder = argv[2];
    p.work = argv[3];
    mkdir(p.work.c_str(), 0755);
    // A write to a connection the broker has closed should return an error and not end the
    // benchmark. The programs started later inherit this setting.
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    auto arg = [&](int i, double def) { return argc > i ? atof(argv[i]) : def; };

    if (mode == "latency" || mode == "scale") {
        double seconds;
        if (mode == "latency") {
            p.devices = static_cast<int>(arg(4, 40));
            long readings = static_cast<long>(arg(5, 1200));
            p.period = 1.5;
            // Rounded up to whole rounds over all devices: 1200 readings on 40 devices are 30
            // rounds, 45 s, while 1201 would be 31.
            seconds = std::ceil(readings / static_cast<double>(p.devices)) * p.period;
        } else {
            p.nodes = static_cast<int>(arg(4, 10));
            p.devices = static_cast<int>(arg(5, 64));
            seconds = arg(6, 30);
            p.period = arg(7, 1100) / 1000.0;
        }
        size_plan(p);
        Broker broker(p.work + "/broker");
        p.broker_port = broker.port;
        Subscriber sub(p);
        sub.start(broker.port);
        std::vector<pid_t> recs = start_recorders(p);
        wait_ready(p);
        write_readings(p, seconds);
        // Messages still on their way would otherwise be counted as lost.
        sleep(3);
        std::vector<long> hwm;
        for (pid_t r : recs) hwm.push_back(hwm_kb(r));
        long broker_hwm = hwm_kb(broker.pid);
        double rec_cpu = 0;
        // The recorders end before the broker, so they still have their connection while shutting
        // down.
        for (pid_t r : recs) rec_cpu += end_process(r).cpu_s;
        Ended b = end_process(broker.pid);
        Tally t = tally(p);
        printf("mode=%s nodes=%d devices=%d period_ms=%.0f seconds=%.1f\n", mode.c_str(), p.nodes, p.devices,
               p.period * 1000, seconds);
        printf("written=%lu received=%lu lost=%lu dupes=%lu strays=%lu\n", t.written, t.received,
               t.written - t.received, p.dupes, p.strays);
        printf("latency_median_ms=%.2f latency_p99_ms=%.2f latency_max_ms=%.2f\n", percentile(t.latency_ms, 0.5),
               percentile(t.latency_ms, 0.99), percentile(t.latency_ms, 1.0));
        // N messages span N - 1 gaps, hence the minus one below: 11 messages over 10 s are 1 per
        // second. With one message or none the span is 0 and the rate is given as 0.
        double span = p.last_msg - p.first_msg;
        printf("offered_per_s=%.1f received_per_s=%.1f\n", p.nodes * p.devices / p.period,
               span > 0 ? (p.messages - 1) / span : 0.0);
        printf("recorders_cpu_s=%.3f broker_cpu_s=%.3f broker_hwm_kb=%ld recorder_hwm_kb=%ld\n", rec_cpu, b.cpu_s,
               broker_hwm, hwm.empty() ? -1 : *std::max_element(hwm.begin(), hwm.end()));
        return 0;
    }
    if (mode == "load") {
        p.devices = static_cast<int>(arg(4, 20));
        double seconds = arg(5, 120);
        p.period = arg(6, 3500) / 1000.0;
        size_plan(p);
        Broker broker(p.work + "/broker");
        p.broker_port = broker.port;
        Subscriber sub(p);
        sub.start(broker.port);
        // Broker and subscriber run in both passes, so the machine carries the same background and
        // only the recorder's setting changes.
        for (bool on : {false, true}) {
            p.mqtt = on;
            // Empties the tables, so the second pass does not count readings of the first.
            size_plan(p);
            std::vector<pid_t> recs = start_recorders(p);
            wait_ready(p);
            write_readings(p, seconds);
            sleep(2);
            long hwm = hwm_kb(recs[0]);
            Ended e = end_process(recs[0]);
            Tally t = tally(p);
            printf("mqtt=%s devices=%d seconds=%.0f period_ms=%.0f written=%lu received=%lu cpu_s=%.3f "
                   "cpu_pct=%.4f hwm_kb=%ld status=%d\n",
                   on ? "on" : "off", p.devices, seconds, p.period * 1000, t.written, t.received, e.cpu_s,
                   100 * e.cpu_s / seconds, hwm, e.status);
        }
        // Stopped only after both passes, which share it.
        end_process(broker.pid);
        return 0;
    }
    die("unknown mode " + mode);
}
