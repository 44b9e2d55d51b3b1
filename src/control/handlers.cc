#include "control/handlers.h"

#include <cstring>

#include "base/format.h"
#include "base/sys.h"
#include "config/lookup.h"
#include "control/eeprom.h"
#include "decode/decode.h"
#include "devices/names.h"
#include "output/device_files.h"
#include "output/paths.h"

namespace {

// What a missing data field reads as.
char empty_text[1];

constexpr int kEleCopy = 101;  // a str_ele result with its NUL

// str_ele hands back a buffer that the next call overwrites.
void lookup(const Run& r, const char* key, int n, char* out) {
    const char* s = str_ele(r.conf, key, ';', n);
    out[0] = 0;
    if (s) sfmt(out, kEleCopy, "%s", s);
    if (r.dbg) tr("str_ele=%s,\n", out);
}

// One pulse input's table entry, name and impulse rate. Returns the rate.
uint32_t input_setup(Run& r, const char* key, char* name) {
    strcpy(r.id[r.idi], key);
    r.idi++;

    char ele[kEleCopy];
    lookup(r, key, 1, ele);
    devices::input_name(ele, key, name);

    lookup(r, key, 2, ele);
    return devices::input_rate(ele);
}

void pulse_inputs(Run& r) {
    char name[devices::kInputNameLen + 1];

    uint32_t imp = input_setup(r, "S01", name);
    uint32_t count = static_cast<uint32_t>(parse_dec(r.rxa[1]));
    char* third = third_field(r);
    r.rxa[2] = third;
    if (r.dbg)
        tr("rxa[0]=%s,rxa[1]=%s,rxa[2]=%s,sbm=%s\n", r.rxa[0], r.rxa[1], third ? third : "", r.sbm);
    compose_path(r, name, "v.txt");
    if (imp == 0) {
        // A rate of 0 is a broken configuration line: a wrong reading in the
        // file would be worse than the last good one.
        tr("%s: impulse rate 0, no value written\n", name);
    } else {
        uint32_t v = pulses_to_wh(count, imp);
        if (r.dbg)
            tr("fn1=%s,imp=%lx/%lu/%u\n", r.fn, static_cast<unsigned long>(v), static_cast<unsigned long>(v),
               static_cast<unsigned>(imp));
        write_energy(r.fn, v);
    }

    imp = input_setup(r, "S02", name);
    compose_path(r, name, "v.txt");
    if (!third) {
        // No count for input 2 in the line: keep the last reading rather
        // than overwrite it with 0.
        tr("%s: no count, no value written\n", name);
    } else if (imp == 0) {
        tr("%s: impulse rate 0, no value written\n", name);
    } else {
        uint32_t v = pulses_to_wh(static_cast<uint32_t>(parse_dec(third)), imp);
        if (r.dbg) tr("fn2=%s,imp=%lu/%u\n", r.fn, static_cast<unsigned long>(v), static_cast<unsigned>(imp));
        write_energy(r.fn, v);
    }
}

// A name the collision rule does not take, traced.
void trace_refused(void*, int p, const char* name, const char* why) {
    tr("idn[%u]=%s not taken: %s\n", static_cast<unsigned>(p), name, why);
}

}  // namespace

void refuse_colliding_names(Run& r) {
    devices::refuse_colliding_names(r.id, r.idn, r.idi < kTableSize ? r.idi : kTableSize, r.conf, trace_refused,
                                    nullptr);
}

void listing_line(Run& r) {
    r.rxz = 0;  // the adapter is still listing, whatever becomes of the line
    char* f = third_field(r);
    if (!f || !f[0]) {
        tr("listing line without ID ignored\n");
    } else if (!devices::safe_name(f)) {
        // The ID becomes part of file names in the output directory.
        tr("listing line ignored, ID not usable as a file name: %s\n", f);
    } else if (!devices::is_rom_id(f)) {
        // "err" or another device's name would write into files that are
        // not this device's own.
        tr("listing line ignored, not a device ID: %s\n", f);
    } else if (r.idi >= kTableSize) {
        tr("listing line ignored, device table full: %s\n", f);
    } else {
        memcpy(r.id[r.idi], f, strnlen(f, kIdSize - 1));
        if (r.dbg) tr("o%u %s\n", r.idi, r.id[r.idi]);
        r.idi++;
    }
}

