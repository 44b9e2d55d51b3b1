// The recorder's web site as one of the core's outputs: into www_dir (made
// when missing), the graphs of every recorded device whose RRD file is
// there, drawn when the core draws (after each write of the RRD files, and
// at the start) and, at a step, those of the files written since they were
// last drawn (a young device's, which the store writes every step), and the
// pages, written then and every step, so that the values' age and
// staleness on them stay true. A failure of either is told
// once, until it works again. The graphs are graphs.h, the pages pages.h.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "recorder/bus_health.h"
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
    // The bus's health for the pages' column (none: no column). It must
    // outlive the site.
    void set_health(const BusHealth* h) { health_ = h; }

    // The graphs of the files written since, then the pages.
    void step(const std::vector<DeviceStatus>& all, double now) override;
    void draw(const std::vector<DeviceStatus>& all, double now) override;  // the graphs, then the pages

    // The two halves of draw. The graphs that have moved on by a pixel since
    // this site drew them (GraphDrawer); only of the devices whose RRD file
    // changed since this site last drew from it, when `changed`.
    GraphDrawer::Result draw_graphs(const std::vector<DeviceStatus>& all, double now, bool changed = false);
    // A row per device, the pages. False with err (told as well).
    bool write_pages(const std::vector<DeviceStatus>& all, double now, std::string& err);

    // Graphs drawn or tried since the start: librrd keeps a little memory
    // with each, so the loop executes the program anew after so many.
    unsigned long drawings() const { return drawings_; }

  private:
    Settings s_;
    Log log_;
    GraphDrawer drawer_;
    bool young(const std::string& rrd, const struct stat& sb, double now);
    struct Version {  // of an RRD file, as last drawn from
        ino_t ino;
        struct timespec mtime;
    };
    std::map<std::string, Version> drawn_from_;  // RRD path -> its version
    std::string graphs_told_, pages_told_;  // the failure told last, "" once it works
    unsigned long drawings_ = 0;
    const BusHealth* health_ = nullptr;
};

}  // namespace recorder
