// The recorder's web site as one of the core's outputs: into www_dir (made
// when missing), the graphs of every recorded device whose RRD file is
// there, drawn when the core draws (after each write of the RRD files, and
// at the start), and the pages, written then and every step, so that the
// values' age and staleness on them stay true. A failure of either is told
// once, until it works again. The graphs are graphs.h, the pages pages.h.
#pragma once
#include <string>
#include <vector>

#include "recorder/graphs.h"
#include "recorder/log.h"
#include "recorder/output.h"
#include "recorder/pages.h"
#include "recorder/settings.h"

namespace recorder {

class Site : public Output {
  public:
    // The graphs are drawn from the RRD files of s.rrd_dir (rrd_path); log
    // gets the failures.
    Site(const Settings& s, Log log);

    void step(const std::vector<DeviceStatus>& all, double now) override;  // the pages
    void draw(const std::vector<DeviceStatus>& all, double now) override;  // the graphs, then the pages

    // The two halves of draw. The graphs that have moved on by a pixel since
    // this site drew them (GraphDrawer).
    GraphDrawer::Result draw_graphs(const std::vector<DeviceStatus>& all, double now);
    // A row per device, the pages. False with err (told as well).
    bool write_pages(const std::vector<DeviceStatus>& all, double now, std::string& err);

    // Graphs drawn or tried since the start: librrd keeps a little memory
    // with each, so the loop executes the program anew after so many.
    unsigned long drawings() const { return drawings_; }

  private:
    Settings s_;
    Log log_;
    GraphDrawer drawer_;
    std::string graphs_told_, pages_told_;  // the failure told last, "" once it works
    unsigned long drawings_ = 0;
};

}  // namespace recorder
