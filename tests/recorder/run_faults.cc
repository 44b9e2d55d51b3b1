// The recorder program among the faults of a machine it shares: a FIFO,
// a directory or garbage where it reads or writes a file. Each fault is put
// in place while it runs, after its first write; then it takes new
// readings, meets the fault (a step, a write and a drawing go by), and
// SIGTERM must end it in order within a few seconds, every reading it could
// write written, and what it could not write told per device with a
// status that is not 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "rrdutil.h"
#include "run_fixture.h"

namespace {

const char kKitchen[] = "28FF3A017FFF0C10", kMeter[] = "1D00000000000001";

struct Fault {
    const char* name;
    const char* place;  // relative to the work directory; ID stands for the kitchen's ID
    const char* what;   // "fifo", "dir" or "garbage": what replaces the file (or stands at the name)
    int status;         // at the end
    const char* said;   // on standard error, once ("" for nothing particular)
    bool kitchen_written;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FieldFaults : public ::testing::TestWithParam<Fault>, public RecorderDir {};

std::string with_id(std::string s) {
    size_t at = s.find("ID");
    if (at != std::string::npos) s.replace(at, 2, kKitchen);
    return s;
}

// Lines with `part`, the end's account of each device aside.
size_t lines_with(const std::string& s, const std::string& part) {
    size_t n = 0;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        // The store's lines; the end's report and the graphs (which may
        // meet the same file, told once by the site) aside.
        n += l.find(part) != std::string::npos && l.find("kept readings written") == std::string::npos &&
             l.find(": graphs: ") == std::string::npos;
    return n;
}

TEST_P(FieldFaults, StopEndsInOrderWithTheReadingsWritten) {
    const Fault& f = GetParam();
    mkdir(outdir.c_str(), 0755);
    write_text(daemon_config, kSampleConfig);
    write_text(outdir + "/kitchenv.txt", "-10.125\n");
    write_text(outdir + "/meterv.txt", "1000;100;0\ncounter [Wh]; consumption[Wh]; limit/LED\n");
    configure("step = 1\nheartbeat = 10\nwrite_every = 2\n");
    Running rec(args({"-v"}), work.path, logs.path);
    // A recorder stuck in an open would not end on Running's SIGTERM.
    struct KillWhenStuck {
        Running& r;
        ~KillWhenStuck() {
            if (!r.ended()) kill(r.pid, SIGKILL);
            r.wait_end(5000);
        }
    } guard{rec};
    const std::string graph = work.file(std::string("www/") + kKitchen + "-temp-day.svg");
    ASSERT_TRUE(wait_for([&] { return (file_exists(rrd(kKitchen)) && file_exists(rrd(kMeter)) &&
                                       file_exists(graph)) || rec.ended(); }, 10000)) << rec.why();
    ASSERT_FALSE(rec.ended()) << rec.why();

    const std::string place = work.file(with_id(f.place));
    if (file_exists(place)) { ASSERT_EQ(rename(place.c_str(), (place + ".away").c_str()), 0); }
    if (std::string(f.what) == "fifo") { ASSERT_EQ(mkfifo(place.c_str(), 0644), 0); }
    if (std::string(f.what) == "dir") { ASSERT_EQ(mkdir(place.c_str(), 0755), 0); }
    if (std::string(f.what) == "garbage") write_text(place, std::string(20000, 'x'));

    write_text(outdir + "/kitchenv.txt", "-9.500\n");
    write_text(outdir + "/meterv.txt", "1010;110;0\ncounter [Wh]; consumption[Wh]; limit/LED\n");
    ASSERT_TRUE(wait_for([&] { return rec.out().find("temp -9.5 at ") != std::string::npos &&
                                      rec.out().find("wh 1010, ") != std::string::npos; }, 5000)) << rec.why();
    // A step, a write and its drawing meet the fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    ASSERT_FALSE(rec.ended()) << rec.why();

    kill(rec.pid, SIGTERM);
    ASSERT_TRUE(rec.wait_end(5000)) << "SIGTERM did not end it within 5 s: " << rec.why();
    EXPECT_EQ(rec.status, f.status) << rec.why();
    const std::string err = rec.err();
    if (*f.said) { EXPECT_EQ(lines_with(err, with_id(f.said)), 1u) << rec.why(); }
    EXPECT_EQ(last_values(rrd(kMeter))["wh"], "1010") << rec.why();
    if (f.kitchen_written) {
        EXPECT_EQ(last_values(rrd(kKitchen))["temp"], "-9.5") << rec.why();
        EXPECT_EQ(err.find(" lost"), std::string::npos) << rec.why();
    } else {
        EXPECT_NE(err.find(std::string("kitchen (") + kKitchen + "): 0 of 1 kept readings written, 1 lost: "),
                  std::string::npos) << rec.why();
        EXPECT_NE(err.find("1 readings lost"), std::string::npos) << rec.why();
    }
    // The recorder's own pages and graphs stand whole.
    EXPECT_NE(read_file(work.file("www/index.html")).find("</html>"), std::string::npos);
    EXPECT_NE(read_file(graph).find("</svg>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Places, FieldFaults,
    ::testing::Values(
        Fault{"daemon_config_fifo", "quillbrix-config.txt", "fifo", 0,
              "quillbrix-config.txt: a FIFO, not a regular file: left alone", true},
        Fault{"page_temporary_fifo", "www/.index.html.tmp", "fifo", 0, "", true},
        Fault{"graph_temporary_fifo", "www/.ID-temp-day.svg.tmp", "fifo", 0, "", true},
        Fault{"rrd_file_fifo", "rrd/ID.rrd", "fifo", 3, "rrd/ID.rrd: a FIFO, not a regular file: left alone", false},
        Fault{"rrd_file_directory", "rrd/ID.rrd", "dir", 3, "rrd/ID.rrd: a directory, not a regular file: left alone",
              false},
        Fault{"rrd_file_garbage", "rrd/ID.rrd", "garbage", 3, "rrd/ID.rrd: write failed: ", false}),
    [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

}  // namespace
