#include "control/cycle.h"

#include <cstdio>
#include <cstring>

#include "config/lookup.h"
#include "control/startup.h"
#include "control/sys.h"
#include "decode/decode.h"
#include "link/protocol.h"
#include "link/serial.h"
#include "output/files.h"
#include "output/mailbox.h"

namespace {

char empty_text[1];

// A listing line carries one device ID in its third field.
void listing_line(Run& r) {
    r.rxz = 0;  // the adapter is still listing, whatever becomes of the line
    char* f = third_field(r);
    if (!f || !f[0]) {
        tr("listing line without ID ignored\n");
    } else if (!safe_name(f)) {
        // The ID becomes part of file names in the output directory.
        tr("listing line ignored, ID not usable as a file name: %s\n", f);
    } else if (r.idi >= kTableSize) {
        tr("listing line ignored, device table full: %s\n", f);
    } else {
        memcpy(r.id[r.idi], f, strnlen(f, kIdSize - 1));
        if (r.dbg) tr("o%u %s\n", r.idi, r.id[r.idi]);
        r.idi++;
    }
}

void data_line(Run& r) {
    if (!data_field(r)) r.rxa[2] = empty_text;
    if (r.dbg) {
        tr("fid=%c%c\n", r.id[r.idi][0], r.id[r.idi][1]);
        tr("len=%u, rxa[2]=%s\n", static_cast<unsigned>(strlen(r.rxa[2])), r.rxa[2]);
    }
    CheckOutcome outcome = check_data(r);
    data_line_output(r, outcome);
    r.rxz = 0;
}

}  // namespace

void restart_action(Run& r) {
    load_config(r);  // edits take effect from this cycle on
    r.rxz = 0;
    r.state = kListing;
    memset(r.id, 0, sizeof r.id);
    memset(r.idn, 0, sizeof r.idn);
    r.idi = 0;
    r.eep = -99;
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
    r.rxz = 0;
    if (r.eep < 0) r.idi--;  // while an EEPROM reply is awaited, the same device again
    sfmt(r.rxbuf, sizeof r.rxbuf, "$%u", static_cast<unsigned>(r.idi));
    if (r.dbg) tr("o%s, eep=%i, idi=%i\n", r.rxbuf, r.eep, r.idi);
    board_lookup(r);
    mailbox_step(r);
    strcat(r.rxbuf, "\n");
    if (r.eep == r.idi)
        tr("\n\neep Befehl bekommen o%s id=%s eep=%i, idi=%i, state=%i, rxz=%i\n\n", r.rxbuf, r.id[r.idi], r.eep,
           r.idi, r.state, r.rxz);
    send_command(r, r.rxbuf);
    if (r.baud == 300) pause_s(3);  // the adapter is slow to answer at this speed
}

void dispatch(Run& r) {
    tr("i%s eep=%i, idi=%i, state=%i\n", r.rxbuf, r.eep, r.idi, r.state);
    split_reply(r);
    tr("rxa=%s\n", r.rxa[0]);
    if (r.state == kListing) {
        if (r.rxa[1][0] == 'o') {
            listing_line(r);
        } else if (strcmp(r.rxa[0], "$S0") == 0) {
            if (r.idi + 2 > kTableSize) {
                r.rxz = 0;
                tr("pulse-counter line ignored, device table full\n");
            } else {
                pulse_line(r);
            }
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
    r.state = kPolling;
}

void turn(Run& r) {
    if (r.state == kRestart) {
        restart_action(r);
    } else if (r.state == kPolling && r.rxz > 100) {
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
    if (r.rxz > 500 && r.state == kListing) end_of_listing(r);
    pause_us(1000);
    r.rxz++;
}

void run_cycle(Run& r) {
    for (;;) turn(r);
}
