#include "output/mailbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/sys.h"
#include "output/files.h"
#include "output/paths.h"

namespace {

// The boards set their clock when a poll inside this window (seconds after
// midnight UTC) carries ";33" or ";22" instead of ";11" or ";00".
constexpr long kSyncFrom = 361;
constexpr long kSyncTo = 539;

// The other programs watch the file: a rewrite that cannot be opened leaves
// the order where it is, and the daemon goes on.
void rewrite(const char* path, const char* text, size_t len) {
    int fd = open_output(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return;
    write_and_close(path, fd, text, len);
}

// The seven characters of an EEPROM command all there, and none a control
// byte: a line end among them would reach the adapter as a command of its
// own.
bool eeprom_text(const char* text) {
    for (int i = 0; i < kEepCmdLen; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void append(Run& r, const char* s) {
    size_t used = strlen(r.rxbuf);
    size_t room = sizeof r.rxbuf - 1 - used;
    size_t n = strnlen(s, room);
    memcpy(r.rxbuf + used, s, n);
    r.rxbuf[used + n] = 0;
}

}  // namespace

bool mailbox_step(Run& r, bool eeprom_free) {
    compose_path(r, device_name(r, r.idi), "o.txt");
    // Read and write: a file this process may not write is no order for it.
    // Neither is anything but a regular file (a FIFO would block the read).
    int fd = open_output(r.fn, O_RDWR);
    if (fd < 0) return false;
    char text[kMailboxLen + 1];
    memset(text, 0, sizeof text);
    ssize_t n = read(fd, text, kMailboxLen);
    if (n < 0) text[0] = 0;
    close(fd);

    if (text[1] != ';') {
        if (text[0] == 'r') {
            r.resreq = 1;
            rewrite(r.fn, "0\n", 2);
            return false;
        }
        append(r, text[0] == '1' ? ";11" : ";00");
        if (r.sbm[0]) {
            int t = static_cast<int>(sys.now() % 86400);
            if (r.dbg) tr("timesync %i\n", t);
            if (t >= kSyncFrom && t <= kSyncTo) {
                size_t len = strlen(r.rxbuf);
                r.rxbuf[len - 1] |= 0x32;
                r.rxbuf[len - 2] |= 0x32;
            }
        }
        return false;
    }

    // "x;aa;dd": an EEPROM read or write.
    if (text[4] != ';' || !eeprom_free || !eeprom_text(text)) return false;
    if (r.dbg) tr("\n\neep r/w, fn=%s=%s,", r.fn, text);
    memcpy(r.eepcmd, text, kEepCmdLen);
    r.eepcmd[kEepCmdLen] = 0;
    // The device keeps the state the command's first character gives.
    char keep[2] = {text[0], '\n'};
    rewrite(r.fn, keep, 2);
    append(r, ";");
    append(r, r.eepcmd);
    return true;
}
