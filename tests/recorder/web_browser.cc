// The web site in a real browser: headless Chromium loads the pages from a
// local web server (and as files) and shows what it rendered through its DOM
// and a screenshot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "recorder/graphs.h"
#include "recorder/log.h"
#include "recorder/pages.h"
#include "errors.h"
#include "web_fixture.h"

using namespace recorder;

namespace {

// The pages written, as the message write_pages gives ("" when it succeeds).
std::string pages_error(const std::string& www_dir, const std::vector<PageRow>& rows, time_t now) {
    return error_of([&](std::string& err) { return write_pages(www_dir, rows, now, err); });
}

using Clock = std::chrono::steady_clock;

// Text as the browser writes it back in --dump-dom: &, <, > and the
// no-break space escaped, nothing else.
std::string dom_text(const std::string& s) {
    // Works on bytes: in UTF-8 the no-break space is the two bytes C2 A0, so the match compares
    // two and the extra ++i steps over the second. Double quotes stay as they are, so cellar
    // <north> & "wine" becomes cellar &lt;north&gt; &amp; "wine".
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (s.compare(i, 2, "\u00A0") == 0) {
            out += "&nbsp;";
            ++i;
        } else {
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        }
    }
    return out;
}

// A program found by its setting (an environment variable), then on PATH.
std::string find_program(const char* setting, const char* name) {
    const char* set = getenv(setting);
    // A setting that is not empty is taken as it stands, without the X_OK test; a wrong path shows
    // up later, when execv fails and the child exits with 127.
    if (set && *set) return set;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // With <= the last entry gets its turn too: there e becomes dirs.size() and p ends one past
    // it. Empty entries, as in "/bin::/usr/bin", are skipped by e > p.
    for (size_t p = 0; p <= dirs.size();) {
        size_t e = dirs.find(':', p);
        if (e == std::string::npos) e = dirs.size();
        std::string file = dirs.substr(p, e - p) + "/" + name;
        if (e > p && access(file.c_str(), X_OK) == 0) return file;
        p = e + 1;
    }
    return "";
}

// Starts argv in a process group of its own, output into out_file.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_file, const std::string& err_file) {
    std::vector<char*> args;  // made before the fork, as nothing may allocate after it
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

