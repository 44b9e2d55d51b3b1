/*
 * Builds the recorder's static web pages as strings and stores them in the web directory.
 * write_pages drives it: for each row that may have a page it calls device_page, then index_page
 * for the whole list. Both put head, a table made of row_cells, the figures and foot together, and
 * write_file_atomic stores the result. The row classes and data attributes written here are what
 * the style sheet and the script look for, so they have to change together. The public helpers
 * further down turn a device and its reading into text; svg_size reads a graph file for its size.
 */
#include "recorder/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "recorder/files.h"
#include "recorder/graphs.h"
#include "recorder/log.h"

namespace recorder {

namespace {

// Formats one number; f must hold exactly one conversion that takes a double. With "%.1f" a value
// such as -0.04 would round to zero but keep its sign, so anything under 0.05 in size becomes
// plain 0 first, while -0.06 still gives "-0.1". Output longer than 63 characters is cut by
// snprintf.
std::string fmt(const char* f, double v) {
    if (std::fabs(v) < 0.05 && std::strstr(f, ".1f")) v = 0;  // no "-0.0"
    char buf[64];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

// A device without a name is shown by its ID, so a row has some text to carry its link. The result
// is not escaped: callers do that, or hand it to head, which does.
std::string display_name(const Device& d) { return d.name.empty() ? d.id : readable_name(d.name); }

// The one test for whether a device has a page. write_pages, the links in row_cells and the graph
// section of the index all use it, so a link is not written for a page that is left out. The ID
// goes into file names and href values as it stands, which is why safe_id has to pass it first.
bool has_graphs(const PageRow& r) { return r.recorded && safe_id(r.dev.id); }

// The words of the status cell. The script turns a leading "ok" into "stale" when a reading ages
// in the browser, so the state has to come first and the rejected count after it: "ok · 3
// rejected" becomes "stale · 3 rejected".
std::string status_of(const PageRow& r) {
    if (!r.recorded) return r.why.empty() ? "not recorded" : "not recorded: " + r.why;
    std::string s = !r.have_reading ? "no reading" : r.stale ? "stale" : "ok";
    if (r.rejected) s += " · " + std::to_string(r.rejected) + " rejected";
    return s;
}
// The class of the table row, tested in the same order as in status_of so that colour and words
// agree. The names are selectors in kStyle, and the script changes a row to "stale" when its class
// is exactly "ok".
const char* class_of(const PageRow& r) {
    return !r.recorded ? "off" : !r.have_reading ? "none" : r.stale ? "stale" : "ok";
}

// The size of a graph as drawn, read once per version of its file: the
// pages are written every step, the graphs drawn far less often.
bool graph_size(const std::string& path, const struct stat& st, int& w, int& h) {
    // What identifies one version of a file. The inode is compared as well as time and size, since
    // a graph replaced by a rename can have the same size and a very close time.
    struct Known {
        ino_t ino;
        struct timespec mtime;
        off_t size;
        int w, h;
    };
    // Kept for the life of the process and shared by all calls, with the full path as key. Nothing
    // here locks it, so calls must not overlap.
    static std::map<std::string, Known> known;
    auto it = known.find(path);
    if (it != known.end() && it->second.ino == st.st_ino && it->second.size == st.st_size &&
        it->second.mtime.tv_sec == st.st_mtim.tv_sec && it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
        w = it->second.w;
        h = it->second.h;
        return true;
    }
    // A failure is not remembered: a file without a readable size is opened again at the next page
    // writing, and shows up as soon as it has one.
    if (!svg_size(path, w, h)) return false;
    // Keeps the map from growing without end when paths come and go. Dropping everything costs one
    // more read per graph still in use.
    if (known.size() >= 4096) known.clear();
    known[path] = {st.st_ino, st.st_mtim, st.st_size, w, h};
    return true;
}

// A graph with its title, or a note when it has not been drawn yet.
std::string figure(const std::string& www_dir, const Graph& g) {
    // The file is looked up under www_dir, but the src below is g.file alone, relative to the
    // page, so the site also works when opened from disk.
    const std::string path = www_dir + "/" + g.file;
    struct stat st;
    int w = 0, h = 0;
    std::string s = "<figure><figcaption>" + html_escape(g.title) + "</figcaption>";
    // The order matters: st is filled in by stat and holds nothing usable if that fails, so
    // graph_size runs after it. A missing file and one without a size end in the same note.
    if (stat(path.c_str(), &st) != 0 || !graph_size(path, st, w, h))
        return s + "<p class=\"nograph\">no graph yet</p></figure>\n";
    return s + "<img src=\"" + html_escape(g.file) + "?t=" + std::to_string(static_cast<long long>(st.st_mtime)) +
           "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" alt=\"" +
           html_escape(g.title) + "\"></figure>\n";
}

// The smallest of 1, 2, 5, 10, 20, 50 ... that is at least n.
uint64_t round_up(uint64_t n) {
    // Goes through 1, 2, 5, then 10, 20, 50 and so on, and returns the first that reaches n: 7
    // gives 10, 13 gives 20, 50 stays 50. The second condition ends the search near the top of the
    // range, before the next product could wrap round to a small number and keep the loop going.
    for (uint64_t p = 1;; p *= 10)
        for (uint64_t m : {1, 2, 5})
            if (m * p >= n || m * p > UINT64_MAX / 20) return m * p;
}

// "14:00" in local time; six_hourly tells whether it is in the hour of 00,
// 06, 12 or 18 o'clock (where the hours of the epoch are not whole local
// hours, "06:30", say).
std::string hour_text(time_t t, bool* six_hourly = nullptr) {
    // If localtime_r fails, b stays empty: the caller gets an empty text and six_hourly is false,
    // so no label is drawn for that hour.
    struct tm tm {};
    char b[16] = "";
    if (localtime_r(&t, &tm)) strftime(b, sizeof b, "%H:%M", &tm);
    if (six_hourly) *six_hourly = b[0] && tm.tm_hour % 6 == 0;
    return b;
}

// The faults per hour as bars, drawn into the page: the counts live in the
// bus's health, not in an RRD file, and the page is written every step
// anyway. An hour is as wide as the RRD graphs' plot area makes 24 of them;
// the time labels stand at the hours of 00, 06, 12 and 18 local time.
std::string faults_figure(const std::vector<uint64_t>& per_hour, time_t now) {
    // per_hour must not be empty, as its size is a divisor here; device_page sees to that. The
    // division drops the remainder, so the plot's real width is w times the number of hours, and
    // the sums below use that product rather than kGraphWidth.
    const int left = 56, top = 12, w = kGraphWidth / static_cast<int>(per_hour.size()), h = kGraphHeight;
    const int base = top + h, width = left + w * static_cast<int>(per_hour.size()) + 40;
    uint64_t most = 0, all = 0;
    for (uint64_t n : per_hour) {
        most = std::max(most, n);
        all += n;
    }
    // At least 1, so that a day without faults still has an axis and the bar height is never
    // divided by zero.
    const uint64_t scale = round_up(std::max<uint64_t>(most, 1));
    const std::string title = "Faults per hour, last 24 hours";
    std::string s = "<figure><figcaption>" + title + "</figcaption>";
    s += "<svg class=\"faults\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(base + 28) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
         std::to_string(base + 28) + "\" role=\"img\" aria-label=\"" + title + ": " + std::to_string(all) +
         " in all\">";
    // Draws one horizontal grid line with its number to the left of the axis. The text sits 4
    // pixels lower than the line because SVG places text by its baseline.
    auto line = [&](int y, const std::string& label) {
        s += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
             std::to_string(left + w * static_cast<int>(per_hour.size())) + "\" y2=\"" + std::to_string(y) +
             "\" stroke=\"#ccc\"/><text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(y + 4) +
             "\" text-anchor=\"end\">" + label + "</text>";
    };
    line(base, "0");
    line(top, std::to_string(scale));
    // A middle line is drawn when half the scale is a whole number: 10 gets a 5 and 50 a 25, while
    // 1 and 5 get none, since half a fault would make no sense.
    if (scale % 2 == 0) line(top + h / 2, std::to_string(scale / 2));
    // The start of the oldest hour, counted in whole hours of the epoch. With 24 entries and now
    // in hour 1000, the first is hour 977 and the last, index 23, is hour 1000 itself, which is
    // still running.
    const time_t hour0 = (now / 3600 - static_cast<time_t>(per_hour.size()) + 1) * 3600;
    for (size_t i = 0; i < per_hour.size(); ++i) {
        const time_t from = hour0 + static_cast<time_t>(i) * 3600;
        const int x = left + w * static_cast<int>(i);
        bool labelled = false;
        const std::string at = hour_text(from, &labelled);
        if (per_hour[i]) {
            // The bar's share of the height, rounded, but at least one pixel so that a single
            // fault beside a very busy hour stays visible. With h at 100, 3 faults on a scale of 5
            // give 60; 1 on a scale of 1000 rounds to 0 and is raised to 1. The sum is done in
            // double, so large counts don't overflow.
            const int bar = std::max(1, static_cast<int>(static_cast<double>(per_hour[i]) * h / scale + 0.5));
            s += "<rect x=\"" + std::to_string(x + 2) + "\" y=\"" + std::to_string(base - bar) + "\" width=\"" +
                 std::to_string(w - 4) + "\" height=\"" + std::to_string(bar) + "\" fill=\"#a40000\"><title>" +
                 at + " to " + hour_text(from + 3600) + ": " + std::to_string(per_hour[i]) +
                 (per_hour[i] == 1 ? " fault" : " faults") + "</title></rect>";
        }
        if (labelled)
            s += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(base + 18) +
                 "\" text-anchor=\"middle\">" + at + "</text>";
    }
    // Without this an empty plot could be taken for a broken one.
    if (!all)
        s += "<text x=\"" + std::to_string(left + w * static_cast<int>(per_hour.size()) / 2) + "\" y=\"" +
             std::to_string(top + h / 2) + "\" text-anchor=\"middle\" fill=\"#888\">none</text>";
    return s + "</svg></figure>\n";
}

// Put into the head of each page as it stands, so a page needs no second file. The tr classes come
// from class_of, "poor" from health_cell, and "old" on the body is set by the script. On a narrow
// screen the header row is hidden, and "!important" is needed there because the nowrap rules for
// single cells are more specific.
const char kStyle[] =
    "body{font-family:\"DejaVu Sans\",Verdana,sans-serif;margin:1.5em;color:#222;background:#fff}\n"
    "h1{font-size:1.5em;margin:0 0 .2em}h2{font-size:1.2em;margin:1.4em 0 .2em}\n"
    "h1,h2{overflow-wrap:anywhere}\n"
    "p.when{color:#666;margin:0 0 1em}\n"
    "p.old{background:#fde2e1;color:#8b1a12;border:1px solid #e8a39d;padding:.5em .8em;font-weight:bold}\n"
    "body.old table{opacity:.6}\n"
    "table{border-collapse:collapse;margin-bottom:1em}\n"
    "th,td{padding:.4em .9em;border-bottom:1px solid #ddd;text-align:left;vertical-align:top}\n"
    "th{background:#f0f0f0}\n"
    "td.value{font-variant-numeric:tabular-nums}td.kind,td.age,td.status{white-space:nowrap}\n"
    "tr.stale td{background:#fff1c9}tr.stale td.status{color:#8a5a00;font-weight:bold}\n"
    "tr.none td,tr.off td{color:#888}\n"
    "td.health{white-space:nowrap}td.health.poor{color:#a40000;font-weight:bold;background:#fde4e4}\n"
    "a{color:#1f5fa8}\n"
    "img{display:block;max-width:100%;height:auto;border:1px solid #eee}\n"
    "div.graphs{display:flex;flex-wrap:wrap;gap:1em}\n"
    "figure{margin:.6em 0 1em;max-width:100%}figcaption{font-weight:bold;margin-bottom:.3em}\n"
    "p.nograph{color:#888;font-style:italic;margin:0}\n"
    "svg.faults{display:block;max-width:100%;height:auto;border:1px solid #eee;font-size:12px}\n"
    // A phone: each row a block of its own, the value large, what the
    // columns were said by a word before each.
    "@media (max-width:40em){\n"
    "body{margin:.5em}\n"
    "table,tbody,tr,td{display:block}table{border-top:1px solid #ddd}tr:has(>th){display:none}\n"
    "tr{border-bottom:1px solid #ddd;padding:.5em .3em}\n"
    "td{border:0;padding:.1em 0;white-space:normal!important;overflow-wrap:anywhere}\n"
    "tr.stale td{background:none}tr.stale{background:#fff1c9}\n"
    "td.name{font-weight:bold}td.kind{color:#666;font-size:.9em}td.value{font-size:1.25em}\n"
    "td.age,td.status{display:inline;margin-right:.8em}\n"
    "td.age:before{content:\"age \";color:#666}td.health:before{content:\"health \";color:#666;font-weight:normal}\n"
    "figure{margin:.4em 0 .8em}\n"
    "}\n";

// Marks every image that loaded, so a test can tell from the page itself.
const char kMarkLoaded[] =
    "<script>addEventListener(\"load\",function(){for(var i=0;i<document.images.length;i++){"
    "var m=document.images[i];m.setAttribute(\"data-loaded\",m.complete&&m.naturalWidth>0?\"yes\":\"no\");}});"
    "</script>\n";

// An addition for a browser with JavaScript; the page says all of it
// without: the ages count on from the readings' times, a row whose reading
// has grown older than stale_after turns stale, and a page not written
// again for three steps says so above everything (the recorder, or the
// machine it runs on, has stopped). Times are the browser's clock against
// the times written into the page.
const char kLive[] =
    "<script>(function(){\n"
    "var b=document.body,step=+b.getAttribute(\"data-step\"),staleAfter=+b.getAttribute(\"data-stale-after\"),"
    "written=+b.getAttribute(\"data-written\");\n"
    "function age(t){return t<120?Math.floor(t)+\" s\":t<7200?Math.floor(t/60)+\" min\":"
    "t<172800?Math.floor(t/3600)+\" h\":Math.floor(t/86400)+\" d\";}\n"
    "function tick(){var now=Date.now()/1000,ages=document.querySelectorAll(\"[data-time]\");\n"
    "for(var i=0;i<ages.length;i++){var a=ages[i],dt=Math.max(0,now-a.getAttribute(\"data-time\"));"
    "a.textContent=age(dt);var tr=a.parentNode.parentNode;\n"
    "if(dt>staleAfter&&tr.className==\"ok\"){tr.className=\"stale\";"
    "var st=tr.querySelector(\"td.status\");if(st)st.textContent=st.textContent.replace(/^ok/,\"stale\");}}\n"
    "var old=now-written>3*step,p=document.getElementById(\"old\");\n"
    "if(old){b.className=\"old\";p.hidden=false;p.textContent=\"Not written again for \"+age(now-written)+"
    "\": the recorder may have stopped. What follows is as of \"+p.getAttribute(\"data-as-of\")+\".\";}\n"
    "else{b.className=\"\";p.hidden=true;}}\n"
    "tick();setInterval(tick,1000);})();</script>\n";

// Opens the document and the body; foot closes them. The title is escaped here, so callers pass it
// raw. The data attributes on the body are the script's input, in seconds: with the default step
// of 60, a page more than 180 seconds old is marked. The paragraph "old" stays hidden and empty
// until the script fills it, so it does no harm without JavaScript.
std::string head(const std::string& title, time_t now, const PageRhythm& rh) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta http-equiv=\"refresh\" content=\"60\">\n<title>" +
           html_escape(title) + "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body data-written=\"" +
           std::to_string(static_cast<long long>(now)) + "\" data-step=\"" + std::to_string(rh.step) +
           "\" data-stale-after=\"" + std::to_string(rh.stale_after) + "\">\n<p id=\"old\" class=\"old\" hidden data-as-of=\"" +
           local_time(static_cast<double>(now)) + "\"></p>\n";
}

// The scripts stand at the end of the body because kLive runs its first tick at once and looks for
// the rows and the "old" paragraph, which must exist by then.
std::string foot() { return std::string(kLive) + kMarkLoaded + "</body>\n</html>\n"; }

// A row without health still gets a cell, a dash, so that the columns stay in line when another
// device in the table has it.
std::string health_cell(const PageRow& r) {
    std::string text = r.has_health ? r.health : "—";
    return std::string("<td class=\"health") + (r.health_poor ? " poor" : "") + "\">" + html_escape(text) + "</td>";
}

// The cells of one row, without the tr around them. link is false on the device's own page, which
// would otherwise link to itself. health must be the value given to header_row for the same table,
// or cells and headings no longer match.
std::string row_cells(const PageRow& r, time_t now, bool link, bool health) {
    const Device& d = r.dev;
    std::string name = html_escape(display_name(d));
    if (link && has_graphs(r)) name = "<a href=\"" + d.id + ".html\">" + name + "</a>";
    std::string value = r.have_reading ? value_text(d, r.last) : "—";
    std::string age = "—";
    if (r.have_reading) {
        // A reading dated slightly ahead of now would give a negative age; it is shown as 0 s. The
        // script does the same with Math.max.
        double dt = static_cast<double>(now) - r.last.time;
        // The script goes from this span two parents up to reach the row, so it has to stay a
        // direct child of the cell. data-time is the reading's time in whole seconds, from which
        // the age counts on.
        age = "<span title=\"" + local_time(r.last.time) + "\" data-time=\"" +
              std::to_string(static_cast<long long>(std::floor(r.last.time))) + "\">" +
              age_text(dt > 0 ? static_cast<time_t>(dt) : 0) + "</span>";
    }
    return "<td class=\"name\">" + name + "</td><td class=\"kind\">" + html_escape(kind_text(d)) +
           "</td><td class=\"value\">" + html_escape(value) + "</td><td class=\"age\">" + age +
           "</td><td class=\"status\">" + html_escape(status_of(r)) + "</td>" + (health ? health_cell(r) : "");
}

std::string header_row(bool health) {
    return std::string("<tr><th>Name</th><th>Kind</th><th>Value</th><th>Age</th><th>Status</th>") +
           (health ? "<th>Health</th>" : "") + "</tr>\n";
}

// The column is there when the site knows the bus's health.
bool any_health(const std::vector<PageRow>& rows) {
    for (const PageRow& r : rows)
        if (r.has_health) return true;
    return false;
}

std::string index_page(const std::string& www_dir, const std::vector<PageRow>& rows, time_t now,
                       const PageRhythm& rh) {
    std::string s = head("Readings", now, rh);
    s += "<h1>Readings</h1>\n<p class=\"when\">Page written " + local_time(static_cast<double>(now)) + "</p>\n";
    // Decided once for the whole table: a single device with health gives the column to all rows.
    const bool health = any_health(rows);
    s += "<table>\n";
    s += header_row(health);
    for (const PageRow& r : rows)
        s += "<tr class=\"" + std::string(class_of(r)) + "\" data-id=\"" + html_escape(r.dev.id) + "\">" +
             row_cells(r, now, true, health) + "</tr>\n";
    s += "</table>\n";
    // A second pass, so that the table stands complete above the graphs. Rows without a page are
    // left out here but keep their row above.
    for (const PageRow& r : rows) {
        if (!has_graphs(r)) continue;
        // The first graph of the list is the one shown on the index, so the order graphs_of
        // returns matters, and the list must not be empty.
        std::vector<Graph> gs = graphs_of(r.dev);
        s += "<h2><a href=\"" + r.dev.id + ".html\">" + html_escape(display_name(r.dev)) + "</a></h2>\n";
        s += figure(www_dir, gs.front());
    }
    return s + foot();
}

std::string device_page(const std::string& www_dir, const PageRow& r, time_t now, const PageRhythm& rh) {
    const Device& d = r.dev;
    std::string s = head(display_name(d), now, rh);
    s += "<p><a href=\"index.html\">All devices</a></p>\n";
    s += "<h1>" + html_escape(display_name(d)) + "</h1>\n";
    s += "<p class=\"when\">ID " + html_escape(d.id) + " · page written " + local_time(static_cast<double>(now)) + "</p>\n";
    s += "<table>\n";
    // The table has a single row, so the health column depends on this device alone, not on
    // any_health.
    s += header_row(r.has_health);
    s += "<tr class=\"" + std::string(class_of(r)) + "\" data-id=\"" + html_escape(d.id) + "\">" +
         row_cells(r, now, false, r.has_health) + "</tr>\n</table>\n";
    s += "<div class=\"graphs\">\n";
    for (const Graph& g : graphs_of(d)) s += figure(www_dir, g);
    // The check is needed as well as useful: faults_figure divides by the number of hours.
    if (!r.faults_per_hour.empty()) s += faults_figure(r.faults_per_hour, now);
    s += "</div>\n";
    return s + foot();
}

}  // namespace

// Escapes both kinds of quote too, so the result fits inside attribute values as well as text.
// Each input character is looked at once, so the "&" of an entity just written is not escaped
// again; text that is already escaped would be. The bytes of multi-byte UTF-8 characters match no
// case and pass unchanged.
std::string html_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The result is plain text that row_cells escapes. For a pulse input the unit follows the meter:
// impulses per kWh for energy, per m³ for the other meters. Kind::None gives an empty text.
std::string kind_text(const Device& d) {
    switch (d.kind) {
    case Kind::DS18S20: return "DS18S20 temperature sensor";
    case Kind::DS18B20: return "DS18B20 temperature sensor";
    case Kind::PulseBoard: return "pulse-counter board " + d.model;
    case Kind::EnvBoard: return "multi-sensor board " + d.model;
    case Kind::PulseInput:
        if (d.meter == Meter::Energy) return "S0 input, " + std::to_string(d.imp) + " imp/kWh";
        return std::string("S0 input, ") + meter_name(d.meter) + " meter, " + std::to_string(d.imp) + " imp/m³";
    case Kind::None: break;
    }
    return "";
}

std::string value_text(const Device& d, const Reading& r) {
    // No line break inside a value: a no-break space after a label, a narrow
    // one before a unit.
    const std::string nb = "\u00A0", unit_nb = "\u202F";
    std::vector<std::string> parts;
    // Adds one quantity. NaN stands for a value the reading does not have, and it is left out
    // altogether instead of being shown as "nan". An empty label or unit also drops the space that
    // would go with it.
    auto add = [&](double v, const char* label, const char* f, const char* unit) {
        if (std::isnan(v)) return;
        std::string s = *label ? label + nb : "";
        s += fmt(f, v);
        if (*unit) s += unit_nb + unit;
        parts.push_back(s);
    };
    // The counters count whole Wh: as a meter shows them, in kWh.
    auto add_kwh = [&](double wh, const char* label) {
        if (std::isnan(wh)) return;
        parts.push_back((*label ? label + nb : "") + kwh_text(wh) + unit_nb + "kWh");
    };
    switch (d.kind) {
    case Kind::DS18S20:
    case Kind::DS18B20:
        add(r.temp, "", "%.1f", "°C");
        break;
    case Kind::EnvBoard:
        add(r.temp, "", "%.1f", "°C");
        add(r.rlf, "rLf", "%.0f", "%");
        add(r.rli, "rLi", "%.0f", "%");
        add(r.rlq, "rLq", "%.0f", "%");
        add(r.limit, "limit/LED", "%.0f", "");
        break;
    case Kind::PulseBoard:
        add_kwh(r.wh, "");
        add_kwh(r.cons, "consumption");
        add(r.limit, "limit/LED", "%.0f", "");
        break;
    case Kind::PulseInput:
        // The counter of a water or gas meter counts litres: in whole
        // litres, or in m³ as a gas meter shows them.
        if (d.meter == Meter::Water && !std::isnan(r.wh)) {
            // kwh_text shows a thousandth of its argument, so the count is multiplied by 1000
            // first to get the digit grouping for whole litres: 1234 becomes 1234000, then
            // "1,234.000", and cutting the last four characters leaves "1,234". The cut relies on
            // kwh_text ending in a point and three digits.
            std::string litres = kwh_text(r.wh * 1000.0);
            litres.resize(litres.size() - 4);  // whole litres: no ".000"
            parts.push_back(litres + unit_nb + "L");
        } else if (d.meter == Meter::Gas && !std::isnan(r.wh)) {
            parts.push_back(kwh_text(r.wh) + unit_nb + "m³");
        } else {
            add_kwh(r.wh, "");
        }
        break;
    case Kind::None:
        break;
    }
    // Reached with nothing to show when all values were NaN or the device has no kind.
    if (parts.empty()) return "—";
    std::string s = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) s += " · " + parts[i];
    return s;
}

