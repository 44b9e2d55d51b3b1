/*
 * Composes a device's lines in stack buffers and hands them to the writers of output/files.h,
 * which open, write and close the file on each call. Error and EEPROM logs grow by appending; raw,
 * value and energy files are replaced, so they hold only the latest line.
 */
#include "output/device_files.h"

#include <cstddef>
#include <cstdint>

#include "base/format.h"
#include "base/run.h"
#include "base/sys.h"
#include "devices/values.h"
#include "output/files.h"

namespace {

// One error log entry: the device's name, the marker, the data field.
void log_entry(const char* errlog, const char* name, const char* marker, const char* field) {
    char entry[kErrEntrySize];
    sfmt(entry, sizeof entry, "%s;%s;%s", name, marker, field);
    // err puts the time stamp before the entry and ";" with the newline after it.
    err(errlog, entry);
}

}  // namespace

void log_mismatch(const char* errlog, const char* name, const char* field) {
    log_entry(errlog, name, "err cnc ser", field);
}

void log_bad_scratchpad(const char* errlog, const char* name, const char* field) {
    log_entry(errlog, name, "err crc bus", field);
}

void write_raw(const char* path, const char* field, bool dbg) {
    // The 2 extra bytes let a field of kBufSize - 1 characters keep its newline; a longer one
    // would be cut and lose it.
    char line[kBufSize + 2];
    write_fmt(path, false, line, sizeof line, "%s\n", field);
    if (dbg) tr("fn3=%s=%s\n", path, field);
}

void log_eeprom_reply(const char* path, const char* cmd, const char* field, bool dbg) {
    char line[kStampSize + kEepCmdLen + kBufSize + 8];
    char stamp[kStampSize];
    time_stamp(stamp, sizeof stamp);
    write_fmt(path, true, line, sizeof line, "%s; %s ;%s\n", stamp, cmd, field);
    if (dbg) tr("fne=%s=%s; %s; %s\n", path, stamp, cmd, field);
}

void log_eeprom_unanswered(const char* path, const char* cmd, int polls) {
    char line[kStampSize + kEepCmdLen + 64];
    char stamp[kStampSize];
    time_stamp(stamp, sizeof stamp);
    write_fmt(path, true, line, sizeof line, "%s; %s ;no reply after %i polls\n", stamp, cmd, polls);
}

void write_value(const char* path, const char* value, bool dbg) {
    char line[kBufSize + 2];
    write_fmt(path, false, line, sizeof line, "%s\n", value);
    if (dbg) {
        debug(path, value);
        tr("%s %s\n", path, value);
        tr("%s\n", value);
    }
}

void write_energy(const char* path, uint32_t wh) {
    devices::Values v;
    v.wh = wh;
    char text[16];
    // The formatter gets 15 of the 16 bytes, so the newline still fits; write_file takes the
    // length and needs no NUL.
    int n = devices::format_value(devices::ValueKind::PulseInput, v, text, sizeof text - 1);
    text[n++] = '\n';
    write_file(path, text, static_cast<size_t>(n), false);
}
