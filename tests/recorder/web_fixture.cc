/*
 * Records a set of sample devices into RRD files along computed curves, and picks tags and
 * attributes out of HTML by plain text search. The constructor fills the files up to kNow; rows()
 * never opens them but computes its readings from the same curves, kNow and kOrigin, so the two
 * must change together.
 */
#include "web_fixture.h"

#include <sys/stat.h>

#include <stdexcept>

#include "rrd_fixture.h"

using namespace recorder;

const time_t kNow = 1773144000;     // 2026-03-10 12:00:00 UTC
const time_t kOrigin = 1768867200;  // 2026-01-20 00:00:00 UTC

std::vector<Device> sample_devices() {
    std::vector<Device> v(6);
    // Tests also pick devices by position, such as devices[2] for the meter, so the order matters.
    v[0] = {"10A1B2C3D4000008", "cellar", Kind::DS18S20, "", 1000};
    v[1] = {"28FF3A017FFF0C10", "kitchen", Kind::DS18B20, "", 1000};
    v[2] = {"1D00000000000001", "meter", Kind::PulseBoard, "KX-PC", 1000};
    v[3] = {"28AA00000000000B", "climate", Kind::EnvBoard, "KX-ENV", 1000};
    v[4] = {"S01", "heating", Kind::PulseInput, "", 800};
    v[5] = {"S02", "water", Kind::PulseInput, "", 1000};
    return v;
}

RecordedBus::RecordedBus() : devices(sample_devices()) {
    rrd_dir = dir.file("rrd:dir");
    www_dir = dir.file("www");
    // rrd() builds its paths from rrd_dir, so the directories come before the files.
    if (mkdir(rrd_dir.c_str(), 0755) != 0 || mkdir(www_dir.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir");
    for (const Device& d : devices) {
        create_rrd(rrd(d), d.kind, kStep, 5 * kStep, kOrigin);
        update_rrd(rrd(d), curve_updates(d.kind, kOrigin, kNow, kStep, kOrigin));
    }
}

std::vector<PageRow> RecordedBus::rows() const {
    std::vector<PageRow> out;
    for (const Device& d : devices) {
        PageRow r;
        r.dev = d;
        r.last = curve_reading(d.kind, kNow, kOrigin);
        r.have_reading = true;
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> img_tags(const std::string& html) {
    std::vector<std::string> out;
    for (size_t p = 0; (p = html.find("<img", p)) != std::string::npos;) {
        size_t e = html.find('>', p);
        if (e == std::string::npos) break;
        out.push_back(html.substr(p, e + 1 - p));
        // An unclosed tag ends the search; otherwise it resumes at this tag's end.
        p = e;
    }
    return out;
}

std::string attr(const std::string& tag, const std::string& name) {
    // The leading space keeps "id" from matching inside data-id="S01".
    std::string key = " " + name + "=\"";
    size_t p = tag.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    size_t e = tag.find('"', p);
    return e == std::string::npos ? "" : tag.substr(p, e - p);
}
