/*
 * Renders device states and fault counts as Prometheus text and replaces the metrics file with it.
 * Readings arrive one at a time through reading_taken, which works out a power from each pair of
 * successive counter values and keeps it in power_. step and draw then hand that map, the device
 * list and the health counts to metrics_text, which builds the whole text afresh. An empty path
 * turns off the writing, while the powers are still tracked.
 */
#include "recorder/metrics.h"

#include <cmath>
#include <cstdio>

#include "recorder/files.h"
#include "recorder/mqtt_payload.h"

namespace recorder {

// A raw quote would end the label value early and a raw newline would split the sample line; a"b
// comes out as a\"b.
std::string prom_escape(const std::string& v) {
    std::string o;
    for (char c : v) {
        if (c == '\\')
            o += "\\\\";
        else if (c == '"')
            o += "\\\"";
        else if (c == '\n')
            o += "\\n";
        else
            o += c;
    }
    return o;
}

namespace {

// Fifteen significant digits print 0.1 as 0.1, and whole counters of up to fifteen digits without
// an exponent.
std::string num(double v) {
    char b[40];
    snprintf(b, sizeof b, "%.15g", v);
    return b;
}

bool has_temp(Kind k) { return k == Kind::DS18S20 || k == Kind::DS18B20 || k == Kind::EnvBoard; }
bool has_counter(Kind k) { return k == Kind::PulseBoard || k == Kind::PulseInput; }
// The kinds overlap: an EnvBoard has a temperature and a limit, a PulseBoard a counter and a
// limit, a PulseInput the counter alone.
bool has_limit(Kind k) { return k == Kind::EnvBoard || k == Kind::PulseBoard; }

// Samples collect here per family, because the text format wants all lines of one metric together
// under its HELP and TYPE, while metrics_text goes device by device.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    std::string samples;
};

struct Writer {
    std::vector<Family> fam;
    // fam must be filled before the first call, and name must be one of its entries: front() on an
    // empty vector is undefined.
    Family& of(const char* name) {
        for (Family& f : fam)
            if (f.name == std::string(name)) return f;
        return fam.front();
    }
    void add(const char* family, const std::string& labels, double v) {
        // A NaN or infinite value yields no sample at all, so callers pass readings on unchecked.
        if (!std::isfinite(v)) return;
        of(family).samples += std::string(family) + "{" + labels + "} " + num(v) + "\n";
    }
    std::string text() const {
        std::string o;
        for (const Family& f : fam) {
            o += std::string("# HELP ") + f.name + " " + f.help + "\n";
            o += std::string("# TYPE ") + f.name + " " + f.type + "\n";
            o += f.samples;
        }
        return o;
    }
};

// Returned without braces, so that a caller can append a further label such as level or fault; add
// puts the braces round the result.
std::string labels(const std::string& id, const std::string& name) {
    return "id=\"" + prom_escape(id) + "\",name=\"" + prom_escape(name) + "\"";
}

}  // namespace

