// Graphs drawn by librrd from real RRD files.
#include <gtest/gtest.h>
#include <malloc.h>
#include <rrd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "recorder/graphs.h"
#include "recorder/pages.h"
#include "rrd_fixture.h"
#include "web_fixture.h"

using namespace recorder;

namespace {

// One bus recorded for all tests that only read it.
class Graphs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { bus_ = new RecordedBus(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    static const Device& dev(const std::string& name) {
        for (const Device& d : bus_->devices)
            if (d.name == name) return d;
        throw std::runtime_error("no device " + name);
    }
    static RecordedBus* bus_;
};
RecordedBus* Graphs::bus_ = nullptr;

// What graph g of d prints (its headline values), drawn for time now.
std::vector<double> printed(const Device& d, Plot plot, const std::string& rrd, const std::string& out, time_t now) {
    for (const Graph& g : graphs_of(d)) {
        if (g.plot != plot) continue;
        std::vector<std::string> args = graph_args(d, g, rrd, out, now);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        rrd_clear_error();
        rrd_info_t* info = rrd_graph_v(static_cast<int>(argv.size()), argv.data());
        if (!info) {
            ADD_FAILURE() << g.file << ": " << rrd_get_error();
            return {};
        }
        std::map<int, double> v;
        for (rrd_info_t* i = info; i; i = i->next) {
            std::string key = i->key;
            if (key.rfind("print[", 0) == 0 && i->type == RD_I_STR)
                v[std::atoi(key.c_str() + 6)] = std::strtod(i->value.u_str, nullptr);
        }
        rrd_info_free(info);
        std::vector<double> out_values;
        for (auto& kv : v) out_values.push_back(kv.second);
        return out_values;
    }
    ADD_FAILURE() << d.name << " has no such graph";
    return {};
}

ino_t inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& f : list_files(dir))
        if (f[0] == '.' || f.find(".tmp") != std::string::npos) out.push_back(f);
    return out;
}

TEST_F(Graphs, EveryGraphIsDrawnAsACompleteSvgAndNoTemporaryFileStays) {
    TempDir www;
    GraphDrawer drawer;
    for (const Device& d : bus_->devices) {
        SCOPED_TRACE(d.name);
        GraphDrawer::Result r = drawer.draw(d, bus_->rrd(d), www.path, kNow);
        std::vector<Graph> gs = graphs_of(d);
        EXPECT_EQ(r.failed, 0) << r.error;
        EXPECT_EQ(r.drawn, static_cast<int>(gs.size()));
        for (const Graph& g : gs) {
            std::string svg = read_file(www.file(g.file));
            ASSERT_FALSE(svg.empty()) << g.file;
            EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << g.file;
            EXPECT_NE(svg.find("<svg"), std::string::npos) << g.file;
            EXPECT_EQ(svg.substr(svg.find_last_not_of(" \n") - 5, 6), "</svg>") << g.file;
            int w = 0, h = 0;
            ASSERT_TRUE(svg_size(www.file(g.file), w, h)) << g.file;
            // The plot area and its axes, title and legend.
            EXPECT_GT(w, kGraphWidth) << g.file;
            EXPECT_GT(h, kGraphHeight) << g.file;
            EXPECT_LT(w, kGraphWidth + 200) << g.file;
            EXPECT_LT(h, kGraphHeight + 200) << g.file;
        }
    }
    EXPECT_EQ(leftovers(www.path), std::vector<std::string>{});
}