// Ends the process group started by spawn: SIGTERM, then SIGKILL.
void stop_group(pid_t pid) {
    kill(-pid, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(3);
    int st;
    // 0 means the leader is still running. If the caller has already reaped it, waitpid gives -1
    // and the loop ends at once, so this also works after a normal exit.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);  // whatever the leader left behind in its group
}

// python3 -m http.server on 127.0.0.1 at a free port, serving dir.
struct WebServer {
    WebServer(const std::string& dir, const std::string& log) {
        std::string python = find_program("PYTHON3", "python3");
        if (python.empty()) throw std::runtime_error("python3 not found (tools/deps installs it)");
        // pid stays -1 until a server answers on its port, and that ends the loop. Each attempt
        // waits up to 15 s, so five silent ones take about 75 s before the throw.
        for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
            port = free_port();
            pid_t p = spawn({python, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "-d", dir},
                            log, log + ".err");
            auto until = Clock::now() + std::chrono::seconds(15);
            int st;
            while (Clock::now() < until) {
                if (waitpid(p, &st, WNOHANG) == p) break;  // the port was taken meanwhile: another one
                if (port_open(port)) {
                    pid = p;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Reached when the server exited early or never answered; the latter must be ended
            // before the next attempt starts another.
            if (pid < 0) stop_group(p);
        }
        // spawn truncates the error file each time, so this is the text of the last attempt only.
        if (pid < 0) throw std::runtime_error("the web server did not start: " + read_file(log + ".err"));
    }
    // Runs only if the constructor did not throw, so pid is then a started server's.
    ~WebServer() { stop_group(pid); }
    std::string url(const std::string& page) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + page; }
    pid_t pid = -1;
    int port = -1;
};

class Browser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bus_ = new RecordedBus();
        GraphDrawer drawer;
        for (const Device& d : bus_->devices) {
            GraphDrawer::Result r = drawer.draw(d, bus_->rrd(d), bus_->www_dir, kNow);
            ASSERT_EQ(r.failed, 0) << r.error;
        }
        // The pages written just now by the browser's clock, the graphs
        // drawn at kNow: the page's script compares the times written into
        // it with the browser's clock.
        rows_ = new std::vector<PageRow>(rows_at(time(nullptr)));
        ASSERT_EQ(pages_error(bus_->www_dir, *rows_, time(nullptr)), "");
    }
    // The bus read at `at`, the kitchen stale for ten minutes.
    static std::vector<PageRow> rows_at(time_t at) {
        std::vector<PageRow> rows = bus_->rows();
        for (PageRow& r : rows) r.last.time = static_cast<double>(at);
        rows[1].stale = true;
        rows[1].last.time = static_cast<double>(at - 600);
        rows[0].dev.name = "cellar <north> & \"wine\"";
        // The bus's health: one sensor with a bad day.
        for (PageRow& r : rows) {
            r.has_health = true;
            r.health = "100.0 % \u00B7 0 faults in 24 h";
        }
        rows[1].health = "97.0 % \u00B7 3 faults in 24 h";
        rows[1].health_poor = true;
        // The meter's faults per hour: bars on its page.
        rows[2].faults_per_hour.assign(24, 0);
        rows[2].faults_per_hour[20] = 4;
        rows[2].faults_per_hour[23] = 1;
        return rows;
    }
    static void TearDownTestSuite() {
        delete rows_;
        delete bus_;
    }

    void SetUp() override {
        chromium_ = find_program("CHROMIUM", "chromium-headless-shell");
        ASSERT_FALSE(chromium_.empty()) << "chromium-headless-shell not found: install it (tools/deps) or name it in $CHROMIUM";
    }

    // Runs the browser on url with the flags given, in a fresh profile; its output.
    std::string chromium(const std::vector<std::string>& flags, const std::string& url) {
        // Holds the output files as well as the profile, so both are read before this goes out of
        // scope.
        TempDir profile;
        std::vector<std::string> argv = {chromium_, "--headless", "--disable-gpu", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--user-data-dir=" + profile.file("profile"),
                                         "--virtual-time-budget=5000"};
        // Chromium refuses to start as root with its sandbox on, as happens in many containers.
        if (geteuid() == 0) argv.push_back("--no-sandbox");
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(url);
        const std::string out = profile.file("out"), err = profile.file("err");
        pid_t pid = spawn(argv, out, err);
        auto until = Clock::now() + std::chrono::seconds(60);
        int st = 0;
        // Tells an exit from a timeout; st means something only when this is true.
        bool done = false;
        while (Clock::now() < until)
            if (waitpid(pid, &st, WNOHANG) == pid) {
                done = true;
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        // Needed after a normal exit too: helper processes of the browser may still be running in
        // its group.
        stop_group(pid);
        EXPECT_TRUE(done) << "the browser did not finish within 60 s: " << url;
        EXPECT_TRUE(done && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "browser status " << st << ": " << read_file(err);
        return read_file(out);
    }

    std::string dom(const std::string& url) { return chromium({"--dump-dom"}, url); }

    // Every image in the rendered page has loaded, and there are `want` of them.
    static void all_loaded(const std::string& dom, size_t want) {
        std::vector<std::string> imgs = img_tags(dom);
        EXPECT_EQ(imgs.size(), want);
        for (const std::string& img : imgs) EXPECT_EQ(attr(img, "data-loaded"), "yes") << img;
    }

    // The table row of a device in the rendered page.
    static std::string row_of(const std::string& dom, const Device& d) {
        // The text starts inside the tag, at data-id, and stops before </tr>. Without a </tr>,
        // npos - p is still more than what is left, so substr runs to the end of the page.
        size_t p = dom.find("data-id=\"" + d.id + "\"");
        if (p == std::string::npos) return "";
        return dom.substr(p, dom.find("</tr>", p) - p);
    }

    static RecordedBus* bus_;
    static std::vector<PageRow>* rows_;
    std::string chromium_;
};
RecordedBus* Browser::bus_ = nullptr;
std::vector<PageRow>* Browser::rows_ = nullptr;

TEST_F(Browser, TheIndexThroughAWebServerListsEveryDeviceAndLoadsEveryGraph) {
    WebServer server(bus_->www_dir, bus_->dir.file("server.log"));
    std::string page = dom(server.url("index.html"));
    ASSERT_NE(page.find("<table>"), std::string::npos) << page.substr(0, 2000);
    for (const PageRow& r : *rows_) {
        SCOPED_TRACE(r.dev.id);
        std::string row = row_of(page, r.dev);
        ASSERT_FALSE(row.empty());
        EXPECT_NE(row.find(">" + dom_text(r.dev.name) + "</a>"), std::string::npos) << row;
        EXPECT_NE(row.find("<td class=\"value\">" + dom_text(value_text(r.dev, r.last)) + "</td>"), std::string::npos) << row;
        EXPECT_NE(row.find(r.stale ? ">stale<" : ">ok<"), std::string::npos) << row;
        EXPECT_NE(row.find(std::string("<td class=\"health") + (r.health_poor ? " poor" : "") + "\">" +
                           dom_text(r.health) + "</td>"),
                  std::string::npos)
            << row;
    }
    EXPECT_NE(page.find("<th>Health</th>"), std::string::npos);
    all_loaded(page, rows_->size());

    const std::string shot = std::string(RECORDER_ARTEFACTS) + "/recorder-index.png";
    unlink(shot.c_str());
    chromium({"--screenshot=" + shot, "--window-size=1000,2600", "--hide-scrollbars"}, server.url("index.html"));
    struct stat st;
    ASSERT_EQ(stat(shot.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 20000);
    std::cout << "screenshot of the index: " << shot << std::endl;
}

TEST_F(Browser, ADevicePageLoadsAllItsGraphs) {
    WebServer server(bus_->www_dir, bus_->dir.file("server.log"));
    const Device& meter = bus_->devices[2];
    std::string page = dom(server.url(meter.id + ".html"));
    EXPECT_NE(page.find("<h1>meter</h1>"), std::string::npos) << page.substr(0, 2000);
    EXPECT_NE(row_of(page, meter).find(dom_text(value_text(meter, (*rows_)[2].last))), std::string::npos);
    all_loaded(page, graphs_of(meter).size());
    // Its faults per hour drawn into the page, in the browser's DOM too.
    const size_t faults = page.find("<svg class=\"faults\"");
    ASSERT_NE(faults, std::string::npos) << page.substr(0, 2000);
    const std::string svg = page.substr(faults, page.find("</svg>", faults) - faults);
    size_t bars = 0;
    for (size_t p = 0; (p = svg.find("<rect ", p)) != std::string::npos; p += 6) ++bars;
    EXPECT_EQ(bars, 2u) << svg;

    const std::string shot = std::string(RECORDER_ARTEFACTS) + "/recorder-device.png";
    unlink(shot.c_str());
    chromium({"--screenshot=" + shot, "--window-size=1000,3200", "--hide-scrollbars"}, server.url(meter.id + ".html"));
    struct stat st;
    EXPECT_EQ(stat(shot.c_str(), &st), 0);
    std::cout << "screenshot of a device page: " << shot << std::endl;
}

// Opened as a file, without a server: the ?t= on the image URLs must not
// keep the graphs from loading.
TEST_F(Browser, TheIndexOpenedAsAFileLoadsEveryGraph) {
    std::string page = dom("file://" + bus_->www_dir + "/index.html");
    for (const PageRow& r : *rows_) EXPECT_FALSE(row_of(page, r.dev).empty()) << r.dev.id;
    all_loaded(page, rows_->size());
}

// What a page looks like at a browser's width: its own HTML with a script
// after it that, once everything is laid out, writes the page's width into
// the root element and names every element that reaches past the screen.
const char kMeasure[] =
    "<script>addEventListener(\"load\",function(){var r=document.documentElement,w=innerWidth,wide=[];"
    "var all=document.body.getElementsByTagName(\"*\");for(var i=0;i<all.length;i++){var b=all[i].getBoundingClientRect();"
    "if(b.right>w+0.5||b.left<-0.5)wide.push(all[i].tagName+\".\"+all[i].className);}"
    "r.setAttribute(\"data-viewport\",w);r.setAttribute(\"data-scroll-width\",r.scrollWidth);"
    "r.setAttribute(\"data-too-wide\",wide.join(\" \"));"
    "var s=[];for(var j=0;j<document.images.length;j++){var m=document.images[j];"
    "s.push(Math.round(100*m.clientWidth/m.getAttribute(\"width\")));}r.setAttribute(\"data-image-scales\",s.join(\" \"));});"
    "</script>\n";

// The value of attribute name on the root element of a dumped DOM.
std::string root_attr(const std::string& dom, const std::string& name) {
    size_t p = dom.find("<html");
    if (p == std::string::npos) return "";
    return attr(dom.substr(p, dom.find('>', p) + 1 - p), name);
}

// At a phone's 390 px nothing is wider than the screen, on the index and on
// the device page with the most graphs; every graph shrinks to fit and
// keeps its text legible: shown at no less than 52 % of the size its <img>
// gives it (librrd's pixels), its 12-point text is 8.3 px or more (the
// graphs of before, 760 wide with 8-point text, came to 49 % and 5.2 px).
TEST_F(Browser, AtAPhonesWidthNothingIsWiderThanTheScreen) {
    WebServer server(bus_->www_dir, bus_->dir.file("server.log"));
    const Device& meter = bus_->devices[2];
    for (const std::string& page : {std::string("index.html"), meter.id + ".html"}) {
        SCOPED_TRACE(page);
        const std::string measured = "measured-" + page;
        write_text(bus_->www_dir + "/" + measured, read_file(bus_->www_dir + "/" + page) + kMeasure);
        std::string dom = chromium({"--dump-dom", "--window-size=390,844"}, server.url(measured));
        ASSERT_EQ(root_attr(dom, "data-viewport"), "390") << dom.substr(0, 400);
        EXPECT_LE(std::stoi(root_attr(dom, "data-scroll-width")), 390);
        EXPECT_EQ(root_attr(dom, "data-too-wide"), "");
        std::string scales = root_attr(dom, "data-image-scales");
        size_t images = 0;
        for (size_t p = 0; p < scales.size();) {
            size_t e = scales.find(' ', p);
            if (e == std::string::npos) e = scales.size();
            int pct = std::stoi(scales.substr(p, e - p));
            EXPECT_LE(pct, 100) << scales;
            EXPECT_GE(pct, 52) << scales;
            ++images;
            p = e + 1;
        }
        EXPECT_EQ(images, page == "index.html" ? bus_->devices.size() : graphs_of(meter).size());
        // The meter's counter as a meter shows it.
        EXPECT_NE(dom.find(dom_text(value_text(meter, (*rows_)[2].last))), std::string::npos);
        EXPECT_NE(dom_text(value_text(meter, (*rows_)[2].last)).find("kWh"), std::string::npos);
    }
    const std::string shot = std::string(RECORDER_ARTEFACTS) + "/recorder-phone.png";
    unlink(shot.c_str());
    chromium({"--screenshot=" + shot, "--window-size=390,1600", "--hide-scrollbars"}, server.url("index.html"));
    std::cout << "screenshot of the index on a phone: " << shot << std::endl;
}

// The page's script against the times written into the page: a page
// written ten minutes (ten steps) ago says so above everything, its ages
// count on from the readings' times and a reading grown older than
// stale_after turns its row stale; a page written just now says nothing.
TEST_F(Browser, APageNotWrittenForSomeStepsMarksItselfOld) {
    TempDir www;
    const time_t wall = time(nullptr);
    struct Case {
        const char* name;
        time_t written;
        bool old;
    } cases[] = {{"just written", wall, false}, {"ten steps ago", wall - 600, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PageRow> rows = rows_at(c.written);
        std::string err;
        ASSERT_TRUE(write_pages(www.path, rows, c.written, PageRhythm{60, 180}, err)) << err;
        const std::string html = read_file(www.file("index.html"));
        EXPECT_NE(html.find("<p id=\"old\" class=\"old\" hidden"), std::string::npos) << "marked by the script alone";
        std::string dom = chromium({"--dump-dom"}, "file://" + www.file("index.html"));
        const size_t mark = dom.find("<p id=\"old\"");
        ASSERT_NE(mark, std::string::npos) << dom.substr(0, 2000);
        const std::string p = dom.substr(mark, dom.find("</p>", mark) - mark);
        const size_t b = dom.find("<body");
        const std::string body = dom.substr(b, dom.find('>', b) + 1 - b);
        const std::string cellar = row_of(dom, rows[0].dev);
        const std::string cellar_tr = "<tr class=\"" + std::string(c.old ? "stale" : "ok") + "\" data-id=\"" + rows[0].dev.id;
        if (c.old) {
            EXPECT_EQ(p.find("hidden"), std::string::npos) << p;
            EXPECT_NE(p.find("Not written again for 10 min: the recorder may have stopped."), std::string::npos) << p;
            EXPECT_NE(p.find(local_time(static_cast<double>(c.written))), std::string::npos) << p;
            EXPECT_EQ(attr(body, "class"), "old") << body;
            // Written as "0 s, ok"; ten minutes on by the browser's clock.
            EXPECT_NE(html.find(">0 s<"), std::string::npos);
            EXPECT_NE(cellar.find(">10 min<"), std::string::npos) << cellar;
            EXPECT_NE(dom.find(cellar_tr), std::string::npos) << cellar;
            EXPECT_NE(cellar.find("<td class=\"status\">stale</td>"), std::string::npos) << cellar;
        } else {
            EXPECT_NE(p.find("hidden"), std::string::npos) << p;
            EXPECT_NE(attr(body, "class"), "old") << body;
            EXPECT_NE(dom.find(cellar_tr), std::string::npos) << cellar;
            EXPECT_NE(cellar.find("<td class=\"status\">ok</td>"), std::string::npos) << cellar;
        }
    }
}

}  // namespace
