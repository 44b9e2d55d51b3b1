// Names whose files collide, through the whole chain: the simulator's bus,
// the real daemon and the real recorder. The recorder reads the files the
// daemon really writes, and says of each name what the daemon's trace says.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "rrdutil.h"
#include "run_fixture.h"

namespace {

// Six sensors: a name that is another's followed by "v", a device named
// "err", a name that is another device's ID (whose files go under that ID,
// since it has no name), and one name that is fine.
const char kBus[] =
    "ds18b20 28FF3A017FFF0C10 21.5\n"
    "ds18b20 28FF3A017FFF0C11 22.25\n"
    "ds18b20 28FF3A017FFF0C12 -3.5\n"
    "ds18b20 28FF3A017FFF0C13 19.75\n"
    "ds18b20 28FF3A017FFF0C14 18\n"
    "ds18b20 28FF3A017FFF0C15 17.125\n";
const char kConfig[] =
    "28FF3A017FFF0C10;kitchen\n"
    "28FF3A017FFF0C11;kitchenv\n"
    "28FF3A017FFF0C12;err\n"
    "28FF3A017FFF0C13;28FF3A017FFF0C14\n"
    "28FF3A017FFF0C15;hall\n";

struct Sensor {
    const char* id;
    const char* file;  // the value file the daemon writes
    const char* temp;  // the RRD's last value
};
const Sensor kSensors[] = {
    {"28FF3A017FFF0C10", "28FF3A017FFF0C10v.txt", "21.5"},  {"28FF3A017FFF0C11", "28FF3A017FFF0C11v.txt", "22.25"},
    {"28FF3A017FFF0C12", "28FF3A017FFF0C12v.txt", "-3.5"},  {"28FF3A017FFF0C13", "28FF3A017FFF0C13v.txt", "19.75"},
    {"28FF3A017FFF0C14", "28FF3A017FFF0C14v.txt", "18"},    {"28FF3A017FFF0C15", "hallv.txt", "17.125"},
};

struct Names : ::testing::Test, RecorderDir {
    TempDir dlogs;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Running> daemon, rec;
};

// The daemon's verdicts "idn[N]=NAME not taken: WHY ... files under ID" as
// "NAME (ID) not taken: WHY", the recorder's way of saying them.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The trace's "idn[N]=NAME not taken: WHY; files under ID" lines, as
// "NAME (ID) not taken: WHY; files under ID".
std::set<std::string> daemon_verdicts(const std::string& trace) {
    std::set<std::string> v;
    const std::string taken = " not taken: ", under = "; files under ";
    for (const std::string& l : lines_of(trace)) {
        const size_t idn = l.find("idn[");
        const size_t eq = l.find("]=", idn);
        const size_t nt = l.find(taken, eq);
        const size_t fu = l.find(under, nt);
        if (idn == std::string::npos || eq == std::string::npos || nt == std::string::npos ||
            fu == std::string::npos)
            continue;
        const std::string name = l.substr(eq + 2, nt - eq - 2);
        const std::string id = l.substr(fu + under.size());
        v.insert(name + " (" + id + ")" + l.substr(nt));
    }
    return v;
}

std::set<std::string> recorder_verdicts(const std::string& out) {
    std::set<std::string> v;
    const std::string warn = "warning: ";
    for (const std::string& l : lines_of(out)) {
        const size_t at = l.find(warn);
        if (at != std::string::npos && l.find(") not taken: ", at) != std::string::npos)
            v.insert(l.substr(at + warn.size()));
    }
    return v;
}

TEST_F(Names, CollidingNamesAreRecordedUnderTheFilesTheDaemonWrites) {
    write_text(daemon_config, kConfig);
    mkdir(outdir.c_str(), 0755);
    configure("step = 1\nheartbeat = 10\nwrite_every = 2\n");
    sim = std::make_unique<Sim>(work.path, kBus);
    daemon = std::make_unique<Running>(std::vector<std::string>{QB_DAEMON, sim->link, "out/", "-m"}, work.path,
                                       dlogs.path);
    ASSERT_TRUE(wait_for(
        [&] {
            for (const Sensor& s : kSensors)
                if (!file_exists(outdir + "/" + s.file)) return false;
            return true;
        },
        60000))
        << daemon->why();
    // None of the refused names got a value file of its own.
    for (const char* f : {"kitchenv.txt", "kitchenvv.txt", "errv.txt"}) EXPECT_FALSE(file_exists(outdir + "/" + f)) << f;

    // The same verdicts as the daemon's trace, name by name.
    const std::set<std::string> said = daemon_verdicts(daemon->out());
    ASSERT_EQ(said.size(), 4u) << daemon->out();
    ProcResult check = run_program(args({"--check-config"}), work.path, 10000);
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(recorder_verdicts(check.out), said) << check.out;
    for (const Sensor& s : kSensors)
        EXPECT_NE(check.out.find("value file " + outdir + "/" + s.file + ", RRD file " + rrd(s.id)),
                  std::string::npos)
            << s.id << "\n" << check.out;
    EXPECT_NE(check.out.find("6 of 6 devices recorded"), std::string::npos) << check.out;

    // Recorded from those files into each device's RRD file.
    rec = std::make_unique<Running>(args({"-v"}), work.path, logs.path);
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string o = rec->out();
            for (const Sensor& s : kSensors)
                if (o.find(std::string(s.id) + "): temp ") == std::string::npos &&
                    o.find(std::string(s.id) + ": temp ") == std::string::npos)
                    return rec->ended();
            return true;
        },
        60000))
        << rec->why();
    ASSERT_FALSE(rec->ended()) << rec->why();
    daemon->stop();
    kill(rec->pid, SIGTERM);
    ASSERT_TRUE(rec->wait_end(10000));
    EXPECT_EQ(rec->status, 0) << rec->why();
    for (const Sensor& s : kSensors) {
        auto last = last_values(rrd(s.id));
        EXPECT_EQ(last["temp"], s.temp) << s.id;
    }
    // The running recorder says the daemon's verdicts too.
    EXPECT_EQ(recorder_verdicts(rec->err()), said) << rec->err();

    // The page lists the devices whose names were not taken by their IDs.
    const std::string index = read_file(work.file("www") + "/index.html");
    for (const Sensor& s : kSensors) EXPECT_NE(index.find(s.id), std::string::npos) << s.id;
    for (const char* gone : {">kitchen<", ">kitchenv<", ">err<"}) EXPECT_EQ(index.find(gone), std::string::npos) << gone;
    EXPECT_NE(index.find("hall"), std::string::npos);
}

}  // namespace
