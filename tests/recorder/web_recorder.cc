// The calls the recorder makes: graphs after each write of the RRD files,
// pages from the devices' status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "recorder/graphs.h"
#include "recorder/pages.h"
#include "errors.h"
#include "web_fixture.h"

using namespace recorder;

namespace {

// The pages written, as the message write_pages gives ("" when it succeeds).
std::string pages_error(const std::vector<DeviceStatus>& st, const Settings& s, double now) {
    return error_of([&](std::string& err) { return write_pages(st, s, now, err); });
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
        st.rrd = bus.rrd(r.dev);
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
    DeviceStatus fresh;  // recorded, nothing stored yet
    fresh.device = {"28FF3A017FFF0C77", "attic", Kind::DS18B20, "", 1000};
    fresh.rrd = bus.rrd_dir + "/28FF3A017FFF0C77.rrd";
    v.push_back(fresh);
    return v;
}

TEST(RecorderCalls, TheSiteFromTheDevicesStatus) {
    RecordedBus bus;
    std::vector<DeviceStatus> st = statuses(bus);
    Settings s;
    s.www_dir = bus.dir.file("run/www");  // not there yet
    size_t graphs = 0;
    for (const Device& d : bus.devices) graphs += graphs_of(d).size();

    std::string err = stderr_of([&] {
        GraphDrawer::Result r = draw_graphs(st, s, static_cast<double>(kNow));
        EXPECT_EQ(r.drawn, static_cast<int>(graphs));
        EXPECT_EQ(r.failed, 0) << r.error;
        EXPECT_EQ(pages_error(st, s, static_cast<double>(kNow)), "");
        // The process's drawer remembers: nothing has moved a second later.
        EXPECT_EQ(draw_graphs(st, s, static_cast<double>(kNow + 1)).drawn, 0);
    });
    EXPECT_EQ(err, "");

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

// A web directory that cannot be made: said once, not at every call, and
// said again after it worked in between.
TEST(RecorderCalls, AFailureIsToldOnce) {
    TempDir dir;
    write_text(dir.file("file"), "x");
    Settings bad;
    bad.www_dir = dir.file("file/www");
    Settings good;
    good.www_dir = dir.file("www");
    std::vector<DeviceStatus> st(1);
    st[0].device = {"S01", "heating", Kind::PulseInput, "", 800};
    st[0].rrd = dir.file("S01.rrd");  // not there: no graph, no error
    std::string err = stderr_of([&] {
        EXPECT_NE(pages_error(st, bad, static_cast<double>(kNow)), "");
        EXPECT_NE(pages_error(st, bad, static_cast<double>(kNow + 60)), "");
        EXPECT_NE(draw_graphs(st, bad, static_cast<double>(kNow)).error, "");
        EXPECT_NE(draw_graphs(st, bad, static_cast<double>(kNow + 60)).error, "");
        EXPECT_EQ(draw_graphs(st, good, static_cast<double>(kNow)).error, "");
        EXPECT_EQ(pages_error(st, good, static_cast<double>(kNow)), "");
        EXPECT_NE(pages_error(st, bad, static_cast<double>(kNow + 120)), "");
    });
    EXPECT_EQ(count(err, "quillbrix-rrd: pages: " + dir.file("file") + "/www: "), 2u) << err;
    EXPECT_EQ(count(err, "quillbrix-rrd: graphs: " + dir.file("file") + "/www: "), 1u) << err;
    EXPECT_EQ(count(err, "\n"), 3u) << err;
}

}  // namespace