// Rounds to whole Wh first and splits that integer, so the fraction is exact and can't carry into
// the whole part. wh must not be NaN; value_text tests for it before calling.
std::string kwh_text(double wh) {
    const long long n = std::llround(std::fabs(wh));
    std::string whole = std::to_string(n / 1000);
    // Works from the right, so a comma already put in doesn't shift the places still to come:
    // "1234567" becomes "1234,567" at 4, then "1,234,567" at 1. A number of three digits gets
    // none.
    for (size_t at = whole.size(); at > 3;) whole.insert(at -= 3, ",");
    char frac[8];
    snprintf(frac, sizeof frac, ".%03lld", n % 1000);
    // The sign depends on the rounded number as well: -0.4 Wh rounds to 0 and is shown as "0.000",
    // not "-0.000".
    return (wh < 0 && n ? "-" : "") + whole + frac;
}

// Each unit starts at two of itself, so the number shown is not a coarse 1: 119 is "119 s", 120 is
// "2 min", 7200 is "2 h" and 172800 is "2 d". The script's age() has the same limits; if they
// differ, the text jumps when the script takes over.
std::string age_text(time_t t) {
    if (t < 120) return std::to_string(static_cast<long long>(t)) + " s";
    if (t < 120 * 60) return std::to_string(static_cast<long long>(t / 60)) + " min";
    if (t < 48 * 3600) return std::to_string(static_cast<long long>(t / 3600)) + " h";
    return std::to_string(static_cast<long long>(t / 86400)) + " d";
}