void pulse_line(Run& r) {
    r.rxz = 0;
    if (r.idi + 2 > kTableSize) {
        tr("pulse-counter line ignored, device table full\n");
        return;
    }
    pulse_inputs(r);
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

namespace {

// The reply's field as the EEPROM marker says: into the EEPROM log when it
// is entry r.idi's awaited EEPROM reply, into the raw file when no EEPROM
// command is taken in this cycle, nowhere once the EEPROM reply is logged or
// while another device's is awaited.
void reply_output(Run& r, const char* name, const char* field) {
    char stem[kBufSize];  // outdir + name, as the trace shows it
    compose_path(stem, r.outdir, name, "");
    tr("eep=%i, idi=%i, fn=%s\n", r.eep, r.idi, stem);
    char path[kBufSize];
    const char* written = stem;  // the file written, for the debug trace
    if (eep_event(r, kEepReplied)) {
        // The reply to this cycle's EEPROM command: no raw files after it.
        compose_path(path, r.outdir, name, "e.txt");
        log_eeprom_reply(path, r.eepcmd, field, r.dbg);
        written = path;
    } else if (r.eep == kEepNone) {
        compose_path(path, r.outdir, name, ".txt");
        write_raw(path, field, r.dbg);
        written = path;
    }
    if (r.dbg) tr("fn4=%s=%s\n", written, field);
}

}  // namespace

void data_line_output(Run& r, CheckOutcome outcome) {
    const char* field = r.rxa[2] ? r.rxa[2] : empty_text;
    const char* name = device_name(r, r.idi);
    char path[kBufSize];  // each path composed once, for the file it names
    if (outcome == kCheckMismatch) {
        compose_path(path, r.outdir, "", "err.txt");
        log_mismatch(path, name, field);
    }
    reply_output(r, name, field);
    decode_reading(r);
    if (!r.rxas[0]) return;  // no value: the file keeps the last one
    compose_path(path, r.outdir, name, "v.txt");
    write_value(path, r.rxas, r.dbg);
}

namespace {

// A sensor's reply that passed the check byte, but whose scratchpad is not
// good: no value, an error log entry and a line saying why.
void bad_scratchpad(Run& r, const PadCheck& c, const char* field) {
    const char* name = device_name(r, r.idi);
    char errlog[kBufSize];
    compose_path(errlog, r.outdir, "", "err.txt");
    log_bad_scratchpad(errlog, name, field);
    if (c.verdict == kPadZero)
        tr("%s: scratchpad all zero, no value written\n", name);
    else
        tr("%s: scratchpad CRC-8 %02X, byte 8 %02X, no value written\n", name, static_cast<unsigned>(c.crc),
           static_cast<unsigned>(c.byte8));
}

}  // namespace

void decode_reading(Run& r) {
    r.rxas[0] = 0;
    if (r.crc != kCrcMatch) return;
    const char* field = r.rxa[2];
    DeviceKind kind = device_kind(r.id[r.idi], r.sbm);
    if (reads_scratchpad(kind)) {
        PadCheck c = scratchpad_check(field);
        if (c.verdict != kPadGood) {
            bad_scratchpad(r, c, field);
            return;
        }
    }
    decode_value(field, kind, r.rxas, sizeof r.rxas);
    if (kind.board == kPulseBoard || kind.board == kEnvBoard) {
        // Every board value is traced; a sensor's only in debug mode.
        tr("%s, rxas=%s\n", r.sbm, r.rxas);
    } else if (kind.board == kNoBoard && kind.family != kNoFamily && r.dbg) {
        SensorReading g = sensor_reading(field, kind.family);
        tr("n=%i ", static_cast<int>(g.raw));
        if (kind.family == kDs18s20) {
            tr("%.1f", g.temp);
        } else {
            tr("%.3f", g.temp);
            tr("temp=%f,%.3f\n", static_cast<double>(g.value), g.temp);
        }
    }
}
