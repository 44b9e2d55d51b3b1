// The site as one of the core's outputs: graphs after each write of the RRD
// files, pages from the devices' status, every step and after each drawing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#include "recorder/graphs.h"
#include "recorder/log.h"
#include "recorder/pages.h"
#include "recorder/site.h"
#include "rrd_fixture.h"
#include "web_fixture.h"

using namespace recorder;

namespace {

// The pages written, as the message the site gives ("" when it succeeds).
std::string pages_error(Site& site, const std::vector<DeviceStatus>& st, double now) {
    return error_of([&](std::string& err) { return site.write_pages(st, now, err); });
}

// Everything written to stderr while f runs.
template <class F>
std::string stderr_of(F f) {
    TempDir d;
    fflush(stderr);
    int keep = dup(2);
    int fd = open(d.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    f();
    fflush(stderr);
    dup2(keep, 2);
    close(keep);
    return read_file(d.file("err"));
}

std::vector<DeviceStatus> statuses(const RecordedBus& bus) {
    std::vector<DeviceStatus> v;
    for (const PageRow& r : bus.rows()) {
        DeviceStatus st;
        st.device = r.dev;
        st.has_reading = true;
        st.last = r.last;
        st.stale = false;
        v.push_back(st);
    }
    v[3].rejected = 3;
    DeviceStatus shared;  // a device the recorder leaves alone
    shared.device = {"28FF3A017FFF0C99", "kitchenv", Kind::DS18B20, "", 1000};
    shared.recorded = false;
    shared.why = "its value file is kitchenv.txt, as <kitchen>'s";
    v.push_back(shared);
    DeviceStatus fresh;  // recorded, nothing stored yet: no RRD file in rrd_dir
    fresh.device = {"28FF3A017FFF0C77", "attic", Kind::DS18B20, "", 1000};
    v.push_back(fresh);
    return v;
}

// The site's settings for the recorded bus, the web directory given.
Settings site_settings(const RecordedBus& bus, const std::string& www_dir) {
    Settings s;
    s.rrd_dir = bus.rrd_dir;
    s.www_dir = www_dir;
    return s;
}

TEST(SiteOutput, TheSiteFromTheDevicesStatus) {
    RecordedBus bus;
    std::vector<DeviceStatus> st = statuses(bus);
    Settings s = site_settings(bus, bus.dir.file("run/www"));  // not there yet
    Site site(s, log_line);
    size_t graphs = 0;
    for (const Device& d : bus.devices) graphs += graphs_of(d).size();

    std::string err = stderr_of([&] {
        GraphDrawer::Result r = site.draw_graphs(st, static_cast<double>(kNow));
        EXPECT_EQ(r.drawn, static_cast<int>(graphs));
        EXPECT_EQ(r.failed, 0) << r.error;
        EXPECT_EQ(pages_error(site, st, static_cast<double>(kNow)), "");
        // The site's drawer remembers: nothing has moved a second later.
        EXPECT_EQ(site.draw_graphs(st, static_cast<double>(kNow + 1)).drawn, 0);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(site.drawings(), graphs);

    std::string index = read_file(s.www_dir + "/index.html");
    EXPECT_EQ(count(index, "<tr class="), st.size());
    EXPECT_EQ(img_tags(index).size(), bus.devices.size());
    EXPECT_NE(index.find("<tr class=\"off\" data-id=\"28FF3A017FFF0C99\"><td class=\"name\">kitchenv</td>"),
              std::string::npos);
    EXPECT_NE(index.find("not recorded: its value file is kitchenv.txt, as &lt;kitchen&gt;&#39;s"), std::string::npos);
    EXPECT_FALSE(file_exists(s.www_dir + "/28FF3A017FFF0C99.html"));
    EXPECT_NE(index.find("<td class=\"status\">ok · 3 rejected</td>"), std::string::npos);
    // The new device: its row, its page, and a note where its graph will be.
    EXPECT_NE(index.find("<tr class=\"none\" data-id=\"28FF3A017FFF0C77\">"), std::string::npos);
    EXPECT_TRUE(file_exists(s.www_dir + "/28FF3A017FFF0C77.html"));
    EXPECT_EQ(count(index, "no graph yet"), 1u);
}

// What the core's verbs make of the site: a drawing writes the graphs and
// then the pages that show them; a step the pages, and the graphs of the
// RRD files written since the site drew from them (a young device's, which
// the store writes every step), none of the others.
TEST(SiteOutput, AStepDrawsTheFilesWrittenSinceADrawingAllOfThem) {
    RecordedBus bus;
    std::vector<DeviceStatus> st = statuses(bus);
    Settings s = site_settings(bus, bus.dir.file("www-out"));
    std::vector<std::string> logged;
    Site site(s, [&](const std::string& m) { logged.push_back(m); });
    Output& out = site;

    out.draw(st, static_cast<double>(kNow));
    std::string index = read_file(s.www_dir + "/index.html");
    EXPECT_EQ(count(index, "no graph yet"), 1u);  // the fresh device's
    EXPECT_EQ(img_tags(index).size(), bus.devices.size());
    const unsigned long drawn = site.drawings();
    EXPECT_GT(drawn, 0u);

    // A day later, every graph's period moved on: nothing written, nothing drawn.
    const double later = static_cast<double>(kNow + 86400);
    out.step(st, later);
    EXPECT_EQ(site.drawings(), drawn);

    // The meter's file written meanwhile: its graphs, no other.
    const Device& meter = bus.devices[2];
    update_rrd(bus.rrd(meter), curve_updates(meter.kind, kNow, kNow + 60, kStep, kOrigin));
    out.step(st, later);
    const size_t moved = graphs_of(meter).size();
    EXPECT_EQ(site.drawings(), drawn + moved);
    out.step(st, later + 60);
    EXPECT_EQ(site.drawings(), drawn + moved) << "drawn again from the same file";

    // A new device's first file: all of its graphs at the step.
    const Device& fresh = st.back().device;
    create_rrd(s.rrd_dir + "/" + fresh.id + ".rrd", fresh.kind, kStep, 5 * kStep, kNow);
    update_rrd(s.rrd_dir + "/" + fresh.id + ".rrd", curve_updates(fresh.kind, kNow, kNow + 120, kStep, kOrigin));
    out.step(st, later + 60);
    EXPECT_EQ(site.drawings(), drawn + moved + graphs_of(fresh).size());
    index = read_file(s.www_dir + "/index.html");
    EXPECT_EQ(count(index, "no graph yet"), 0u);
    EXPECT_TRUE(logged.empty()) << logged[0];
}

// A write into www_dir that fails (a file-size limit, as a full file system
// would; a directory at the temporary name) replaces no graph and no page:
// the old ones stay whole, the failure is told once, and the next drawing
// after the fault is gone writes them again.
struct WwwFault {
    const char* name;
    void (*fault)(const std::string& www);
    const char* graphs_told;  // in the one "graphs: " message, "" for none
    const char* pages_told;   // in the one "pages: " message
};

void PrintTo(const WwwFault& f, std::ostream* os) { *os << f.name; }

class WwwFaults : public ::testing::TestWithParam<WwwFault> {
  protected:
    static void SetUpTestSuite() { bus_ = new RecordedBus(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    static RecordedBus* bus_;
};
RecordedBus* WwwFaults::bus_ = nullptr;

TEST_P(WwwFaults, OldGraphsAndPagesStayAndItIsToldOnce) {
    const WwwFault& f = GetParam();
    TempDir www;
    std::vector<DeviceStatus> st = statuses(*bus_);
    Settings s = site_settings(*bus_, www.path);
    std::vector<std::string> logged;
    Site site(s, [&](const std::string& m) { logged.push_back(m); });
    site.draw(st, static_cast<double>(kNow));
    ASSERT_TRUE(logged.empty()) << logged[0];
    const std::string index = www.file("index.html"), graph = www.file("28FF3A017FFF0C10-temp-day.svg");
    const std::string old_index = read_file(index), old_graph = read_file(graph);
    ASSERT_NE(old_graph.find("</svg>"), std::string::npos);

    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    auto xfsz = signal(SIGXFSZ, SIG_IGN);
    f.fault(www.path);
    // Two drawings a day apart: every graph has moved on.
    site.draw(st, static_cast<double>(kNow + 86400));
    site.draw(st, static_cast<double>(kNow + 2 * 86400));
    site.step(st, static_cast<double>(kNow + 2 * 86400 + 60));
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, xfsz);

    EXPECT_EQ(read_file(graph), old_graph);
    EXPECT_EQ(read_file(index), old_index);
    size_t graphs = 0, pages = 0;
    for (const std::string& l : logged) {
        graphs += l.rfind("graphs: ", 0) == 0;
        pages += l.rfind("pages: ", 0) == 0;
    }
    EXPECT_EQ(graphs, *f.graphs_told ? 1u : 0u) << ::testing::PrintToString(logged);
    EXPECT_EQ(pages, 1u) << ::testing::PrintToString(logged);
    for (const std::string& l : logged) {
        if (l.rfind("graphs: ", 0) == 0) { EXPECT_NE(l.find(f.graphs_told), std::string::npos) << l; }
        if (l.rfind("pages: ", 0) == 0) { EXPECT_NE(l.find(f.pages_told), std::string::npos) << l; }
    }
    for (const std::string& name : list_files(www.path))
        if (name.find(".tmp") != std::string::npos) {
            EXPECT_TRUE(name == ".index.html.tmp" || name == ".28FF3A017FFF0C10-temp-day.svg.tmp") << name;
        }

    // Mended: written again at the next drawing.
    ASSERT_EQ(system(("rm -rf '" + www.file(".index.html.tmp") + "' '" +
                      www.file(".28FF3A017FFF0C10-temp-day.svg.tmp") + "'").c_str()), 0);
    site.draw(st, static_cast<double>(kNow + 3 * 86400));
    EXPECT_NE(read_file(graph), old_graph);
    EXPECT_NE(read_file(graph).find("</svg>"), std::string::npos);
    EXPECT_NE(read_file(index), old_index);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WwwFaults,
    ::testing::Values(
        WwwFault{"file_size_limit",
                 [](const std::string&) {
                     struct rlimit l;
                     getrlimit(RLIMIT_FSIZE, &l);
                     l.rlim_cur = 2000;  // smaller than any graph and the index page
                     setrlimit(RLIMIT_FSIZE, &l);
                 },
                 "File too large", "File too large"},
        WwwFault{"directory_at_the_temporary_names",
                 [](const std::string& www) {
                     mkdir((www + "/.index.html.tmp").c_str(), 0755);
                     mkdir((www + "/.28FF3A017FFF0C10-temp-day.svg.tmp").c_str(), 0755);
                 },
                 ".28FF3A017FFF0C10-temp-day.svg.tmp: a directory stands there",
                 ".index.html.tmp: a directory stands there"}),
    [](const ::testing::TestParamInfo<WwwFault>& i) { return i.param.name; });

// A web directory that cannot be made: said once, not at every call, and
// said again after it worked in between.
TEST(SiteOutput, AFailureIsToldOnce) {
    TempDir dir;
    write_text(dir.file("file"), "x");
    Settings s;
    s.rrd_dir = dir.path;  // no S01.rrd there: no graph, no error
    s.www_dir = dir.file("file/www");
    Site site(s, log_line);
    std::vector<DeviceStatus> st(1);
    st[0].device = {"S01", "heating", Kind::PulseInput, "", 800};
    std::string err = stderr_of([&] {
        EXPECT_NE(pages_error(site, st, static_cast<double>(kNow)), "");
        EXPECT_NE(pages_error(site, st, static_cast<double>(kNow + 60)), "");
        EXPECT_NE(site.draw_graphs(st, static_cast<double>(kNow)).error, "");
        EXPECT_NE(site.draw_graphs(st, static_cast<double>(kNow + 60)).error, "");
        // Mended: a directory where the file stood.
        ASSERT_EQ(unlink(dir.file("file").c_str()), 0);
        ASSERT_EQ(mkdir(dir.file("file").c_str(), 0755), 0);
        EXPECT_EQ(site.draw_graphs(st, static_cast<double>(kNow)).error, "");
        EXPECT_EQ(pages_error(site, st, static_cast<double>(kNow)), "");
        // Broken again.
        ASSERT_EQ(system(("rm -rf '" + dir.file("file") + "'").c_str()), 0);
        write_text(dir.file("file"), "x");
        EXPECT_NE(pages_error(site, st, static_cast<double>(kNow + 120)), "");
    });
    EXPECT_EQ(count(err, "quillbrix-rrd: pages: " + dir.file("file") + "/www: "), 2u) << err;
    EXPECT_EQ(count(err, "quillbrix-rrd: graphs: " + dir.file("file") + "/www: "), 1u) << err;
    EXPECT_EQ(count(err, "\n"), 3u) << err;
}

}  // namespace
