#include "recorder/site.h"

#include <sys/stat.h>

#include "recorder/files.h"

namespace recorder {

Site::Site(const Settings& s, Log log) : s_(s), log_(std::move(log)) { drawer_.daemon = s.rrdcached; }

void Site::step(const std::vector<DeviceStatus>& all, double now) {
    std::string err;
    write_pages(all, now, err);
}

void Site::draw(const std::vector<DeviceStatus>& all, double now) {
    draw_graphs(all, now);
    std::string err;
    write_pages(all, now, err);
}

GraphDrawer::Result Site::draw_graphs(const std::vector<DeviceStatus>& all, double now) {
    GraphDrawer::Result res;
    std::string err;
    if (make_dirs(s_.www_dir, err)) {
        for (const DeviceStatus& st : all) {
            const std::string rrd = rrd_path(s_, st.device.id);
            struct stat sb;
            if (!st.recorded || stat(rrd.c_str(), &sb) != 0) continue;  // nothing stored yet
            GraphDrawer::Result r = drawer_.draw(st.device, rrd, s_.www_dir, static_cast<time_t>(now));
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
        rows.push_back(r);
    }
    bool ok = make_dirs(s_.www_dir, err) && recorder::write_pages(s_.www_dir, rows, static_cast<time_t>(now), err);
    if (ok) {
        pages_told_.clear();
    } else if (err != pages_told_) {
        log_("pages: " + err);
        pages_told_ = err;
    }
    return ok;
}

}  // namespace recorder
