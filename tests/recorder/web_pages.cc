// The web pages: index.html and one page per device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "recorder/graphs.h"
#include "recorder/pages.h"
#include "errors.h"
#include "web_fixture.h"

using namespace recorder;

namespace {

// The pages written, as the message write_pages gives ("" when it succeeds).
std::string pages_error(const std::string& www_dir, const std::vector<PageRow>& rows, time_t now) {
    return error_of([&](std::string& err) { return write_pages(www_dir, rows, now, err); });
}

// The rows of the index table: the text between <tr class= and </tr>.
std::vector<std::string> table_rows(const std::string& html) {
    // Each entry starts with its "<tr class=" tag, so a test can check a row's class at position 0
    // of the entry. A row without a class attribute is not collected.
    std::vector<std::string> out;
    for (size_t p = 0; (p = html.find("<tr class=", p)) != std::string::npos;) {
        // If the end tag is missing, e is npos: substr then takes the rest of the page, and the
        // next find from npos ends the loop.
        size_t e = html.find("</tr>", p);
        out.push_back(html.substr(p, e - p));
        p = e;
    }
    return out;
}

// Sets the time and leaves the values at the defaults of Reading. The "none" case below relies on
// this: a reading with nothing filled in must come out as a dash, not as zeros.
Reading reading_at(double t) {
    Reading r;
    r.time = t;
    return r;
}

TEST(PageTexts, ValuesWithTheirUnits) {
    Reading sensor = reading_at(0);
    sensor.temp = -10.125;
    Reading zero = reading_at(0);
    zero.temp = -0.04;
    Reading env = reading_at(0);
    env.temp = 25, env.rlf = 45, env.rli = 50, env.rlq = 60, env.limit = 1;
    Reading env_no_temp = env;
    env_no_temp.temp = NAN;
    Reading board = reading_at(0);
    board.wh = 1000, board.cons = 100, board.limit = 0;
    Reading input = reading_at(0);
    input.wh = 123456;
    Reading meter = reading_at(0);
    meter.wh = 1843476;
    Reading largest = reading_at(0);
    largest.wh = 4294967295.0;
    Reading none = reading_at(0);
    struct Case {
        Kind kind;
        Reading r;
        const char* want;
        Meter meter = Meter::Energy;
    } cases[] = {
        {Kind::DS18B20, sensor, "-10.1_°C"},
        {Kind::DS18S20, zero, "0.0_°C"},
        {Kind::EnvBoard, env, "25.0_°C · rLf~45_% · rLi~50_% · rLq~60_% · limit/LED~1"},
        {Kind::EnvBoard, env_no_temp, "rLf~45_% · rLi~50_% · rLq~60_% · limit/LED~1"},
        {Kind::PulseBoard, board, "1.000_kWh · consumption~0.100_kWh · limit/LED~0"},
        {Kind::PulseInput, input, "123.456_kWh"},
        {Kind::PulseInput, meter, "1,843.476_kWh"},
        {Kind::PulseInput, largest, "4,294,967.295_kWh"},
        // A water or gas meter's counter counts litres.
        {Kind::PulseInput, input, "123,456_L", Meter::Water},
        {Kind::PulseInput, input, "123.456_m³", Meter::Gas},
        {Kind::DS18B20, none, "—"},
    };
    // Written here with _ for the narrow no-break space before a unit, ~
    // for the no-break space after a label.
    auto spaces = [](std::string s) {
        for (size_t p; (p = s.find('_')) != std::string::npos;) s.replace(p, 1, "\u202F");
        for (size_t p; (p = s.find('~')) != std::string::npos;) s.replace(p, 1, "\u00A0");
        return s;
    };
    for (const Case& c : cases) {
        Device d{"28FF", "x", c.kind, "", 1000, c.meter};
        EXPECT_EQ(value_text(d, c.r), spaces(c.want));
    }
}

TEST(PageTexts, AgesAndKinds) {
    struct {
        time_t t;
        const char* want;
    } ages[] = {{0, "0 s"},     {119, "119 s"}, {120, "2 min"}, {7199, "119 min"},
                {7200, "2 h"},  {172799, "47 h"}, {172800, "2 d"}};
    for (auto& a : ages) EXPECT_EQ(age_text(a.t), a.want) << a.t;
    struct {
        double wh;
        const char* want;
    } energies[] = {{0, "0.000"},         {7, "0.007"},           {999, "0.999"},
                    {1000, "1.000"},      {999999, "999.999"},    {1000000, "1,000.000"},
                    {1843476, "1,843.476"}, {123456789012, "123,456,789.012"}, {-1500, "-1.500"}};
    for (auto& e : energies) EXPECT_EQ(kwh_text(e.wh), e.want) << e.wh;
    EXPECT_EQ(kind_text({"S01", "heating", Kind::PulseInput, "", 800}), "S0 input, 800 imp/kWh");
    EXPECT_EQ(kind_text({"1D", "meter", Kind::PulseBoard, "KX-CNT-2", 1000}), "pulse-counter board KX-CNT-2");
    EXPECT_EQ(html_escape("<a href=\"x\">Tom's & co</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; co&lt;/a&gt;");
}

// Shares one recorded bus and one set of drawn graphs among the tests. Each test writes the pages
// again from its own rows, so none depends on the pages another one left behind.
class Pages : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The graphs have to be on disk before pages are
    // written, since the image tests read each SVG's size and modification time.
    static void SetUpTestSuite() {
        bus_ = new RecordedBus();
        GraphDrawer drawer;
        for (const Device& d : bus_->devices) {
            GraphDrawer::Result r = drawer.draw(d, bus_->rrd(d), bus_->www_dir, kNow);
            ASSERT_EQ(r.failed, 0) << r.error;
        }
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    static RecordedBus* bus_;
};
RecordedBus* Pages::bus_ = nullptr;

// A row per device in the configuration's order, with its name, kind,
// value, age and status; stale rows and rows without a reading marked.
TEST_F(Pages, TheIndexHasARowPerDeviceWithItsStatus) {
    std::vector<PageRow> rows = bus_->rows();
    rows[1].stale = true;
    rows[1].last.time = static_cast<double>(kNow - 600);
    rows[4].have_reading = false;
    ASSERT_EQ(pages_error(bus_->www_dir, rows, kNow), "");
    std::string html = read_file(bus_->www_dir + "/index.html");
    std::vector<std::string> trs = table_rows(html);
    ASSERT_EQ(trs.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const PageRow& r = rows[i];
        SCOPED_TRACE(r.dev.name);
        const std::string& tr = trs[i];
        EXPECT_NE(tr.find("data-id=\"" + r.dev.id + "\""), std::string::npos);
        EXPECT_NE(tr.find("<a href=\"" + r.dev.id + ".html\">" + r.dev.name + "</a>"), std::string::npos);
        EXPECT_NE(tr.find(html_escape(kind_text(r.dev))), std::string::npos);
        if (i == 1) {
            EXPECT_EQ(tr.rfind("<tr class=\"stale\"", 0), 0u);
            EXPECT_NE(tr.find("<td class=\"status\">stale</td>"), std::string::npos);
            EXPECT_NE(tr.find(">10 min<"), std::string::npos);
            EXPECT_NE(tr.find(value_text(r.dev, r.last)), std::string::npos);  // the last value, not hidden
        } else if (i == 4) {
            EXPECT_EQ(tr.rfind("<tr class=\"none\"", 0), 0u);
            EXPECT_NE(tr.find("<td class=\"status\">no reading</td>"), std::string::npos);
            EXPECT_NE(tr.find("<td class=\"value\">—</td>"), std::string::npos);
        } else {
            EXPECT_EQ(tr.rfind("<tr class=\"ok\"", 0), 0u);
            EXPECT_NE(tr.find("<td class=\"status\">ok</td>"), std::string::npos);
            EXPECT_NE(tr.find(">0 s<"), std::string::npos);
            EXPECT_NE(tr.find("<td class=\"value\">" + value_text(r.dev, r.last) + "</td>"), std::string::npos);
        }
    }
}

// With the bus's health, a column on the index and on each device's page;
// a poor day marked; without it, no column at all.
TEST_F(Pages, TheHealthColumnMarksAPoorDay) {
    std::vector<PageRow> rows = bus_->rows();
    for (PageRow& r : rows) {
        r.has_health = true;
        r.health = "100.0 % \u00B7 0 faults in 24 h";
    }
    rows[1].health = "97.0 % \u00B7 3 faults in 24 h";
    rows[1].health_poor = true;
    rows[2].has_health = false;  // not recorded, say
    ASSERT_EQ(pages_error(bus_->www_dir, rows, kNow), "");
    std::string html = read_file(bus_->www_dir + "/index.html");
    EXPECT_NE(html.find("<th>Status</th><th>Health</th></tr>"), std::string::npos);
    std::vector<std::string> trs = table_rows(html);
    ASSERT_EQ(trs.size(), rows.size());
    EXPECT_NE(trs[0].find("<td class=\"health\">100.0 % \u00B7 0 faults in 24 h</td>"), std::string::npos) << trs[0];
    EXPECT_NE(trs[1].find("<td class=\"health poor\">97.0 % \u00B7 3 faults in 24 h</td>"), std::string::npos)
        << trs[1];
    EXPECT_NE(trs[2].find("<td class=\"health\">—</td>"), std::string::npos) << trs[2];
    std::string page = read_file(bus_->www_dir + "/" + rows[1].dev.id + ".html");
    EXPECT_NE(page.find("<td class=\"health poor\">97.0 % \u00B7 3 faults in 24 h</td>"), std::string::npos);

    for (PageRow& r : rows) r.has_health = false;
    ASSERT_EQ(pages_error(bus_->www_dir, rows, kNow), "");
    html = read_file(bus_->www_dir + "/index.html");
    EXPECT_EQ(html.find("Health"), std::string::npos);
    EXPECT_EQ(html.find("td class=\"health"), std::string::npos);
}

// The time zone of the test's own, for labels in local time.
struct ZoneOf {
    std::string was;
    bool had;
    explicit ZoneOf(const char* tz) : had(getenv("TZ") != nullptr) {
        if (had) was = getenv("TZ");
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneOf() {
        if (had) setenv("TZ", was.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

// The bars of one figure: the <rect> tags.
std::vector<std::string> rects_of(const std::string& figure) {
    std::vector<std::string> out;
    for (size_t p = 0; (p = figure.find("<rect ", p)) != std::string::npos; p += 6)
        out.push_back(figure.substr(p, figure.find("</rect>", p) - p));
    return out;
}
int number_attr(const std::string& tag, const std::string& name) {
    size_t p = tag.find(" " + name + "=\"");
    return p == std::string::npos ? -1 : std::atoi(tag.c_str() + p + name.size() + 3);
}

// A device's faults per hour as bars on its page, beside its graphs: one
// bar per hour with faults, as high as its count against the scale, the
// hour it stands for in its title and the six-hourly labels in local time.
TEST_F(Pages, FaultsPerHourAsBarsOnTheDevicePage) {
    ZoneOf utc("UTC0");
    std::vector<PageRow> rows = bus_->rows();
    rows[1].has_health = true;
    rows[1].health = "97.0 % \u00B7 5 faults in 24 h";
    rows[1].faults_per_hour.assign(24, 0);
    rows[1].faults_per_hour[23] = 1;  // the hour of kNow, 12:00 to 13:00 UTC
    rows[1].faults_per_hour[20] = 4;  // 09:00 to 10:00
    rows[0].has_health = true;
    rows[0].faults_per_hour.assign(24, 0);
    ASSERT_EQ(pages_error(bus_->www_dir, rows, kNow + 1800), "");

    const std::string page = read_file(bus_->www_dir + "/" + rows[1].dev.id + ".html");
    const size_t at = page.find("<figcaption>Faults per hour, last 24 hours</figcaption>");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(page.find("<div class=\"graphs\">"), at);
    const std::string fig = page.substr(at, page.find("</figure>", at) - at);
    EXPECT_NE(fig.find("aria-label=\"Faults per hour, last 24 hours: 5 in all\""), std::string::npos) << fig;
    std::vector<std::string> bars = rects_of(fig);
    ASSERT_EQ(bars.size(), 2u) << fig;
    EXPECT_NE(bars[0].find("<title>09:00 to 10:00: 4 faults</title>"), std::string::npos) << bars[0];
    EXPECT_NE(bars[1].find("<title>12:00 to 13:00: 1 fault</title>"), std::string::npos) << bars[1];
    // The scale is 5: 4 of 5 and 1 of 5 of the plot's height, on one base line.
    const int high = number_attr(bars[0], "height"), low = number_attr(bars[1], "height");
    EXPECT_EQ(high, 4 * low) << fig;
    EXPECT_EQ(number_attr(bars[0], "y") + high, number_attr(bars[1], "y") + low);
    EXPECT_GT(number_attr(bars[1], "x"), number_attr(bars[0], "x"));
    EXPECT_NE(fig.find(">5</text>"), std::string::npos) << fig;
    for (const char* label : {">18:00<", ">00:00<", ">06:00<", ">12:00<"})
        EXPECT_NE(fig.find(label), std::string::npos) << label << " " << fig;
    EXPECT_EQ(fig.find(">13:00<"), std::string::npos);

    // A day without faults: no bars, "none"; the index has no bars at all;
    // without the health's hours, no figure.
    const std::string quiet = read_file(bus_->www_dir + "/" + rows[0].dev.id + ".html");
    const size_t q = quiet.find("Faults per hour");
    ASSERT_NE(q, std::string::npos);
    EXPECT_TRUE(rects_of(quiet.substr(q)).empty());
    EXPECT_NE(quiet.find(">none</text>", q), std::string::npos);
    EXPECT_EQ(read_file(bus_->www_dir + "/index.html").find("Faults per hour"), std::string::npos);
    EXPECT_EQ(read_file(bus_->www_dir + "/" + rows[2].dev.id + ".html").find("Faults per hour"), std::string::npos);
}

// Every image of every page: a graph file that exists, the size the SVG
// gives, and its modification time on the URL.
TEST_F(Pages, EveryImageIsSizedAndCarriesItsGraphsTime) {
    ASSERT_EQ(pages_error(bus_->www_dir, bus_->rows(), kNow), "");
    std::vector<std::string> pages = {"index.html"};
    for (const Device& d : bus_->devices) pages.push_back(d.id + ".html");
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        std::string html = read_file(bus_->www_dir + "/" + page);
        ASSERT_FALSE(html.empty());
        std::vector<std::string> imgs = img_tags(html);
        size_t want = page == "index.html" ? bus_->devices.size() : 0;
        for (const Device& d : bus_->devices)
            if (page == d.id + ".html") want = graphs_of(d).size();
        EXPECT_EQ(imgs.size(), want);
        for (const std::string& img : imgs) {
            std::string src = attr(img, "src");
            size_t q = src.find("?t=");
            ASSERT_NE(q, std::string::npos) << img;
            std::string file = bus_->www_dir + "/" + src.substr(0, q);
            struct stat st;
            ASSERT_EQ(stat(file.c_str(), &st), 0) << img;
            EXPECT_EQ(src.substr(q + 3), std::to_string(static_cast<long long>(st.st_mtime))) << img;
            int w = 0, h = 0;
            ASSERT_TRUE(svg_size(file, w, h)) << img;
            EXPECT_EQ(attr(img, "width"), std::to_string(w)) << img;
            EXPECT_EQ(attr(img, "height"), std::to_string(h)) << img;
            EXPECT_FALSE(attr(img, "alt").empty()) << img;
        }
    }
    // The index shows each device's day graph: power for the energy devices.
    std::string index = read_file(bus_->www_dir + "/index.html");
    EXPECT_NE(index.find("src=\"S01-power-day.svg?t="), std::string::npos);
    EXPECT_NE(index.find("src=\"28FF3A017FFF0C10-temp-day.svg?t="), std::string::npos);
}

// Names come from the configuration: whatever they hold is shown as text.
TEST_F(Pages, NamesAreEscapedEverywhere) {
    std::vector<PageRow> rows = bus_->rows();
    rows[0].dev.name = "<script>alert(1)</script>&\"'";
    rows[2].dev.model = "KX-PC<b>";
    ASSERT_EQ(pages_error(bus_->www_dir, rows, kNow), "");
    const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39;";
    for (const std::string& page : {std::string("index.html"), rows[0].dev.id + ".html"}) {
        SCOPED_TRACE(page);
        std::string html = read_file(bus_->www_dir + "/" + page);
        EXPECT_EQ(html.find("<script>alert"), std::string::npos);
        EXPECT_NE(html.find(escaped), std::string::npos);
    }
    std::string device_page = read_file(bus_->www_dir + "/" + rows[0].dev.id + ".html");
    EXPECT_NE(device_page.find("<title>" + escaped + "</title>"), std::string::npos);
    EXPECT_NE(device_page.find("<h1>" + escaped + "</h1>"), std::string::npos);
    std::string index = read_file(bus_->www_dir + "/index.html");
    EXPECT_EQ(index.find("KX-PC<b>"), std::string::npos);
    EXPECT_NE(index.find("KX-PC&lt;b&gt;"), std::string::npos);

    // Control characters and bytes that are not UTF-8: readable, whole.
    rows[1].dev.name = std::string("K\xFC" "che\x01\0" "links", 12);
    ASSERT_EQ(pages_error(bus_->www_dir, rows, kNow), "");
    for (const std::string& page : {std::string("index.html"), rows[1].dev.id + ".html"}) {
        const std::string html = read_file(bus_->www_dir + "/" + page);
        EXPECT_NE(html.find("K\xC3\xBC" "che links"), std::string::npos) << page;
        EXPECT_EQ(html.find('\x01'), std::string::npos) << page;
        EXPECT_EQ(html.find('\0'), std::string::npos) << page;
    }
}

// An ID that cannot name a file gets its row, but no link, page or graph;
// a graph not drawn yet is a note, not a broken image.
TEST(PagesAlone, UnsafeIdsAndMissingGraphs) {
    TempDir www;
    PageRow odd;
    odd.dev = {"../etc", "odd", Kind::DS18B20, "", 1000};
    PageRow fresh;
    fresh.dev = {"28FF3A017FFF0C10", "kitchen", Kind::DS18B20, "", 1000};
    ASSERT_EQ(pages_error(www.path, {odd, fresh}, kNow), "");
    EXPECT_EQ(list_files(www.path), (std::vector<std::string>{"28FF3A017FFF0C10.html", "index.html"}));
    std::string index = read_file(www.file("index.html"));
    EXPECT_EQ(table_rows(index).size(), 2u);
    EXPECT_EQ(index.find("../etc.html"), std::string::npos);
    EXPECT_NE(index.find("<td class=\"name\">odd</td>"), std::string::npos);
    EXPECT_EQ(img_tags(index).size(), 0u);
    EXPECT_NE(index.find("no graph yet"), std::string::npos);
}

// Pages are written whole or not at all: into a directory that is not
// there, nothing is written and the error says where.
TEST(PagesAlone, AFailedWriteIsReportedAndLeavesNoFile) {
    TempDir www;
    PageRow r;
    r.dev = {"S01", "heating", Kind::PulseInput, "", 800};
    std::string err = pages_error(www.file("gone"), {r}, kNow);
    EXPECT_NE(err.find(www.file("gone")), std::string::npos) << err;
    EXPECT_EQ(list_files(www.path), std::vector<std::string>{});

    ASSERT_EQ(pages_error(www.path, {r}, kNow), "");
    ASSERT_EQ(pages_error(www.path, {r}, kNow + 5), "");
    EXPECT_EQ(list_files(www.path), (std::vector<std::string>{"S01.html", "index.html"}));
}

}  // namespace