bool svg_size(const std::string& path, int& width, int& height) {
    int fd = -1;
    std::string err;
    if (!open_regular(path, true, fd, err)) return false;
    char buf[2048];
    // The opening svg tag has to lie within these first 2047 bytes, otherwise the size counts as
    // unreadable. One byte is kept free for the terminating zero that strstr and strchr need.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* svg = strstr(buf, "<svg");
    if (!svg) return false;
    const char* end = strchr(svg, '>');
    if (!end) return false;
    std::string tag(svg, end);
    // Finds name="number" inside the tag. The leading space keeps "width" from matching the end of
    // "stroke-width", and the 3 added to the name's length skips that space, the equals sign and
    // the quote. strtod stops at a unit, so "697pt" reads as 697. The range test is written with
    // "!" so that NaN fails it too.
    auto attr = [&](const char* name, int& out) {
        size_t p = tag.find(std::string(" ") + name + "=\"");
        if (p == std::string::npos) return false;
        const char* s = tag.c_str() + p + strlen(name) + 3;
        char* stop = nullptr;
        double v = strtod(s, &stop);
        if (stop == s || !(v >= 1 && v <= 100000)) return false;
        out = static_cast<int>(std::lround(v));
        return true;
    };
    // width may already be set when height fails, so the two are to be used after a true result.
    return attr("width", width) && attr("height", height);
}

bool write_pages(const std::string& www_dir, const std::vector<PageRow>& rows, time_t now, std::string& err) {
    return write_pages(www_dir, rows, now, PageRhythm{}, err);
}

bool write_pages(const std::string& www_dir, const std::vector<PageRow>& rows, time_t now, const PageRhythm& rh,
                 std::string& err) {
    bool ok = true;
    // Keeps the first error and goes on, so one page that can't be written does not hold back the
    // others.
    auto write = [&](const std::string& name, const std::string& text) {
        std::string e;
        if (!write_file_atomic(www_dir, name, text, e) && ok) {
            err = e;
            ok = false;
        }
    };
    // Device pages come before the index, so that a device new in the index already has its page
    // when the link appears.
    for (const PageRow& r : rows)
        if (has_graphs(r)) write(r.dev.id + ".html", device_page(www_dir, r, now, rh));
    write("index.html", index_page(www_dir, rows, now, rh));
    return ok;
}

}  // namespace recorder
