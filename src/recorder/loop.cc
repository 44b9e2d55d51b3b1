#include "recorder/loop.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "recorder/daemon_conf.h"
#include "recorder/mqtt.h"
#include "recorder/recorder.h"
#include "recorder/reexec.h"
#include "recorder/site.h"
#include "recorder/store.h"

namespace recorder {

Loop::Loop(const Settings& s, Clock& clock, Log log) : s_(s), clock_(clock), log_(std::move(log)) {
    sigemptyset(&stop_);
    sigaddset(&stop_, SIGTERM);
    sigaddset(&stop_, SIGINT);
    sigaddset(&stop_, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_, nullptr);
    sfd_ = signalfd(-1, &stop_, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail (EFBIG), which is told, instead
    // of ending the program with what it kept.
    signal(SIGXFSZ, SIG_IGN);
}

Loop::~Loop() {
    if (sfd_ >= 0) close(sfd_);
}

bool Loop::stop_pending() const {
    sigset_t p;
    if (sigpending(&p) != 0) return false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigismember(&stop_, sig) && sigismember(&p, sig)) return true;
    return false;
}

// Executes the program anew, once everything it kept is written and its
// configuration would start it: MQTT is stopped in order, the lock handed
// on. A stop signal that comes meanwhile waits for the new image, which
// ends in order on it. Returns only when it did not execute: true when it
// is put off (a pending stop signal, or what put_off tells, told once per
// reason), false with err when the exec failed.
bool Loop::try_anew(LoopParts& p, unsigned long drawings, std::string& put_off, std::string& err) {
    std::string why;
    p.rec.flush();
    Settings next;
    std::string conf, e;
    if (stop_pending()) {
        return true;  // the loop ends in order instead
    } else if (p.store.pending()) {
        why = std::to_string(p.store.pending()) + " readings not written yet";
    } else if (!load_all_settings(p.config_file, next, e)) {
        why = e;
    } else if (!read_daemon_config(next.daemon_config, conf, e)) {
        why = "daemon_config: " + e;
    }
    if (!why.empty()) {
        if (why != put_off) log_("executing anew put off: " + why);
        put_off = why;
        return true;
    }
    put_off.clear();
    log_("executing anew, pid " + std::to_string(getpid()) + ", after " + std::to_string(drawings) +
         " graphs: librrd keeps some memory with every graph");
    p.mqtt.hand_on();
    exec_anew(p.argv, p.lock, err);
    // Still this image: MQTT again, telling what a start would.
    std::string mqtt_err;
    if (p.mqtt.start(mqtt_err))
        p.mqtt.tell_again(p.rec.status());
    else
        log_("mqtt: " + mqtt_err + "; going on without it");
    return false;
}

int Loop::run(LoopParts& p) {
    // The page at once, and the graphs of what the RRD files hold from
    // before; what was just taken is written at the first write_every, a
    // device without history's at the first step (Store::write_young).
    p.rec.draw();
    const unsigned long bound = reexec_drawings();
    unsigned long next_anew = bound;
    std::string put_off;

    const long long step = 1000LL * s_.step, write_every = 1000LL * s_.write_every;
    // What inotify tells is taken at most once a tick, in one batch: the
    // daemon's files of a second wake the loop once (half a tick after the
    // last batch when the loop is awake anyway). A device whose next
    // reading an output wants as it comes (MQTT, once a device's next
    // state is due) is watched on the urgent descriptor too, taken at once.
    const long long tick = std::min(1000LL, step / 2);
    long long next_take = 0;
    long long next_step = clock_.monotonic_ms() + step;
    long long next_write = clock_.monotonic_ms() + write_every;
    std::vector<pollfd> fds;
    int status = 0;
    bool waited = false;  // the last poll left the core's descriptor out, for the tick
    for (;;) {
        long long now = clock_.monotonic_ms();
        // The tick is over: what inotify has now is taken without a poll
        // to tell of it; when it has nothing, the next close wakes the loop.
        if (waited && now >= next_take && p.rec.events()) next_take = now + tick;
        const long long until = std::min(next_step, next_write);
        const bool take = now >= next_take;
        waited = !take;
        int ms = until > now ? static_cast<int>(until - now + 1) : 0;
        // While the batch waits for the tick, a close of any file that an
        // output wants before the tick is over wakes the loop: such files
        // are watched ahead on the urgent descriptor, without a wake-up of
        // their own to set that up. Once the tick is over, the first close
        // of any file wakes the loop anyway.
        if (!take) {
            ms = std::min(ms, static_cast<int>(next_take - now));
            p.rec.hurry(next_take - now);
        }
        for (const Source* src : sources_) {
            const int w = src->wait_ms();
            if (w >= 0 && w < ms) ms = w;
        }
        fds.clear();
        fds.push_back({sfd_, POLLIN, 0});
        fds.push_back({take ? p.rec.fd() : -1, POLLIN, 0});
        fds.push_back({p.rec.urgent_fd(), POLLIN, 0});
        for (const Source* src : sources_) fds.push_back({src->fd(), src->events(), 0});
        int n = poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno != EINTR) {
            log_(std::string("poll: ") + strerror(errno));
            status = 1;
            break;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo si;
            if (read(sfd_, &si, sizeof si) == sizeof si) {
                log_(std::string("ending on ") + strsignal(static_cast<int>(si.ssi_signo)));
                // What inotify told already is taken too: a file written
                // before the signal came is in the last write.
                p.rec.events();
                break;
            }
        }
        if (n > 0 && (fds[2].revents & POLLIN)) {
            p.rec.urgent_events();
            // Awake anyway in the second half of the tick: the batch comes
            // with this wake-up instead of one of its own.
            const long long t = clock_.monotonic_ms();
            if (!take && t >= next_take - tick / 2 && p.rec.events()) next_take = t + tick;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            p.rec.events();
            next_take = clock_.monotonic_ms() + tick;
        }
        for (size_t i = 0; n > 0 && i < sources_.size(); ++i)
            if (fds[i + 3].revents) sources_[i]->ready(fds[i + 3].revents);
        for (Source* src : sources_) src->tick();

        now = clock_.monotonic_ms();
        const bool write = now >= next_write;
        if (now >= next_step) {
            // Once a step: the age and the staleness on the page stay true
            // (the pages of a drawing, when one follows).
            p.rec.step(write);
            next_step += step;
            if (next_step <= now) next_step = now + step;
        }
        if (write) {
            p.rec.flush();
            p.rec.draw();
            next_write += write_every;
            if (next_write <= now) next_write = now + write_every;
            const unsigned long drawings = p.site.drawings();
            std::string failed;
            if (drawings >= next_anew && !try_anew(p, drawings, put_off, failed)) {
                log_("not executed anew: " + failed + "; going on, tried again after another " +
                     std::to_string(bound) + " graphs");
                next_anew = drawings + bound;
            }
        }
    }
    // What was kept goes out; what cannot be written is told per device,
    // and a stop that lost readings does not end with status 0.
    p.rec.flush();
    const unsigned long lost = p.store.report_end();
    p.mqtt.stop();
    return status ? status : lost ? kLostStatus : 0;
}

}  // namespace recorder
