/*
 * Follows the daemon's value files and hands each new reading to the outputs. start reads the
 * configuration and learns the devices; after that, events and urgent_events react to file
 * changes, and step repeats the checks by stat in case one was missed. They all end in look, which
 * reads a file once per version and passes it to take or reject. devices_ owns the tracked devices
 * and by_file_ points into it by file name, so the map has to be rebuilt whenever devices_ is
 * replaced. Outputs can refuse a device, and step asks them again.
 */
#include "recorder/recorder.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "recorder/daemon_conf.h"
#include "recorder/fields.h"
#include "recorder/log.h"

namespace recorder {

namespace {

// The reading as one line for the note log, with the value names of the device's kind. "energy" is
// left out of it. The comma goes before each value but the first, which is known by s still being
// empty.
std::string describe(Kind k, const Reading& r) {
    std::string s;
    for (const std::string& n : ds_names(k)) {
        if (n == "energy") continue;
        double v = ds_value(r, n);
        char b[48];
        snprintf(b, sizeof b, "%s%s %.10g", s.empty() ? "" : ", ", n.c_str(), v);
        s += b;
    }
    return s + " at " + local_time(r.time);
}

}  // namespace

Recorder::Recorder(const Settings& s, Clock& clock, Log log, Log note)
    : s_(s), clock_(clock), log_(std::move(log)), note_(std::move(note)), watch_(s.outdir) {}

// False with err if the configuration can't be read; nothing has been learned then. A missing
// directory is no failure: it is logged, and step and events pick it up when it appears.
bool Recorder::start(std::string& err) {
    if (!read_daemon_config(s_.daemon_config, conf_, err)) return false;
    bool regular = false;
    stamp_of(s_.daemon_config, conf_stamp_, regular);
    if (watch_.fd() < 0) log_("inotify not available: the value files are looked at once a step only");
    watch_.check();
    // Setting the flag here keeps step from logging the same absence again.
    if (!watch_.armed()) {
        log_("waiting for " + s_.outdir + " to appear");
        dir_missing_told_ = true;
    }
    learn_devices(true);
    look_all();
    return true;
}

// Builds the device list anew from the configuration and the files present. A device whose ID is
// already known keeps its Tracked object, and with it the last reading, staleness and counts; one
// no longer found is dropped when devices_ is replaced. initial keeps the start from logging each
// recorded device. References and pointers to tracked devices must be looked up again after a
// call.
void Recorder::learn_devices(bool initial) {
    Discovery d = discover(conf_, file_names(s_.outdir));
    // The daemon's verdicts on names first, then files that still collide;
    // each once, until it changes.
    std::set<std::string> old_warnings(disc_.refused.begin(), disc_.refused.end());
    old_warnings.insert(disc_.warnings.begin(), disc_.warnings.end());
    for (const auto* list : {&d.refused, &d.warnings})
        for (const std::string& w : *list)
            if (!old_warnings.count(w)) log_("warning: " + w);

    std::vector<std::unique_ptr<Tracked>> next;
    for (const Known& k : d.devices) {
        std::unique_ptr<Tracked> t;
        // Moving the object out leaves a null pointer in devices_, hence the test of old before
        // its ID is compared.
        for (auto& old : devices_)
            if (old && old->known.dev.id == k.dev.id) t = std::move(old);
        bool is_new = !t;
        if (is_new) t = std::make_unique<Tracked>();
        const Device before = t->st.device;
        const bool was_recorded = t->st.recorded;
        t->known = k;
        t->st.device = k.dev;
        if (k.dev.kind == Kind::PulseInput) t->st.device.meter = meter_of(s_, k.dev.id);
        t->file = k.dev.name + "v.txt";
        t->st.value_file = s_.outdir + "/" + t->file;
        t->st.recorded = k.recorded;
        t->st.why = k.why;
        // The outputs are asked in turn until one refuses; the reason it gives stays in st.why.
        // known.recorded keeps the configuration's own verdict, and retry_refused tells the two
        // kinds of refusal apart by it.
        for (Output* o : outputs_)
            if (t->st.recorded && !o->can_take(k.dev, t->st.why)) t->st.recorded = false;
        if (before.name != k.dev.name || before.kind != k.dev.kind) {
            // Another file or another shape: what was read of the old one
            // says nothing about the new.
            t->seen_any = false;
            t->hurried = false;
            t->held.let_go();
        }
        std::string what = label(t->st.device) + ": " + kind_name(k.dev.kind);
        // Told when the device is new, was recorded until now or changed its kind, so that
        // learning again doesn't repeat a refusal that was already logged.
        if (!t->st.recorded && (is_new || was_recorded || before.kind != k.dev.kind))
            log_(what + ", not recorded: " + t->st.why);
        else if (!initial && is_new)
            log_(what + ", recorded from " + t->st.value_file);
        else if (!initial && (before.name != k.dev.name || before.kind != k.dev.kind))
            log_(what + ", now recorded from " + t->st.value_file);
        next.push_back(std::move(t));
    }
    devices_ = std::move(next);
    disc_ = std::move(d);
    // The old map may point to devices just destroyed, so it is emptied before anything can look
    // in it. Devices not recorded are left out, so events for their files don't lead to a read.
    by_file_.clear();
    for (auto& t : devices_)
        if (t->st.recorded) by_file_[t->file] = t.get();
    for (const auto& f : by_file_) watch_.follow(f.first);
    // A name set aside earlier may belong to a device under the new configuration.
    not_ours_.clear();
    const std::vector<DeviceStatus> all = status();
    for (Output* o : outputs_) o->devices_known(all);
}

// Reads relative to the watched directory's descriptor when there is one, so that the file comes
// from the directory being watched even if the path now leads elsewhere. stamp_file makes the same
// choice, which keeps their stamps comparable.
FileRead Recorder::read_file(Tracked& t) {
    const int dir = watch_.dir_fd();
    return dir >= 0 ? t.held.read(dir, t.file.c_str(), t.st.device.kind)
                    : t.held.read(AT_FDCWD, t.st.value_file.c_str(), t.st.device.kind);
}

void Recorder::let_go_all() {
    for (auto& t : devices_) t->held.let_go();
}

bool Recorder::stamp_file(const Tracked& t, FileStamp& st) const {
    const int dir = watch_.dir_fd();
    bool regular = false;
    return dir >= 0 ? stamp_at(dir, t.file.c_str(), st, regular) : stamp_of(t.st.value_file, st, regular);
}

// Reads the file and acts on it once per version. An incomplete file is left without recording its
// stamp, so a later look tries it again; a rejected one is recorded, so that it isn't counted and
// logged anew each step.
void Recorder::look(Tracked& t) {
    FileRead fr = read_file(t);
    if (fr.what == FileRead::Incomplete) {
        // The daemon truncates and writes: a file read between the two
        // gets another chance.
        clock_.sleep_ms(kRetryMs);
        fr = read_file(t);
        if (fr.what == FileRead::Incomplete) {
            if (note_) note_(label(t.st.device) + ": skipped, " + fr.why);
            return;
        }
    }
    if (fr.what == FileRead::Missing) return;
    // seen_any says whether t.seen means anything. Clearing it, as learn_devices and retry_refused
    // do, forces the next look to handle the file even if it has not changed.
    if (t.seen_any && fr.stamp == t.seen) return;
    t.seen = fr.stamp;
    t.seen_any = true;
    if (fr.what == FileRead::Taken)
        take(t, fr.r);
    else
        reject(t, fr.what == FileRead::Special ? "is " + fr.why + ", not a regular file" : fr.why);
}

// Accepts a reading if it is newer than all that is known, and tells the outputs. The checks come
// before st is touched, so a reading that is turned away leaves the last good one in place.
void Recorder::take(Tracked& t, const Reading& r) {
    const Device& d = t.st.device;
    const double now = clock_.now();
    if (r.time > now + ahead_slack(s_)) {
        // Taken, it would date the device's history years ahead, and every
        // true reading after it would be older than the last: skipped.
        reject(t, "dated " + local_time(r.time) + ", ahead of this machine's clock (" + local_time(now) +
                      "): not taken; is the clock of the writer wrong?");
        return;
    }
    // The histories count too, not just the last reading in memory: after a restart there is none
    // yet, while an output may already hold later data.
    double end = t.st.has_reading ? t.st.last.time : 0;
    for (Output* o : outputs_) end = std::max(end, o->history_end(d));
    if (r.time == end) return;  // the file rewritten with the same time: nothing new
    if (r.time < end) {
        // Logs the first older reading of a run and counts the rest. With the last at 1000,
        // readings of 940 and 960 log once and make past 2; one of 1060 then logs that 2 were
        // skipped and starts over at 0.
        if (t.past++ == 0)
            log_(label(d) + ": reading of " + local_time(r.time) + " is older than the last one (" + local_time(end) +
                 "): skipped; has the clock stepped back?");
        if (note_) note_(label(d) + ": skipped, older than the last reading");
        return;
    }
    if (t.past > 0) {
        log_(label(d) + ": readings follow on again; " + std::to_string(t.past) + " older ones skipped");
        t.past = 0;
    }
    t.st.last = r;
    t.st.has_reading = true;
    if (note_) note_(label(d) + ": " + describe(d.kind, r));
    const bool was = t.st.stale;
    // A reading can be old already when it is taken, so this is worked out rather than set to
    // false, and before reading_taken, so that the outputs see the state that goes with the
    // reading.
    t.st.stale = now - r.time > s_.stale_after;
    for (Output* o : outputs_) o->reading_taken(t.st);
    if (was != t.st.stale) {
        // The return is logged if update_stale logged the loss before, so the two messages come in
        // pairs.
        if (!t.st.stale && t.told_stale) log_(label(d) + ": readings again");
        t.told_stale = false;
        for (Output* o : outputs_) o->staleness_changed(t.st);
    }
}

// Counts the rejection, then logs it with a limit per device: after a message, further ones within
// kQuietSeconds are only counted. If three are held back, the next message after that time says "3
// more". With a note log each one is told there and the limit does not apply.
void Recorder::reject(Tracked& t, const std::string& why) {
    ++t.st.rejected;
    const std::string msg = label(t.st.device) + ": " + t.st.value_file + " rejected: " + why;
    if (note_) {
        note_(msg);
        return;
    }
    double now = clock_.now();
    if (now < t.quiet_until) {
        ++t.untold;
        return;
    }
    log_(msg + (t.untold ? " (" + std::to_string(t.untold) + " more rejected since the last message)" : ""));
    t.untold = 0;
    t.quiet_until = now + kQuietSeconds;
}

// Acts on a change of state alone, so a device that stays stale is logged and passed on once. No
// reading at all counts as stale. The limit itself is still fresh: with a stale_after of 180, an
// age of 180 is not stale and 181 is.
void Recorder::update_stale(Tracked& t, double now) {
    bool s = !t.st.has_reading || now - t.st.last.time > s_.stale_after;
    if (s == t.st.stale) return;
    t.st.stale = s;
    if (s) {
        log_(label(t.st.device) + ": stale, no reading since " + local_time(t.st.last.time));
        t.told_stale = true;
    }
    for (Output* o : outputs_) o->staleness_changed(t.st);
}

void Recorder::retry_refused() {
    bool changed = false;
    for (auto& t : devices_) {
        // Leaves the devices that the configuration allows but an output refused; those the
        // configuration itself excludes are not asked about.
        if (!t->known.recorded || t->st.recorded) continue;
        std::string why = t->known.why;
        bool ok = true;
        for (Output* o : outputs_)
            if (ok && !o->can_take(t->st.device, why)) ok = false;
        if (!ok) {
            t->st.why = why;
            continue;
        }
        t->st.recorded = true;
        t->st.why.clear();
        // The file may have been seen before the refusal; without this its present content would
        // be passed over until the next write.
        t->seen_any = false;
        changed = true;
        log_(label(t->st.device) + ": " + kind_name(t->st.device.kind) + ", now recorded from " + t->st.value_file);
    }
    if (!changed) return;
    by_file_.clear();
    for (auto& t : devices_)
        if (t->st.recorded) by_file_[t->file] = t.get();
    const std::vector<DeviceStatus> all = status();
    for (Output* o : outputs_) o->devices_known(all);
    look_all();
}

void Recorder::look_all() {
    // Followed before being read, so that a write falling between the two can still be reported.
    for (const auto& f : by_file_) watch_.follow(f.first);
    for (auto& t : devices_)
        if (t->st.recorded) look(*t);
}

// Handles one changed name: a known file is looked at, a name that may belong to a new device
// leads to learning, and any other is remembered in not_ours_ so that it costs one lookup from
// then on.
void Recorder::on_file(const std::string& name) {
    auto it = by_file_.find(name);
    if (it != by_file_.end()) {
        Tracked& t = *it->second;
        if (t.taken_in_hurry) {
            // Most likely the write already read as it came: a stat tells.
            t.taken_in_hurry = false;
            FileStamp st;
            if (t.seen_any && stamp_file(t, st) && st == t.seen) return;
        }
        look(t);
        return;
    }
    if (not_ours_.count(name)) return;
    std::string id = id_of_value_file(name);
    bool known = false;
    for (const auto& t : devices_) known = known || t->st.device.id == id;
    // A device known already, recorded or not, is not learned again.
    if (!id.empty() && !known) {
        // An ID in the file name is not enough: the name must be the one this device would write
        // under the configuration. Otherwise the file is set aside like any foreign one.
        Known k = learn(conf_, id);
        if (k.dev.name + "v.txt" == name) {
            // A device without a configured name showed up.
            learn_devices(false);
            // learn_devices has rebuilt by_file_, so the name is looked up afresh. It can still be
            // absent, when the new device is not recorded.
            it = by_file_.find(name);
            if (it != by_file_.end()) look(*it->second);
            return;
        }
    }
    not_ours_.insert(name);
}

bool Recorder::events() {
    // Taken before drain, which can find the directory gone; comparing the two is how the loss is
    // noticed.
    bool was_armed = watch_.armed();
    // A file closed twice since the last look is looked at once.
    batch_.clear();
    bool any = false;
    // The callback just collects names. on_file may replace devices_ and by_file_ or sleep for a
    // retry, so it runs once the queue is drained.
    bool all = watch_.drain(
        [this](const std::string& n, DirWatch::Change c) {
            if (c != DirWatch::Change::Written) {
                auto it = by_file_.find(n);
                if (it != by_file_.end()) {
                    // Another file under the name, or none: the one held is not it.
                    it->second->held.let_go();
                    // A file created or moved in anew is followed from now on.
                    if (c == DirWatch::Change::Appeared) watch_.follow(n);
                }
                if (c == DirWatch::Change::Vanished) return;
            }
            if (std::find(batch_.begin(), batch_.end(), n) == batch_.end()) batch_.push_back(n);
        },
        &any);
    // Another directory, or none: nothing of the old one is read, the
    // batch's files included.
    if (all || (was_armed && !watch_.armed())) let_go_all();
    for (const std::string& n : batch_) on_file(n);
    if (was_armed && !watch_.armed()) {
        log_(s_.outdir + " is gone: waiting for it to come back");
        dir_missing_told_ = true;
    }
    if (all) {
        if (dir_missing_told_) log_("watching " + s_.outdir + " again");
        dir_missing_told_ = false;
        look_all();
    }
    return any;
}

// Asks for urgent notice of files whose next reading an output wants within within_ms. The soonest
// wish counts and a negative answer means none: -1, 400 and 250 give 250, which is hurried when
// within_ms is 300. hurried stops a second request until urgent_events clears it.
void Recorder::hurry(long long within_ms) {
    if (watch_.urgent_fd() < 0) return;
    for (auto& t : devices_) {
        if (!t->st.recorded || t->hurried) continue;
        long long in = -1;
        for (Output* o : outputs_) {
            const long long w = o->wants_next_in(t->st.device);
            if (w >= 0 && (in < 0 || w < in)) in = w;
        }
        // Not there to be watched: the next batch takes it.
        if (in >= 0 && in <= within_ms && watch_.hurry(t->file)) t->hurried = true;
    }
}

void Recorder::urgent_events() {
    watch_.drain_urgent([this](const std::string& name, bool written) {
        auto it = by_file_.find(name);
        if (it == by_file_.end()) return;
        Tracked& t = *it->second;
        // Cleared even if nothing was written, so that hurry can ask for this file again.
        t.hurried = false;
        if (!written) return;
        look(t);
        // The same write will also come through events; this flag lets on_file settle it with a
        // stat instead of a second read.
        t.taken_in_hurry = true;
    });
}

// The regular round, in an order that matters: the directory first, then the configuration, then
// refused devices, then the files, and staleness last, so that a reading found in this round
// counts before a device is called stale. With drawing true all of that still happens, but the
// outputs' own step is left out.
void Recorder::step(bool drawing) {
    const bool was_armed = watch_.armed();
    const bool again = watch_.check();
    if (again || (was_armed && !watch_.armed())) let_go_all();
    if (again) {
        if (dir_missing_told_) log_("watching " + s_.outdir + " again");
        dir_missing_told_ = false;
        learn_devices(false);
        look_all();
    } else if (!watch_.armed() && !dir_missing_told_) {
        log_(s_.outdir + " is gone: waiting for it to come back");
        dir_missing_told_ = true;
    }

    FileStamp cs;
    bool regular = false;
    if (stamp_of(s_.daemon_config, cs, regular) && cs != conf_stamp_) {
        // Kept before the file is read, so a configuration that can't be read is logged once per
        // change and not at each step.
        conf_stamp_ = cs;
        std::string text, err;
        if (!read_daemon_config(s_.daemon_config, text, err)) {
            log_("daemon configuration not read again: " + err);
        } else if (text != conf_) {
            // A file rewritten with the same text changes its stamp but not the devices, so
            // nothing is learned again.
            conf_ = text;
            log_(s_.daemon_config + " changed: devices learned again");
            learn_devices(false);
        }
    }

    retry_refused();

    // The safety net under inotify: one stat per known file.
    for (auto& t : devices_) {
        if (!t->st.recorded) continue;
        FileStamp st;
        if (!stamp_file(*t, st)) {
            t->held.let_go();
            continue;
        }
        // Another file under the name than the one held: an event missed.
        if (t->held.open() && !t->held.holds(st)) t->held.let_go();
        if (!t->seen_any || st != t->seen) look(*t);
    }
    // Read after the files, since look may have slept for a retry and the ages should be measured
    // from the present.
    const double now = clock_.now();
    for (auto& t : devices_) update_stale(*t, now);
    if (drawing) return;
    const std::vector<DeviceStatus> all = status();
    for (Output* o : outputs_) o->step(all, now);
}

void Recorder::flush() {
    for (Output* o : outputs_) o->flush();
}

void Recorder::draw() {
    const std::vector<DeviceStatus> all = status();
    const double now = clock_.now();
    for (Output* o : outputs_) o->draw(all, now);
}

// A copy of each device's state, in the order of devices_ and including those not recorded. The
// outputs get this list rather than the tracked objects, so what they hold stays valid when the
// devices are learned again.
std::vector<DeviceStatus> Recorder::status() const {
    std::vector<DeviceStatus> v;
    v.reserve(devices_.size());
    for (const auto& t : devices_) v.push_back(t->st);
    return v;
}

}  // namespace recorder