// Each graph's values, against the curves the RRD files were filled with.
TEST_F(Graphs, ShowWhatTheRrdFilesHold) {
    TempDir www;
    const double yesterday = 28.8, today_noon = 14.4;   // 1200 W
    const double counter_now = static_cast<double>(curve_wh(kNow, kOrigin));
    struct Case {
        const char* device;
        Plot plot;
        std::vector<double> want;  // as graph_args documents the PRINT order
        double tol;
    } cases[] = {
        {"kitchen", Plot::Temp, {curve_temp(kNow), 15, 25}, 0.3},
        {"cellar", Plot::Temp, {curve_temp(kNow), 15, 25}, 0.3},
        {"climate", Plot::Temp, {curve_temp(kNow), 15, 25}, 0.3},
        {"climate", Plot::Levels, {40, 50, 60}, 1e-6},
        {"heating", Plot::Power, {1200, 1200, 1200}, 1e-3},
        {"meter", Plot::Power, {1200, 1200, 1200}, 1e-3},
        {"meter", Plot::Cons, {7, 7, 7}, 1e-6},
        // The counter in Wh: a day's rise of 28.8 kWh.
        {"meter", Plot::Counter, {counter_now, counter_now - 1000 * yesterday, counter_now}, 20},
        {"heating", Plot::Counter, {counter_now, counter_now - 1000 * yesterday, counter_now}, 20},
        {"water", Plot::KwhDays, {today_noon, yesterday}, 1e-6},
        {"meter", Plot::KwhDays, {today_noon, yesterday}, 1e-6},
        // March up to its 10th midnight; February's 28 days.
        {"water", Plot::KwhMonths, {9 * yesterday, 28 * yesterday}, 1e-6},
        {"meter", Plot::KwhMonths, {9 * yesterday, 28 * yesterday}, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " plot " + std::to_string(static_cast<int>(c.plot)));
        const Device& d = dev(c.device);
        std::vector<double> got = printed(d, c.plot, bus_->rrd(d), www.file("g.svg"), kNow);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], c.tol) << "value " << i;
    }
}

// A counter that starts again from 0 yesterday at noon: no bar for
// yesterday rather than a negative one, no power spike, today counts.
TEST(GraphsReset, CounterResetGivesNoBarAndNoSpike) {
    TempDir dir;
    Device d{"S01", "heating", Kind::PulseInput, "", 800};
    const std::string rrd = dir.file("S01.rrd");
    const time_t reset = kNow - 86400;   // yesterday 12:00
    create_rrd(rrd, d.kind, kStep, 5 * kStep, kNow - 5 * 86400);
    update_rrd(rrd, curve_updates(d.kind, kNow - 5 * 86400, reset - kStep, kStep, kOrigin));
    update_rrd(rrd, curve_updates(d.kind, reset - kStep, kNow, kStep, reset - kStep));
    std::vector<double> bars = printed(d, Plot::KwhDays, rrd, dir.file("g.svg"), kNow);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_NEAR(bars[0], 14.4, 1e-6);
    EXPECT_TRUE(std::isnan(bars[1])) << bars[1];
    std::vector<double> power = printed(d, Plot::Power, rrd, dir.file("g.svg"), kNow);
    ASSERT_EQ(power.size(), 3u);
    EXPECT_NEAR(power[2], 1200, 1e-3);  // the maximum
}

