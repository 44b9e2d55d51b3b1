#include "recorder/graphs.h"

#include <rrd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "recorder/files.h"

// librrd's client header has no C++ linkage of its own.
extern "C" {
#include <rrd_client.h>
}

namespace recorder {

namespace {

constexpr time_t kDay = 86400;
constexpr time_t kHour = 3600;

struct Period {
    const char* name;   // in the file name
    const char* words;  // in the title
    time_t span;
};
constexpr Period kPeriods[] = {
    {"day", "last 24 hours", kDay},
    {"week", "last 7 days", 7 * kDay},
    {"month", "last 31 days", 31 * kDay},
    {"year", "last 365 days", 365 * kDay},
};
constexpr time_t kBarDays = kGraphWidth / 24;  // 21 days: an hour per pixel

// What a line graph draws from a data source.
struct Line {
    const char* ds;
    const char* legend;  // of the average line
    const char* color;   // RRGGBB
};

struct Look {
    const char* what;   // in the file name
    const char* title;  // in the page's caption
    const char* unit;   // the vertical label
    bool exact_units;   // no SI prefixes on the axis (1 m°C would read badly)
};

Look look_of(Plot p) {
    switch (p) {
    case Plot::Temp: return {"temp", "Temperature", "°C", true};
    case Plot::Levels: return {"levels", "rLf, rLi, rLq", "%", true};
    case Plot::Counter: return {"counter", "Counter", "Wh", false};
    case Plot::Cons: return {"cons", "Consumption", "Wh", false};
    case Plot::Power: return {"power", "Power", "W", false};
    case Plot::KwhDays: return {"kwh", "Energy per day", "kWh", false};
    case Plot::KwhMonths: return {"kwh", "Energy per month", "kWh", false};
    }
    return {"", "", "", false};
}

std::string num(long long v) { return std::to_string(v); }

// A path inside a DEF: librrd ends the file name at the first ':' not
// escaped by a backslash.
std::string def_path(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// librrd 1.7 loses some memory with every text it draws: the title, each
// legend entry, each GPRINT (a few hundred bytes a drawing in all). So the
// title stands in the page above the graph, and only the energy bars print
// values into their legend; PRINT values cost nothing.
void common_args(std::vector<std::string>& a, const Look& k, const std::string& out, time_t start, time_t end) {
    a = {"graph", out, "--imgformat", "SVG", "--start", num(start), "--end", num(end),
         "--width", num(kGraphWidth), "--height", num(kGraphHeight),
         "--vertical-label", k.unit, "--disable-rrdtool-tag", "--slope-mode",
         "--font", "DEFAULT:12:DejaVu Sans",
         "--color", "BACK#FFFFFF", "--color", "SHADEA#FFFFFF", "--color", "SHADEB#FFFFFF",
         "--color", "CANVAS#FFFFFF"};
    if (k.exact_units) a.insert(a.end(), {"--units-exponent", "0"});
}

// The time axis for a span: librrd picks its labels by the seconds per
// pixel alone, and at this width and font they run into each other. So:
// the shortest spacing of labels that leaves at most six of them (five of
// the longer ones) on the graph. --x-grid's fields: the minor grid, the
// major grid, the labels, where a label stands (0: at its line, else
// centred in that many seconds) and the label's strftime format.
std::string time_axis(time_t span) {
    struct Axis {
        time_t every;  // seconds between labels
        const char* grid;
        int most;      // labels that fit
    };
    static const Axis kAxes[] = {
        {120, "MINUTE:1:MINUTE:2:MINUTE:2:0:%H:%M", 6},
        {300, "MINUTE:1:MINUTE:5:MINUTE:5:0:%H:%M", 6},
        {600, "MINUTE:2:MINUTE:10:MINUTE:10:0:%H:%M", 6},
        {900, "MINUTE:5:MINUTE:15:MINUTE:15:0:%H:%M", 6},
        {1800, "MINUTE:10:MINUTE:30:MINUTE:30:0:%H:%M", 6},
        {kHour, "MINUTE:15:HOUR:1:HOUR:1:0:%H:%M", 6},
        {2 * kHour, "MINUTE:30:HOUR:2:HOUR:2:0:%H:%M", 6},
        {3 * kHour, "HOUR:1:HOUR:3:HOUR:3:0:%H:%M", 6},
        {6 * kHour, "HOUR:1:HOUR:6:HOUR:6:0:%H:%M", 6},
        {12 * kHour, "HOUR:3:HOUR:12:HOUR:12:0:%a %H:%M", 5},
        {kDay, "HOUR:6:DAY:1:DAY:1:86400:%a", 8},
        {2 * kDay, "HOUR:12:DAY:1:DAY:2:0:%d %b", 6},
        {7 * kDay, "DAY:1:WEEK:1:WEEK:1:0:%d %b", 6},
        {14 * kDay, "DAY:1:WEEK:2:WEEK:2:0:%d %b", 6},
        {31 * kDay, "WEEK:1:MONTH:1:MONTH:1:0:%b", 7},
        {62 * kDay, "MONTH:1:MONTH:2:MONTH:2:0:%b", 7},
        {93 * kDay, "MONTH:1:MONTH:3:MONTH:3:0:%b %Y", 5},
    };
    for (const Axis& x : kAxes)
        if (span / x.every <= x.most) return x.grid;
    return "MONTH:1:YEAR:1:YEAR:1:0:%Y";
}

// Average line in a band from minimum to maximum, for each source; `scale`
// multiplies every value (Wh per second to W).
void lines(std::vector<std::string>& a, const std::string& rrd, const std::vector<Line>& ls, const char* scale) {
    for (size_t i = 0; i < ls.size(); ++i) {
        std::string n = num(static_cast<long long>(i));
        const char* cf[] = {"AVERAGE", "MIN", "MAX"};
        const char* v[] = {"a", "lo", "hi"};
        for (int j = 0; j < 3; ++j) {
            std::string raw = std::string(v[j]) + n;
            if (scale) {
                a.push_back("DEF:r" + raw + "=" + rrd + ":" + ls[i].ds + ":" + cf[j]);
                a.push_back("CDEF:" + raw + "=r" + raw + "," + scale + ",*");
            } else {
                a.push_back("DEF:" + raw + "=" + rrd + ":" + ls[i].ds + ":" + cf[j]);
            }
        }
        a.push_back("CDEF:band" + n + "=hi" + n + ",lo" + n + ",-");
    }
    for (size_t i = 0; i < ls.size(); ++i) {
        std::string n = num(static_cast<long long>(i));
        a.push_back("AREA:lo" + n);
        a.push_back("AREA:band" + n + "#" + ls[i].color + "40" + (i == 0 ? ":min to max" : ":") + ":STACK");
    }
    for (size_t i = 0; i < ls.size(); ++i) {
        std::string n = num(static_cast<long long>(i));
        a.push_back("LINE1.5:a" + n + "#" + ls[i].color + ":" + ls[i].legend);
    }
    for (size_t i = 0; i < ls.size(); ++i) {
        std::string n = num(static_cast<long long>(i));
        a.push_back("VDEF:last" + n + "=a" + n + ",LAST");
        a.push_back("VDEF:min" + n + "=lo" + n + ",MINIMUM");
        a.push_back("VDEF:max" + n + "=hi" + n + ",MAXIMUM");
    }
    if (ls.size() == 1) {
        a.insert(a.end(), {"PRINT:last0:%.6lf", "PRINT:min0:%.6lf", "PRINT:max0:%.6lf"});
    } else {
        for (size_t i = 0; i < ls.size(); ++i) a.push_back("PRINT:last" + num(static_cast<long long>(i)) + ":%.6lf");
    }
}

// A negative difference (a reset of the counter) gives no bar.
std::string bar_of(const std::string& v) { return v + ",0,LT,UNKN," + v + ",1000,/,IF"; }

// kWh per UTC day: differences of the daily LAST values of wh; today's bar
// from the hourly LAST values since midnight. An hour's gap between bars.
// A headline value in a bar graph's legend: COMMENT text (its colons
// escaped), or "no data yet" where there is none (a young device), never
// the "nan" a GPRINT would show.
std::string legend_value(const char* what, const std::vector<double>* headline, size_t i, const char* fmt) {
    std::string text = what;
    if (headline && i < headline->size() && !std::isnan((*headline)[i])) {
        char b[64];
        snprintf(b, sizeof b, fmt, (*headline)[i]);
        text += std::string(" ") + b + " kWh";
    } else {
        text += "\\: no data yet";
    }
    return "COMMENT:" + text;
}

void day_bars(std::vector<std::string>& a, const std::string& rrd, time_t start, time_t now,
              const std::vector<double>* headline) {
    time_t first = start - start % kDay;  // the day the window starts in
    time_t today = now - now % kDay;
    a.push_back("DEF:w=" + rrd + ":wh:LAST:step=86400:start=" + num(first - kDay));
    a.push_back("CDEF:dd=w,PREV(w),-");
    a.push_back("CDEF:kd=" + bar_of("dd"));
    a.push_back("DEF:h=" + rrd + ":wh:LAST:step=3600:start=" + num(today - kHour) + ":end=" + num(now));
    a.push_back("DEF:hours=" + rrd + ":wh:LAST:step=3600");
    a.push_back("VDEF:hf=h,FIRST");
    a.push_back("VDEF:hl=h,LAST");
    a.push_back("CDEF:tv=w,POP,hl,hf,-");
    a.push_back("CDEF:td=TIME," + num(today + kDay) + ",EQ," + bar_of("tv") + ",UNKN,IF");
    a.push_back("CDEF:bars=kd,td,ADDNAN");
    a.push_back("CDEF:shown=hours,POP,TIME,86400,%,0,EQ,UNKN,bars,IF");
    a.push_back("AREA:shown#2E8B57:kWh per UTC day");
    a.push_back("CDEF:yd=TIME," + num(today) + ",EQ,kd,UNKN,IF");
    a.push_back("VDEF:vt=td,MAXIMUM");
    a.push_back("VDEF:vy=yd,MAXIMUM");
    a.push_back(legend_value("today so far", headline, 0, "%.2f"));
    a.push_back(legend_value("yesterday", headline, 1, "%.2f"));
    a.push_back("PRINT:vt:%.6lf");
    a.push_back("PRINT:vy:%.6lf");
}

time_t month_start(int year, int mon) {  // mon 0 to 11, may run over
    struct tm t = {};
    t.tm_year = year - 1900 + mon / 12;
    t.tm_mon = mon % 12;
    t.tm_mday = 1;
    return timegm(&t);
}

// kWh per UTC month: the difference of the daily LAST values of wh at the
// month's first and last midnight (or the first and last known ones). A
// day's gap between bars.
void month_bars(std::vector<std::string>& a, const std::string& rrd, time_t start, time_t now,
                const std::vector<double>* headline) {
    struct tm s;
    gmtime_r(&start, &s);
    struct tm e;
    gmtime_r(&now, &e);
    int y0 = s.tm_year + 1900, m0 = s.tm_mon;
    int count = (e.tm_year - s.tm_year) * 12 + (e.tm_mon - s.tm_mon) + 1;
    a.push_back("DEF:w=" + rrd + ":wh:LAST:step=86400:start=" + num(month_start(y0, m0) - kDay));
    std::string all;
    for (int i = 0; i < count; ++i) {
        std::string n = num(i);
        std::string from = num(month_start(y0, m0 + i)), to = num(month_start(y0, m0 + i + 1));
        a.push_back("CDEF:w" + n + "=TIME," + from + ",GE,TIME," + to + ",LE,*,w,UNKN,IF");
        a.push_back("VDEF:f" + n + "=w" + n + ",FIRST");
        a.push_back("VDEF:l" + n + "=w" + n + ",LAST");
        a.push_back("CDEF:v" + n + "=w,POP,l" + n + ",f" + n + ",-");
        a.push_back("CDEF:m" + n + "=TIME," + from + ",GT,TIME," + to + ",LE,*," + bar_of("v" + n) + ",UNKN,IF");
        all += i == 0 ? "m0" : ",m" + n + ",ADDNAN";
    }
    a.push_back("CDEF:bars=" + all);
    // The month's last day stays empty: the gap between bars.
    std::string gap = "w,POP";
    for (int i = 0; i < count; ++i) gap += ",TIME," + num(month_start(y0, m0 + i + 1)) + ",EQ" + (i ? ",+" : "");
    a.push_back("CDEF:shown=" + gap + ",UNKN,bars,IF");
    a.push_back("AREA:shown#2E8B57:kWh per UTC month");
    a.push_back("VDEF:vc=m" + num(count - 1) + ",MAXIMUM");
    a.push_back("VDEF:vp=m" + num(count > 1 ? count - 2 : count - 1) + ",MAXIMUM");
    a.push_back(legend_value("this month to midnight", headline, 0, "%.1f"));
    a.push_back(legend_value("last month", headline, 1, "%.1f"));
    a.push_back("PRINT:vc:%.6lf");
    a.push_back("PRINT:vp:%.6lf");
}

}  // namespace

bool safe_id(const std::string& id) {
    if (id.size() >= 2 && id.size() <= 4 && id[0] == 'S')  // the pulse inputs S01, S02
        return id.find_first_not_of("0123456789", 1) == std::string::npos;
    return !id.empty() && id.size() <= 32 && id.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

std::vector<Graph> graphs_of(const Device& d) {
    std::vector<Graph> g;
    if (!safe_id(d.id)) return g;
    auto periods = [&](Plot p) {
        Look k = look_of(p);
        for (const Period& per : kPeriods)
            g.push_back({p, d.id + "-" + k.what + "-" + per.name + ".svg", std::string(k.title) + ", " + per.words,
                         per.span});
    };
    switch (d.kind) {
    case Kind::DS18S20:
    case Kind::DS18B20:
        periods(Plot::Temp);
        break;
    case Kind::EnvBoard:
        periods(Plot::Temp);
        periods(Plot::Levels);
        break;
    case Kind::PulseBoard:
    case Kind::PulseInput:
        for (int i = 0; i < 2; ++i)
            g.push_back({Plot::Power, d.id + "-power-" + kPeriods[i].name + ".svg",
                         std::string("Power, ") + kPeriods[i].words, kPeriods[i].span});
        g.push_back({Plot::KwhDays, d.id + "-kwh-days.svg",
                     "Energy per day, last " + std::to_string(kBarDays) + " days", kBarDays * kDay});
        g.push_back({Plot::KwhMonths, d.id + "-kwh-months.svg", "Energy per month, last 12 months", 365 * kDay});
        periods(Plot::Counter);
        if (d.kind == Kind::PulseBoard) periods(Plot::Cons);
        break;
    case Kind::None:
        break;
    }
    return g;
}

time_t history_start(const std::string& rrd_path) {
    rrd_clear_error();
    rrd_info_t* info = rrd_info_r(rrd_path.c_str());
    if (!info) {
        rrd_clear_error();
        return 0;
    }
    unsigned long step = 0;
    time_t last = 0;
    struct Rra {
        bool average = false;
        unsigned long per_row = 0, rows = 0;
    };
    std::map<int, Rra> rras;
    for (rrd_info_t* i = info; i; i = i->next) {
        std::string key = i->key;
        if (key == "step" && i->type == RD_I_CNT) step = i->value.u_cnt;
        if (key == "last_update" && i->type == RD_I_CNT) last = static_cast<time_t>(i->value.u_cnt);
        if (key.rfind("rra[", 0) != 0) continue;
        int n = atoi(key.c_str() + 4);
        std::string field = key.substr(key.find(']') + 1);
        if (field == ".cf" && i->type == RD_I_STR) rras[n].average = strcmp(i->value.u_str, "AVERAGE") == 0;
        if (field == ".pdp_per_row" && i->type == RD_I_CNT) rras[n].per_row = i->value.u_cnt;
        if (field == ".rows" && i->type == RD_I_CNT) rras[n].rows = i->value.u_cnt;
    }
    rrd_info_free(info);
    std::map<unsigned long, unsigned long, std::greater<unsigned long>> archives;  // seconds per row -> rows
    for (auto& r : rras)
        if (r.second.average && r.second.per_row && r.second.rows)
            archives[r.second.per_row * step] = std::max(archives[r.second.per_row * step], r.second.rows);
    time_t found = 0;
    unsigned long found_step = 0;
    for (auto& a : archives) {
        const time_t secs = static_cast<time_t>(a.first);
        time_t lo = last - last % secs - static_cast<time_t>(a.second - 1) * secs, hi = last;
        if (found) {
            // Only to refine, in the two coarser rows around the start: the
            // first known one and the one before it (a row is known once half
            // of it is). This archive must reach back that far.
            if (found - static_cast<time_t>(found_step) < lo) break;
            lo = found - static_cast<time_t>(found_step);
            hi = found + static_cast<time_t>(found_step);
        }
        unsigned long got_step = a.first, ds = 0;
        char** names = nullptr;
        rrd_value_t* data = nullptr;
        time_t start = lo, end = hi;
        rrd_clear_error();
        if (rrd_fetch_r(rrd_path.c_str(), "AVERAGE", &start, &end, &got_step, &ds, &names, &data) != 0) {
            rrd_clear_error();
            break;
        }
        if (got_step == a.first) {
            unsigned long rows = static_cast<unsigned long>((end - start) / static_cast<time_t>(got_step));
            for (unsigned long r = 0; r < rows; ++r) {
                bool known = false;
                for (unsigned long c = 0; c < ds; ++c) known = known || !std::isnan(data[r * ds + c]);
                if (known) {
                    found = start + static_cast<time_t>(r * got_step);  // the row's interval begins there
                    found_step = got_step;
                    break;
                }
            }
        }
        for (unsigned long c = 0; c < ds; ++c) rrd_freemem(names[c]);
        rrd_freemem(names);
        rrd_freemem(data);
    }
    return found;
}

time_t shown_span(const Graph& g, time_t now, time_t since) {
    if (g.plot == Plot::KwhDays || g.plot == Plot::KwhMonths || since <= 0) return g.span;
    time_t have = now - since;
    return have >= g.span ? g.span : have > kMinSpan ? have : kMinSpan;
}

std::vector<std::string> graph_args(const Device& d, const Graph& g, const std::string& rrd_path,
                                    const std::string& out_path, time_t now, time_t since,
                                    const std::vector<double>* headline) {
    (void)d;
    std::vector<std::string> a;
    Look k = look_of(g.plot);
    time_t span = shown_span(g, now, since);
    time_t start = now - span;
    common_args(a, k, out_path, start, now);
    if (span < g.span) {
        // Says why the graph shows less than its caption (a text: only while young).
        struct tm tm;
        localtime_r(&since, &tm);
        char when[64];
        strftime(when, sizeof when, "recorded since %Y-%m-%d %H\\:%M", &tm);
        a.push_back(std::string("COMMENT:") + when + "\\r");
    }
    a.insert(a.end(), {"--x-grid", time_axis(span)});
    const std::string rrd = def_path(rrd_path);
    switch (g.plot) {
    case Plot::Temp:
        // Without a format librrd labels an axis above 10 in whole numbers:
        // a degree's span would read "21 21 21 20".
        a.insert(a.end(), {"--alt-autoscale", "--left-axis-format", "%.1lf"});
        lines(a, rrd, {{"temp", "average", "C0392B"}}, nullptr);
        break;
    case Plot::Levels:
        a.push_back("--alt-autoscale");
        lines(a, rrd, {{"rlf", "rLf", "1F77B4"}, {"rli", "rLi", "2CA02C"}, {"rlq", "rLq", "9467BD"}}, nullptr);
        break;
    case Plot::Counter:
        // A large counter moves little against its size: librrd's own grid
        // then finds no lines to label at all. The alternative grid always
        // labels, with SI prefixes ("123.48 M"); the wider margin keeps the
        // labels clear of the unit.
        a.insert(a.end(), {"--alt-autoscale", "--alt-y-grid", "--units-length", "8"});
        lines(a, rrd, {{"wh", "average", "1F5FA8"}}, nullptr);
        break;
    case Plot::Cons:
        a.insert(a.end(), {"--alt-autoscale", "--alt-y-grid", "--units-length", "8"});
        lines(a, rrd, {{"cons", "average", "1F5FA8"}}, nullptr);
        break;
    case Plot::Power:
        a.insert(a.end(), {"--lower-limit", "0"});
        lines(a, rrd, {{"energy", "average", "D35400"}}, "3600");
        break;
    case Plot::KwhDays:
        a.insert(a.end(), {"--lower-limit", "0"});
        day_bars(a, rrd, start, now, headline);
        break;
    case Plot::KwhMonths:
        a.insert(a.end(), {"--lower-limit", "0"});
        month_bars(a, rrd, start, now, headline);
        break;
    }
    return a;
}

std::vector<std::string> headline_args(const std::vector<std::string>& args) {
    std::vector<std::string> a;
    for (const std::string& x : args) {
        // Whatever would be drawn: with none, librrd computes and prints
        // only, and draws no image at all.
        static const char* const kDrawn[] = {"AREA:", "LINE", "GPRINT:", "COMMENT:", "TICK:", "HRULE:", "VRULE:"};
        bool drawn = false;
        for (const char* k : kDrawn) drawn = drawn || x.compare(0, strlen(k), k) == 0;
        if (!drawn) a.push_back(x);
    }
    return a;
}

namespace {

// Runs rrd_graph_v over args: its PRINT values in order and, when it drew
// into memory ("-" for the file), the image. False with err.
bool run_graph(std::vector<std::string> args, std::vector<double>* prints, std::string* image, std::string& err) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    rrd_clear_error();
    rrd_info_t* info = rrd_graph_v(static_cast<int>(args.size()), argv.data());
    if (!info) {
        const char* m = rrd_get_error();
        err = m && *m ? m : "drawing failed";
        rrd_clear_error();
        return false;
    }
    std::map<int, double> printed;
    for (rrd_info_t* i = info; i; i = i->next) {
        if (image && i->type == RD_I_BLO && strcmp(i->key, "image") == 0)
            image->assign(reinterpret_cast<const char*>(i->value.u_blo.ptr), i->value.u_blo.size);
        if (prints && i->type == RD_I_STR && strncmp(i->key, "print[", 6) == 0)
            printed[atoi(i->key + 6)] = strtod(i->value.u_str, nullptr);
    }
    rrd_info_free(info);
    rrd_clear_error();
    if (prints)
        for (auto& kv : printed) prints->push_back(kv.second);
    return true;
}

}  // namespace

GraphDrawer::Result GraphDrawer::draw(const Device& d, const std::string& rrd_path, const std::string& www_dir,
                                      time_t now) {
    Result res;
    if (!daemon.empty()) {
        // A daemon not reached leaves the file as it is: drawn from what it holds.
        rrd_clear_error();
        rrdc_flush_if_daemon(daemon.c_str(), absolute_path(rrd_path).c_str());
        rrd_clear_error();
    }
    const time_t from = since(rrd_path);
    for (const Graph& g : graphs_of(d)) {
        const std::string path = www_dir + "/" + g.file;
        auto it = drawn_at_.find(path);
        struct stat st;
        if (it != drawn_at_.end() && stat(path.c_str(), &st) == 0) {
            // Within a pixel of the last drawing (either way, for a clock set back): nothing moved.
            time_t moved = now > it->second ? now - it->second : it->second - now;
            if (moved * kGraphWidth < shown_span(g, now, from)) continue;
        }
        std::string err, image, what;
        // librrd opens the RRD file itself: only a regular file is handed over.
        if (look_at(rrd_path, what) != Found::Regular) {
            err = rrd_path + ": " + what + ", not a regular file: left alone";
        } else {
            // The bars' legend says their values in words: computed first, in
            // a pass that draws nothing.
            std::vector<double> headline;
            const bool bars = g.plot == Plot::KwhDays || g.plot == Plot::KwhMonths;
            if (!bars || run_graph(headline_args(graph_args(d, g, rrd_path, "-", now, from)), &headline, nullptr, err)) {
                // Drawn into memory and written by the recorder itself: librrd
                // would open the temporary name as it stands (a FIFO blocks, a
                // link is followed) and leaves an empty or short file where a
                // write failed.
                if (run_graph(graph_args(d, g, rrd_path, "-", now, from, bars ? &headline : nullptr), nullptr, &image,
                              err)) {
                    if (image.size() < 100 || image.find("<svg") == std::string::npos)
                        err = "librrd gave no image";
                    else if (!write_file_atomic(www_dir, g.file, image, err))
                        err = "not written: " + err;
                }
            }
        }
        if (!err.empty()) {
            ++res.failed;
            if (res.error.empty()) res.error = path + ": " + err;
            continue;
        }
        drawn_at_[path] = now;
        ++res.drawn;
    }
    return res;
}

time_t GraphDrawer::since(const std::string& rrd_path) {
    struct stat st;
    std::string what;
    if (look_at(rrd_path, what) != Found::Regular || stat(rrd_path.c_str(), &st) != 0) return 0;
    Since& s = since_[rrd_path];
    if (s.ino != st.st_ino || !s.at) {  // not known yet, or another file now
        s.ino = st.st_ino;
        s.at = history_start(rrd_path);
    }
    return s.at;
}

}  // namespace recorder
