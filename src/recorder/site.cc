#include "recorder/site.h"

#include <sys/stat.h>

#include <cmath>

#include "recorder/files.h"

namespace recorder {

Site::Site(const Settings& s, Log log) : s_(s), log_(std::move(log)) { drawer_.daemon = s.rrdcached; }

void Site::step(const std::vector<DeviceStatus>& all, double now) {
    draw_graphs(all, now, true);
    std::string err;
    write_pages(all, now, err);
}

void Site::draw(const std::vector<DeviceStatus>& all, double now) {
    draw_graphs(all, now);
    std::string err;
    write_pages(all, now, err);
}

GraphDrawer::Result Site::draw_graphs(const std::vector<DeviceStatus>& all, double now, bool changed) {
    GraphDrawer::Result res;
    std::string err;
    if (make_dirs(s_.www_dir, err)) {
        for (const DeviceStatus& st : all) {
            const std::string rrd = rrd_path(s_, st.device.id);
            struct stat sb;
            if (!st.recorded || stat(rrd.c_str(), &sb) != 0) continue;  // nothing stored yet
            auto was = drawn_from_.find(rrd);
            if (changed && was != drawn_from_.end() && was->second.ino == sb.st_ino &&
                was->second.mtime.tv_sec == sb.st_mtim.tv_sec && was->second.mtime.tv_nsec == sb.st_mtim.tv_nsec &&
                !(!s_.rrdcached.empty() && young(rrd, sb, now)))
                continue;  // drawn from this version already
            GraphDrawer::Result r = drawer_.draw(st.device, rrd, s_.www_dir, static_cast<time_t>(now));
            // The file as drawn from: through an RRD daemon the drawing had
            // it written out first.
            if (!r.failed && stat(rrd.c_str(), &sb) == 0) drawn_from_[rrd] = {sb.st_ino, sb.st_mtim};
            res.drawn += r.drawn;
            res.failed += r.failed;
            if (res.error.empty()) res.error = r.error;
        }
        err = res.error;
    } else {
        res.error = err;
    }
    drawings_ += static_cast<unsigned long>(res.drawn + res.failed);
    if (err.empty()) {
        graphs_told_.clear();
    } else if (err != graphs_told_) {
        log_("graphs: " + err);
        graphs_told_ = err;
    }
    return res;
}

// Through an RRD daemon a file changes on disk only when the daemon writes
// it out (a drawing has it do so): a file whose history began less than
// write_every ago, as the store writes it every step, is drawn at every
// step.
bool Site::young(const std::string& rrd, const struct stat& sb, double now) {
    const time_t began = drawer_.history_began(rrd);
    const double since = began ? static_cast<double>(began) : static_cast<double>(sb.st_mtim.tv_sec);
    return now - since < s_.write_every;
}

bool Site::write_pages(const std::vector<DeviceStatus>& all, double now, std::string& err) {
    std::vector<PageRow> rows;
    for (const DeviceStatus& st : all) {
        PageRow r;
        r.dev = st.device;
        r.last = st.last;
        r.have_reading = st.has_reading;
        r.stale = st.stale;
        r.recorded = st.recorded;
        r.why = st.why;
        r.rejected = st.rejected;
        if (health_ && st.recorded) {
            HealthCounts c = health_->counts(st.device.id, now);
            r.has_health = true;
            r.health = health_text(c);
            double share = c.good_share_day();
            r.health_poor = !std::isnan(share) && share * 100 < s_.health_mark_below;
            r.faults_per_hour = health_->faults_per_hour(st.device.id, now);
        }
        rows.push_back(r);
    }
    bool ok = make_dirs(s_.www_dir, err) && recorder::write_pages(s_.www_dir, rows, static_cast<time_t>(now),
                                                                     PageRhythm{s_.step, s_.stale_after}, err);
    if (ok) {
        pages_told_.clear();
    } else if (err != pages_told_) {
        log_("pages: " + err);
        pages_told_ = err;
    }
    return ok;
}

}  // namespace recorder