// Redrawn once the period has moved on by a pixel (span / kGraphWidth),
// and only then.
TEST_F(Graphs, RedrawnOnlyAfterAPixelOfTime) {
    const Device& d = dev("heating");
    // Pixels: day graphs 171.4 s, week 1200 s, energy per day 3600 s,
    // 31 days 5314.3 s, energy per month 62571.4 s, and the year graph shows
    // the 49.5 days there are: 8485.3 s.
    struct Case {
        long dt;
        std::vector<std::string> redrawn;
    } cases[] = {
        {1, {}},
        {171, {}},
        {172, {"S01-power-day.svg", "S01-counter-day.svg"}},
        {-172, {"S01-power-day.svg", "S01-counter-day.svg"}},
        {1199, {"S01-power-day.svg", "S01-counter-day.svg"}},
        {1200, {"S01-power-day.svg", "S01-power-week.svg", "S01-counter-day.svg", "S01-counter-week.svg"}},
        {3600,
         {"S01-power-day.svg", "S01-power-week.svg", "S01-kwh-days.svg", "S01-counter-day.svg",
          "S01-counter-week.svg"}},
        {62572,
         {"S01-power-day.svg", "S01-power-week.svg", "S01-kwh-days.svg", "S01-kwh-months.svg",
          "S01-counter-day.svg", "S01-counter-week.svg", "S01-counter-month.svg", "S01-counter-year.svg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dt " + std::to_string(c.dt));
        TempDir www;
        GraphDrawer drawer;
        GraphDrawer::Result first = drawer.draw(d, bus_->rrd(d), www.path, kNow);
        ASSERT_EQ(first.failed, 0) << first.error;
        std::map<std::string, ino_t> before;
        for (const Graph& g : graphs_of(d)) before[g.file] = inode(www.file(g.file));
        GraphDrawer::Result again = drawer.draw(d, bus_->rrd(d), www.path, kNow + c.dt);
        EXPECT_EQ(again.failed, 0) << again.error;
        EXPECT_EQ(again.drawn, static_cast<int>(c.redrawn.size()));
        std::vector<std::string> changed;
        for (const Graph& g : graphs_of(d))
            if (inode(www.file(g.file)) != before[g.file]) changed.push_back(g.file);
        EXPECT_EQ(changed, c.redrawn);
        EXPECT_EQ(leftovers(www.path), std::vector<std::string>{});
    }
}

TEST_F(Graphs, AGraphWhoseFileHasGoneIsDrawnAgain) {
    const Device& d = dev("kitchen");
    TempDir www;
    GraphDrawer drawer;
    ASSERT_EQ(drawer.draw(d, bus_->rrd(d), www.path, kNow).drawn, 4);
    ASSERT_EQ(unlink(www.file("28FF3A017FFF0C10-temp-week.svg").c_str()), 0);
    GraphDrawer::Result r = drawer.draw(d, bus_->rrd(d), www.path, kNow + 1);
    EXPECT_EQ(r.drawn, 1);
    EXPECT_TRUE(file_exists(www.file("28FF3A017FFF0C10-temp-week.svg")));
}

// librrd cannot draw: the graph already there stays as it was, no temporary
// file is left, the error names the graph, and the next call tries again.
TEST_F(Graphs, AFailedDrawingKeepsTheOldGraphAndIsTriedAgain) {
    const Device& d = dev("kitchen");
    TempDir work;
    const std::string rrd = work.file("k.rrd");
    ASSERT_EQ(system(("cp '" + bus_->rrd(d) + "' '" + rrd + "'").c_str()), 0);
    GraphDrawer drawer;
    ASSERT_EQ(drawer.draw(d, rrd, work.path, kNow).drawn, 4);
    const std::string day = work.file("28FF3A017FFF0C10-temp-day.svg");
    std::string old = read_file(day);
    ASSERT_EQ(rename(rrd.c_str(), (rrd + ".away").c_str()), 0);

    GraphDrawer::Result r = drawer.draw(d, rrd, work.path, kNow + 86400);
    EXPECT_EQ(r.drawn, 0);
    EXPECT_EQ(r.failed, 4);
    EXPECT_NE(r.error.find("28FF3A017FFF0C10-temp-day.svg"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("k.rrd"), std::string::npos) << r.error;
    EXPECT_EQ(read_file(day), old);
    EXPECT_EQ(leftovers(work.path), std::vector<std::string>{});

    ASSERT_EQ(rename((rrd + ".away").c_str(), rrd.c_str()), 0);
    r = drawer.draw(d, rrd, work.path, kNow + 86400);
    EXPECT_EQ(r.failed, 0) << r.error;
    EXPECT_EQ(r.drawn, 4);
}

// When the history of a file began: from the finest archive that reaches
// back to it; a gap later on changes nothing.
TEST(GraphHistory, StartsWhereTheFirstValueIs) {
    TempDir dir;
    struct Case {
        const char* what;
        unsigned long step;
        time_t first, gap_from, gap_to;  // seconds before kNow
        time_t tolerance;                // the finest archive reaching back so far
    } cases[] = {
        {"200 s at a step of 1 s", 1, 200, 0, 0, 1},
        {"1 hour", 60, 3600, 0, 0, 60},
        {"3 days", 60, 3 * 86400, 0, 0, 300},
        {"10 days with 3 days missing", 60, 10 * 86400, 6 * 86400, 3 * 86400, 300},
        {"49.5 days", 60, kNow - kOrigin, 0, 0, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rrd = dir.file(std::string(c.what) + ".rrd");
        const time_t first = kNow - c.first;
        create_rrd(rrd, Kind::DS18B20, c.step, 5 * c.step, first - static_cast<time_t>(c.step));
        std::vector<std::string> u;
        for (const std::string& line : curve_updates(Kind::DS18B20, first - static_cast<time_t>(c.step), kNow, c.step, 0)) {
            time_t t = std::atoll(line.c_str());
            if (c.gap_from && t > kNow - c.gap_from && t < kNow - c.gap_to) continue;
            u.push_back(line);
        }
        update_rrd(rrd, u);
        time_t h = history_start(rrd);
        EXPECT_LE(std::llabs(static_cast<long long>(h - first)), static_cast<long long>(c.tolerance))
            << "found " << h << ", first value at " << first;
    }
    const std::string empty = dir.file("empty.rrd");
    create_rrd(empty, Kind::DS18B20, kStep, 5 * kStep, kNow - 86400);
    EXPECT_EQ(history_start(empty), 0);
    EXPECT_EQ(history_start(dir.file("missing.rrd")), 0);
}

// A young device's line graphs show the history there is (at least
// kMinSpan), so the line fills the graph; its bars keep their days and
// months; it is redrawn as often as its shorter period moves on by a pixel.
TEST(GraphHistory, AYoungDevicesGraphsShowWhatThereIs) {
    TempDir dir;
    Device d{"S01", "heating", Kind::PulseInput, "", 800};
    const std::string rrd = dir.file("S01.rrd");
    const time_t first = kNow - 3600;
    create_rrd(rrd, d.kind, kStep, 5 * kStep, first - static_cast<time_t>(kStep));
    update_rrd(rrd, curve_updates(d.kind, first - static_cast<time_t>(kStep), kNow, kStep, kOrigin));
    const time_t since = history_start(rrd);
    ASSERT_LE(std::llabs(static_cast<long long>(since - first)), 60);
    for (const Graph& g : graphs_of(d)) {
        SCOPED_TRACE(g.file);
        bool bars = g.plot == Plot::KwhDays || g.plot == Plot::KwhMonths;
        EXPECT_EQ(shown_span(g, kNow, since), bars ? g.span : kNow - since);
        EXPECT_EQ(shown_span(g, since + 60, since), bars ? g.span : kMinSpan);
        EXPECT_EQ(shown_span(g, since + g.span + 1, since), g.span);
        EXPECT_EQ(shown_span(g, kNow, 0), g.span);
        // What librrd was given, as it tells it back.
        std::vector<std::string> args = graph_args(d, g, rrd, dir.file("g.svg"), kNow, since);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        rrd_info_t* info = rrd_graph_v(static_cast<int>(argv.size()), argv.data());
        ASSERT_NE(info, nullptr) << rrd_get_error();
        long long start = 0;
        for (rrd_info_t* i = info; i; i = i->next)
            if (std::string(i->key) == "graph_start") start = static_cast<long long>(i->value.u_cnt);
        rrd_info_free(info);
        EXPECT_EQ(start, static_cast<long long>(kNow - shown_span(g, kNow, since)));
    }
    TempDir www;
    GraphDrawer drawer;
    ASSERT_EQ(drawer.draw(d, rrd, www.path, kNow).drawn, 8);
    // An hour on 504 pixels: 7.1 s a pixel for every line graph.
    EXPECT_EQ(drawer.draw(d, rrd, www.path, kNow + 7).drawn, 0);
    EXPECT_EQ(drawer.draw(d, rrd, www.path, kNow + 8).drawn, 6);
}

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

// librrd 1.7 loses some memory with every drawing (every text it draws):
// the drawer must lose nothing of its own (every info list freed), and the
// graphs keep librrd's loss small, for a recorder that runs for months.
TEST_F(Graphs, LittleMemoryIsLostPerDrawing) {
#ifdef UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
    TempDir www;
    GraphDrawer drawer;
    int drawings = 0;
    // A day back and forth: every graph has moved on by more than a pixel.
    auto draw_all = [&](int rounds) {
        for (int i = 0; i < rounds; ++i)
            for (const Device& d : bus_->devices) {
                GraphDrawer::Result r = drawer.draw(d, bus_->rrd(d), www.path, kNow - (i % 2) * 86400);
                ASSERT_EQ(r.failed, 0) << r.error;
                drawings += r.drawn;
            }
    };
    draw_all(4);  // fonts and caches set up
    drawings = 0;
    size_t before = mallinfo2().uordblks;
    draw_all(10);
    size_t after = mallinfo2().uordblks;
    ASSERT_GT(drawings, 0);
    double per = static_cast<double>(after - before) / drawings;
    std::cout << "heap growth per drawing: " << per << " bytes over " << drawings << " drawings" << std::endl;
    EXPECT_LT(per, 600);  // about 300 with librrd 1.7.2; a list left unfreed costs 1.6 KB more
}

// Whatever stands at a graph's temporary name is not followed nor opened:
// a link there keeps its target as it was, a FIFO does not block the
// drawing; the graphs are whole.
TEST_F(Graphs, ALinkOrAFifoAtATemporaryNameIsLeftUnfollowed) {
    const Device& d = dev("kitchen");
    TempDir www, elsewhere;
    const std::string target = elsewhere.file("precious.txt");
    write_text(target, "keep me\n");
    const std::string link = www.file(".28FF3A017FFF0C10-temp-week.svg.tmp");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(www.file(".28FF3A017FFF0C10-temp-day.svg.tmp").c_str(), 0644), 0);
    GraphDrawer drawer;
    GraphDrawer::Result r = drawer.draw(d, bus_->rrd(d), www.path, kNow);
    EXPECT_EQ(r.drawn, 4) << r.error;
    EXPECT_EQ(read_file(target), "keep me\n");
    for (const char* g : {"28FF3A017FFF0C10-temp-week.svg", "28FF3A017FFF0C10-temp-day.svg"}) {
        const std::string svg = read_file(www.file(g));
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << g;
        EXPECT_NE(svg.find("</svg>"), std::string::npos) << g;
    }
    EXPECT_EQ(leftovers(www.path), std::vector<std::string>{});
}

// What librrd prints for args (its PRINT values, NaN for none), drawing
// nothing.
std::vector<double> headline_of(const std::vector<std::string>& graph) {
    std::vector<std::string> args = headline_args(graph);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    rrd_clear_error();
    rrd_info_t* info = rrd_graph_v(static_cast<int>(argv.size()), argv.data());
    if (!info) {
        ADD_FAILURE() << rrd_get_error();
        return {};
    }
    std::map<int, double> v;
    bool image = false;
    for (rrd_info_t* i = info; i; i = i->next) {
        std::string key = i->key;
        if (key.rfind("print[", 0) == 0 && i->type == RD_I_STR)
            v[std::atoi(key.c_str() + 6)] = std::strtod(i->value.u_str, nullptr);
        image = image || key == "image";
    }
    rrd_info_free(info);
    EXPECT_FALSE(image) << "nothing is drawn for the headline";
    std::vector<double> out;
    for (auto& kv : v) out.push_back(kv.second);
    return out;
}

// The bars of an energy device recorded for two hours today: yesterday and
// last month have no value, and their legend says so in words (a GPRINT
// would show "-nan kWh"); today's value (its completed hour) stands in the
// legend.
TEST(GraphLegend, AYoungEnergyDevicesBarsSayNoDataYet) {
    TempDir dir;
    Device d{"S01", "heating", Kind::PulseInput, "", 800};
    const std::string rrd = dir.file("S01.rrd");
    const time_t first = kNow - 2 * 3600;
    create_rrd(rrd, d.kind, 60, 300, first - 60);
    update_rrd(rrd, curve_updates(d.kind, first - 60, kNow, 60, first));
    struct Case {
        Plot plot;
        std::vector<std::string> legend;  // COMMENT texts, in order
    } cases[] = {
        {Plot::KwhDays, {"COMMENT:today so far 1.20 kWh", "COMMENT:yesterday\\: no data yet"}},
        {Plot::KwhMonths, {"COMMENT:this month to midnight\\: no data yet", "COMMENT:last month\\: no data yet"}},
    };
    for (const Case& c : cases) {
        for (const Graph& g : graphs_of(d)) {
            if (g.plot != c.plot) continue;
            SCOPED_TRACE(g.file);
            std::vector<double> headline = headline_of(graph_args(d, g, rrd, "-", kNow, first));
            ASSERT_EQ(headline.size(), 2u);
            std::vector<std::string> args = graph_args(d, g, rrd, "-", kNow, first, &headline);
            std::vector<std::string> legend;
            for (const std::string& a : args) {
                EXPECT_EQ(a.find("GPRINT"), std::string::npos) << a;
                if (a.rfind("COMMENT:", 0) == 0 && a.find("kWh") != std::string::npos) legend.push_back(a);
                if (a.rfind("COMMENT:", 0) == 0 && a.find("no data yet") != std::string::npos &&
                    a.find("kWh") == std::string::npos)
                    legend.push_back(a);
            }
            EXPECT_EQ(legend, c.legend);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            rrd_info_t* info = rrd_graph_v(static_cast<int>(argv.size()), argv.data());
            ASSERT_NE(info, nullptr) << rrd_get_error();
            rrd_info_free(info);
        }
    }
}

// The y labels of a graph as librrd's SVG has them: cairo writes each
// glyph as a <use> of a symbol, so a label is the row of glyphs left of the
// plot area at one height, told apart by the symbols it uses.
std::map<double, std::string> y_labels(const std::string& svg, double graph_left) {
    std::map<double, std::string> rows;
    for (size_t at = svg.find("<use xlink:href=\"#"); at != std::string::npos;
         at = svg.find("<use xlink:href=\"#", at + 1)) {
        size_t end = svg.find("/>", at);
        std::string tag = svg.substr(at, end - at);
        std::string glyph = tag.substr(18, tag.find('"', 18) - 18);
        size_t xs = tag.find(" x=\""), ys = tag.find(" y=\"");
        if (xs == std::string::npos || ys == std::string::npos) continue;
        double x = std::strtod(tag.c_str() + xs + 4, nullptr), y = std::strtod(tag.c_str() + ys + 4, nullptr);
        // Right-aligned against the plot area; the rotated unit stands further left.
        if (x < graph_left - 60 || x >= graph_left) continue;
        rows[y] += glyph + " ";
    }
    return rows;
}

// A counter of a hundred million Wh that moves 28.8 kWh a day: librrd's
// own grid labels no line at all at that size. Every counter graph has
// labelled lines, each label another.
TEST(GraphLabels, ALargeCounterGetsReadableYLabels) {
    TempDir dir;
    Device d{"S01", "heating", Kind::PulseInput, "", 800};
    const std::string rrd = dir.file("S01.rrd");
    const time_t first = kNow - 86400;
    create_rrd(rrd, d.kind, 60, 300, first - 60);
    struct Case {
        const char* what;
        long long base;  // Wh at the first reading
    } cases[] = {{"a new counter", 0}, {"a counter of 123 MWh", 123456789}, {"a counter of 99 GWh", 99999999999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file(std::to_string(c.base) + ".rrd");
        create_rrd(file, d.kind, 60, 300, first - 60);
        std::vector<std::string> u;
        for (time_t t = first; t <= kNow; t += 60) {
            const std::string wh = std::to_string(c.base + 20 * (t - first) / 60);
            u.push_back(std::to_string(t) + ":" + wh + ":" + wh);
        }
        update_rrd(file, u);
        for (const Graph& g : graphs_of(d)) {
            if (g.plot != Plot::Counter || g.span != 86400) continue;
            std::vector<std::string> args = graph_args(d, g, file, "-", kNow, first);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            rrd_info_t* info = rrd_graph_v(static_cast<int>(argv.size()), argv.data());
            ASSERT_NE(info, nullptr) << rrd_get_error();
            std::string svg;
            double left = 0;
            for (rrd_info_t* i = info; i; i = i->next) {
                if (std::string(i->key) == "image" && i->type == RD_I_BLO)
                    svg.assign(reinterpret_cast<const char*>(i->value.u_blo.ptr), i->value.u_blo.size);
                if (std::string(i->key) == "graph_left") left = static_cast<double>(i->value.u_cnt);
            }
            rrd_info_free(info);
            ASSERT_GT(left, 0);
            std::map<double, std::string> rows = y_labels(svg, left);
            EXPECT_GE(rows.size(), 3u) << "labelled lines";
            std::set<std::string> distinct;
            for (auto& r : rows) distinct.insert(r.second);
            EXPECT_EQ(distinct.size(), rows.size()) << "two lines with one label";
        }
    }
}

// The IDs that may name files; anything else gets no graphs at all.
TEST(GraphFiles, OnlyRomIdsAndPulseInputsNameFiles) {
    struct Case {
        const char* id;
        bool safe;
    } cases[] = {
        {"28FF3A017FFF0C10", true}, {"10a1b2c3d4000008", true}, {"S01", true}, {"S02", true},
        {"", false}, {"index", false}, {"../28FF", false}, {"28FF/x", false}, {"S0A", false},
        {"28FF 3A", false}, {"28FF3A017FFF0C10.", false}, {"S", false},
        {"0123456789ABCDEF0123456789ABCDEF0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safe_id(c.id), c.safe) << c.id;
        Device d{c.id, "x", Kind::DS18B20, "", 1000};
        EXPECT_EQ(graphs_of(d).empty(), !c.safe) << c.id;
    }
}

}  // namespace