std::string metrics_text(const std::vector<DeviceStatus>& all, const PowerMap& power, const BusHealth* health,
                         double now) {
    Writer w;
    w.fam = {
        {"quillbrix_temperature_celsius", "gauge", "Temperature of a sensor or multi-sensor board.", {}},
        {"quillbrix_level_percent", "gauge", "Level of a multi-sensor board (rlf, rli, rlq).", {}},
        {"quillbrix_energy_watt_hours_total", "counter", "Counter of a pulse-counter board or pulse input.", {}},
        {"quillbrix_power_watts", "gauge", "Power between the last two counter readings.", {}},
        {"quillbrix_limit", "gauge", "Limit/LED flag of a board, 0 or 1.", {}},
        {"quillbrix_last_reading_timestamp_seconds", "gauge", "Time of the last good reading.", {}},
        {"quillbrix_readings_total", "counter", "Good readings taken.", {}},
        {"quillbrix_bus_errors_total", "counter", "Entries of the daemon's error log, by kind of fault.", {}},
    };
    std::map<std::string, bool> known;  // health keys shown under a device
    for (const DeviceStatus& st : all) {
        // A device skipped here stays out of known too, so faults counted under its ID can still
        // appear in the last loop.
        if (!st.recorded) continue;
        const Device& d = st.device;
        const std::string l = labels(d.id, d.name);
        known[d.id] = true;
        if (st.has_reading) {
            w.add("quillbrix_last_reading_timestamp_seconds", l, st.last.time);
            // A stale device loses its gauges but keeps its timestamp, which shows how old the
            // last reading is.
            if (!st.stale) {
                const Reading& r = st.last;
                if (has_temp(d.kind)) w.add("quillbrix_temperature_celsius", l, r.temp);
                if (d.kind == Kind::EnvBoard) {
                    w.add("quillbrix_level_percent", l + ",level=\"rlf\"", r.rlf);
                    w.add("quillbrix_level_percent", l + ",level=\"rli\"", r.rli);
                    w.add("quillbrix_level_percent", l + ",level=\"rlq\"", r.rlq);
                }
                if (has_limit(d.kind)) w.add("quillbrix_limit", l, r.limit);
                if (has_counter(d.kind)) {
                    w.add("quillbrix_energy_watt_hours_total", l, r.wh);
                    auto p = power.find(d.id);
                    if (p != power.end()) w.add("quillbrix_power_watts", l, p->second);
                }
            }
        }
        // Counters are written even for a stale device or one without a reading, zeros included,
        // so each series exists before its first fault.
        if (health) {
            HealthCounts c = health->counts(d.id, now);
            w.add("quillbrix_readings_total", l, static_cast<double>(c.readings_total));
            for (int f = 0; f < kFaults; ++f)
                w.add("quillbrix_bus_errors_total", l + ",fault=\"" + fault_label(static_cast<Fault>(f)) + "\"",
                      static_cast<double>(c.total[f]));
        }
    }
    if (health) {
        // Entries under names no recorded device has: as written, with no ID.
        for (const std::string& k : health->keys()) {
            if (known.count(k)) continue;
            HealthCounts c = health->counts(k, now);
            if (c.faults_total() == 0) continue;
            // Here only the kinds that occurred are written, under an empty id and with the key as
            // the name.
            for (int f = 0; f < kFaults; ++f)
                if (c.total[f])
                    w.add("quillbrix_bus_errors_total",
                          labels("", k) + ",fault=\"" + fault_label(static_cast<Fault>(f)) + "\"",
                          static_cast<double>(c.total[f]));
        }
    }
    return w.text();
}

MetricsOutput::MetricsOutput(std::string path, double max_gap, const BusHealth* health, Log log)
    : path_(std::move(path)), max_gap_(max_gap), health_(health), log_(std::move(log)) {}

void MetricsOutput::reading_taken(const DeviceStatus& st) {
    if (!has_counter(st.device.kind)) return;
    Prev& p = prev_[st.device.id];
    // Without a usable previous counter there is no power. After 100, NaN, 105 the third reading
    // has nothing to be measured against; the fourth can give a power again.
    double w = p.have ? mqtt_power(p.wh, p.t, st.last.wh, st.last.time, max_gap_) : NAN;
    if (std::isfinite(w))
        power_[st.device.id] = w;
    else if (p.have)
        power_.erase(st.device.id);
    // Stored only after the power is worked out, since p still holds the previous reading until
    // then.
    p = {st.last.wh, st.last.time, std::isfinite(st.last.wh)};
}

void MetricsOutput::step(const std::vector<DeviceStatus>& all, double now) {
    if (path_.empty()) return;
    std::string err;
    bool ok = replace_file(path_, metrics_text(all, power_, health_, now), false, err);
    if (ok) {
        told_.clear();
        return;
    }
    // The same error on every step is logged once; a success clears told_, so a later failure is
    // told anew.
    if (err != told_ && log_) log_("metrics_file: " + err);
    told_ = err;
}

void MetricsOutput::draw(const std::vector<DeviceStatus>& all, double now) { step(all, now); }

}  // namespace recorder
