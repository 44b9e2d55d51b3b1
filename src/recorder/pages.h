// The recorder's web site: www_dir/index.html with one row per device and
// its day graph, and a page ID.html per device with all its graphs. Static
// HTML: it works opened as a file and through any web server, and on a
// phone (the rows stack below 40em, the graphs shrink to the screen). It
// needs no JavaScript: the time it was written stands on it and a browser
// loads it again every minute; a small script adds ages that count on and
// a mark on a page the recorder has stopped writing.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "recorder/device.h"

namespace recorder {

struct PageRow {
    Device dev;
    Reading last;            // the latest reading taken, when have_reading
    bool have_reading = false;
    bool stale = false;      // the reading is older than the recorder's stale_after
    bool recorded = true;    // false: not recorded (why tells why): a row, no graphs
    std::string why;
    unsigned long rejected = 0;  // value files rejected since the start
    // The bus's health, when the site has it: a column "Health" with the
    // text ("99.7 % · 3 faults in 24 h"), marked when poor (the share of
    // good readings of the day below the configured mark).
    bool has_health = false;
    std::string health;
    bool health_poor = false;
    // Its faults per hour over the last 24 hours, oldest first, the last
    // the hour the page is written in: a bar graph on the device's page
    // (empty: none).
    std::vector<uint64_t> faults_per_hour;
};

// The recorder's rhythm, for the page's script: a page not written again
// for three steps marks itself old, a reading older than stale_after stale.
struct PageRhythm {
    int step = 60;
    int stale_after = 180;
};

// Writes index.html and one page per device (devices not recorded, or whose
// ID is not safe as a file name, get a row but no page and no graphs). Graphs are shown
// when their files exist in www_dir, sized from the SVG and with ?t=MTIME
// on the URL so a browser fetches a redrawn graph. Every page is written to
// a temporary file and renamed into place. False with err: the first file
// that could not be written (the others are written all the same). Without
// a rhythm: the shipped step and stale_after.
bool write_pages(const std::string& www_dir, const std::vector<PageRow>& rows, time_t now, const PageRhythm& rh,
                 std::string& err);
bool write_pages(const std::string& www_dir, const std::vector<PageRow>& rows, time_t now, std::string& err);

// The pieces of a row, as the pages show them.
std::string html_escape(const std::string& s);
std::string kind_text(const Device& d);                  // e.g. "pulse counter KX-PC"
// The last values with their units, e.g. "21.5 °C" (a narrow no-break space
// before the unit) or "rLf 45 % · rLi 50 %"; "—" when there is nothing to show.
std::string value_text(const Device& d, const Reading& r);
// Energy counted in Wh, as kWh with thousands separators: 1843476 Wh is
// "1,843.476" (the RRD files and MQTT keep Wh).
std::string kwh_text(double wh);
std::string age_text(time_t seconds);                     // e.g. "42 s", "5 min", "3 h", "2 d"

// Width and height an SVG file gives itself, rounded to whole numbers: the
// size for its <img>. librrd lays out in pixels and labels the size pt, so
// the numbers are taken as they stand. False when there is no readable size.
bool svg_size(const std::string& path, int& width, int& height);

}  // namespace recorder
