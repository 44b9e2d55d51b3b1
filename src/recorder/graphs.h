// The recorder's graphs: SVG files drawn by librrd from a device's RRD file
// into the web directory. Every librrd call must come from one thread (graph
// drawing has no reentrant form), so a GraphDrawer belongs to the thread
// that makes all the recorder's librrd calls.
#pragma once
#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "recorder/device.h"

namespace recorder {

// What a graph shows.
enum class Plot {
    Temp,       // temp in °C
    Levels,     // rlf, rli, rlq in % (multi-sensor board)
    Counter,    // wh, the counter in Wh
    Cons,       // cons, the consumption in Wh (pulse-counter board)
    Power,      // energy as W
    KwhDays,    // kWh per day, from the LAST values of wh
    KwhMonths,  // kWh per month, from the LAST values of wh
};

// One graph of a device: the file www_dir/file, showing `span` seconds that
// end at the time of drawing.
struct Graph {
    Plot plot;
    std::string file;   // "ID-what-period.svg", e.g. "S01-power-day.svg"
    std::string title;  // e.g. "Power, last 24 hours": the page shows it above the graph
    time_t span;
};

// Width of every graph's plot area in pixels: a graph moves on by a pixel
// every span / kGraphWidth seconds. With its axes about 620 wide: shrunk to a
// phone's width, its text stays legible. The bars of energy per day show
// three weeks on it, an hour a pixel.
constexpr int kGraphWidth = 504;
constexpr int kGraphHeight = 160;

// The graphs of a device in page order. The first is its day graph, the one
// the overview shows: temperature for sensors and multi-sensor boards, power
// for the energy devices. Empty when the ID is not safe as a file name.
std::vector<Graph> graphs_of(const Device& d);

// True when id can name files: a ROM ID (1 to 32 hexadecimal digits) or a
// pulse input ("S" and 1 to 3 digits). Nothing else, so no ID names a page
// of the site itself (index.html).
bool safe_id(const std::string& id);

// When the RRD file's history begins: the start of its oldest known value,
// found in the coarsest archive that has one and refined in the finer ones
// that reach back to it. 0 when it holds no value yet (or cannot be read).
time_t history_start(const std::string& rrd_path);

// Seconds graph g shows at time now when the history began at `since` (0:
// unknown): its span, or for line graphs only the history there is, at
// least kMinSpan, so a young device's line fills the graph instead of a few
// pixels at its right edge. The bars always show their days and months.
constexpr time_t kMinSpan = 600;
time_t shown_span(const Graph& g, time_t now, time_t since);

// The rrd_graph_v arguments (argv[0] "graph" included) that draw g of d from
// rrd_path into out_path ("-": into memory, the image in rrd_graph_v's
// "image") for the shown_span ending at now. Each graph also
// PRINTs its headline values, in this order (a test reads them back):
//   Temp, Counter, Cons, Power: the last average, the period's minimum and maximum;
//   Levels: the last average of rlf, rli and rlq;
//   KwhDays: today so far (completed hours), yesterday, in kWh;
//   KwhMonths: this month up to the last midnight, last month, in kWh.
// Days and months are UTC days and months, as the RRD's daily archives are.
// The bars' legend gives their two values from `headline` (the values
// printed before, by headline_args), "no data yet" for one that is NaN; no
// values without it.
std::vector<std::string> graph_args(const Device& d, const Graph& g, const std::string& rrd_path,
                                    const std::string& out_path, time_t now, time_t since = 0,
                                    const std::vector<double>* headline = nullptr);

// The same arguments without anything drawn: librrd then only computes and
// PRINTs the headline values, and makes no image.
std::vector<std::string> headline_args(const std::vector<std::string>& args);

// Draws the graphs of devices and remembers, in memory, when each was drawn.
class GraphDrawer {
  public:
    struct Result {
        int drawn = 0;      // graphs written
        int failed = 0;     // graphs librrd could not draw (the old file stays)
        std::string error;  // the first failure: file and librrd's message
    };

    // Draws every graph of d whose period (its shown_span) has moved on by a
    // pixel since it was last drawn, or that was never drawn by this drawer,
    // or whose file has gone. librrd draws it into memory (the RRD file
    // handed over only when it is a regular file); the recorder writes it
    // to a temporary file in www_dir made anew (write_file_atomic) and
    // renames it into place only when all of it was written, so a reader
    // sees the old graph or the new one, never half, and nothing that
    // stands at the temporary name is followed or opened.
    Result draw(const Device& d, const std::string& rrd_path, const std::string& www_dir, time_t now);

    // The RRD daemon's address (empty: none): what it holds of a file is
    // written into it before the file is drawn from.
    std::string daemon;

    // When the file's history begins (history_start, found once per file
    // and kept); 0 while it holds no value.
    time_t history_began(const std::string& rrd_path) { return since(rrd_path); }

  private:
    struct Since {
        ino_t ino = 0;   // of the RRD file it was found in
        time_t at = 0;   // history_start, once there is one
    };
    time_t since(const std::string& rrd_path);
    std::map<std::string, time_t> drawn_at_;  // graph path -> the `now` it was drawn for
    std::map<std::string, Since> since_;      // RRD path -> its history start
};

}  // namespace recorder
