#include "control/cycle.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/notify.h"
#include "base/sys.h"
#include "config/lookup.h"
#include "control/eeprom.h"
#include "control/handlers.h"
#include "control/startup.h"
#include "link/protocol.h"
#include "link/serial.h"
#include "output/device_files.h"
#include "output/mailbox.h"
#include "output/paths.h"

void restart_action(Run& r) {
    notify_alive();
    tr_wait_renew();
    load_config(r);  // edits take effect from this cycle on
    r.rxz = 0;
    r.state = kListing;
    memset(r.id, 0, sizeof r.id);
    memset(r.idn, 0, sizeof r.idn);
    r.idi = 0;
    eep_event(r, kEepRestart);
    r.eeppolls = 0;
    if (r.resreq) {
        r.resreq = 0;
        strcpy(r.rxbuf, "$res\n");
        send_command(r, r.rxbuf);
        pause_s(2);
        read_reply(r);  // the adapter's answer to the reset is not looked at
    }
    strcpy(r.rxbuf, "$?\n");
    send_command(r, r.rxbuf);
    pause_s(1);
    if (r.runz > 0 && ++r.runz > 4) quit(0);
}

void poll_step(Run& r) {
    notify_alive();
    r.rxz = 0;
    r.nopoll = 0;
    if (r.eep == r.idi && r.eeppolls >= kEepPolls) {
        // A device that never answers its EEPROM command must not keep
        // every other device from being polled.
        tr("no EEPROM reply from entry %i after %i polls, given up\n", r.idi, r.eeppolls);
        char elog[kBufSize];
        compose_path(elog, r.outdir, device_name(r, r.idi), "e.txt");
        log_eeprom_unanswered(elog, r.eepcmd, r.eeppolls);
        eep_event(r, kEepGivenUp);
    }
    if (r.eep < 0) r.idi--;  // while an EEPROM reply is awaited, the same device again
    sfmt(r.rxbuf, sizeof r.rxbuf, "$%u", static_cast<unsigned>(r.idi));
    if (r.dbg) tr("o%s, eep=%i, idi=%i\n", r.rxbuf, r.eep, r.idi);
    board_lookup(r);
    // One EEPROM command per cycle, for all devices.
    if (mailbox_step(r, r.eep == kEepNone)) eep_event(r, kEepSent);
    if (r.eep == r.idi) r.eeppolls++;
    strcat(r.rxbuf, "\n");
    if (r.eep == r.idi)
        tr("\n\neep Befehl bekommen o%s id=%s eep=%i, idi=%i, state=%i, rxz=%i\n\n", r.rxbuf, r.id[r.idi], r.eep,
           r.idi, r.state, r.rxz);
    send_command(r, r.rxbuf);
    if (unsigned long us = poll_pause_us(r.baud)) pause_us(us);  // the reply's time on a slow line
}

void dispatch(Run& r) {
    tr("i%s eep=%i, idi=%i, state=%i\n", r.rxbuf, r.eep, r.idi, r.state);
    split_reply(r);
    tr("rxa=%s\n", r.rxa[0]);
    if (r.state == kListing) {
        if (r.rxa[1][0] == 'o') {
            listing_line(r);
        } else if (strcmp(r.rxa[0], "$S0") == 0) {
            pulse_line(r);
        }
    }
    if (r.dbg) tr("state=%i, rxa=%s, rxa[1][0]=%c\r\n", r.state, r.rxa[0], r.rxa[1][0]);
    tr("state=%i, rxa[1][0]=%c\r\n", r.state, r.rxa[1][0]);
    if (r.state == kPolling) data_line(r);
}

void end_of_listing(Run& r) {
    memset(r.idn, 0, sizeof r.idn);
    if (r.dbg)
        tr("idi-1=%i,S01=%s,S02=%s\n", r.idi - 1, r.idi >= 1 ? r.id[r.idi - 1] : "",
           r.idi >= 2 ? r.id[r.idi - 2] : "");
    for (int p = r.idi - 1; p >= 0; --p) name_lookup(r, p);
    refuse_colliding_names(r);
    r.state = kPolling;
    r.nopoll = 0;
}

void turn(Run& r) {
    if (r.state == kRestart) {
        restart_action(r);
    } else if (r.state == kPolling && (r.rxz > 100 || r.nopoll > kPollStall)) {
        // Every line handled restarts the wait for the next poll: lines that
        // keep coming faster than that would hold the cycle for ever.
        if (r.rxz <= 100) tr("no poll for %i turns, lines keep arriving: polling goes on\n", r.nopoll);
        if (r.idi > 0) {
            poll_step(r);
        } else {
            // Entry 0 was polled last. An EEPROM reply of entry 0 is waited
            // for like any reply, 100 turns, so a reply that never comes
            // cannot stall the cycle.
            if (r.eep == 0) tr("no EEPROM reply from entry 0, cycle restarts\n");
            r.state = kRestart;
        }
    }
    if (next_reply(r)) dispatch(r);
    if (r.state == kListing && r.rxz > listing_wait_turns(r.baud)) end_of_listing(r);
    pause_us(1000);
    r.rxz++;
    if (r.nopoll < INT_MAX) r.nopoll++;
}

void run_cycle(Run& r) {
    for (;;) turn(r);
}
