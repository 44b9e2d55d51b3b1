// The mailbox step of a poll: arbitrary mailbox bytes for a device with or
// without a board model, with or without an EEPROM command already taken
// in this cycle, at any time of day. Checks the command suffix, the
// rewrite of the file and the EEPROM command taken against the mailbox
// rules; the EEPROM marker is the cycle's and stays as it is.
//
// Input: six header bytes, then the file's bytes.
//   h0  bits 0-2 board model, bit 3 debug mode, bit 4 no mailbox file,
//       bit 5 the device has a configured name
//   h1  EEPROM marker (0 none taken, 1 reply logged, 2 awaited from this
//       device)
//   h2  idi (mod 64)
//   h3-h5  the clock, in seconds
//   (h0 bits 6-7: what stands at the mailbox path: 0 the file, 1 a
//   symlink to it, 2 a FIFO, 3 a directory; none of the last three is an
//   order, and none is touched)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/run.h"
#include "harness.h"
#include "output/mailbox.h"

namespace {

const char* const kModels[] = {"", "KX-PC", "KX-CNT-2", "KX-ENV", "KX-H", "KX-", "KX-9", "KX-ENVIRONMENT-SENSOR-BOARD-LONG-X"};

Run run;

std::string file_text(const char* path) {
    std::string s;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return "(missing)";
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Something other than a regular file at the mailbox path: no suffix, no
// order taken, nothing rewritten through it.
void odd_mailbox(Run& r, const char* path, int odd, const uint8_t* body, size_t len) {
    const char* target = "linked-mailbox";
    if (odd == 1) {
        int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, body, len) != static_cast<ssize_t>(len)) fuzz_finding("cannot write", target);
        close(fd);
        if (symlink("../linked-mailbox", path) != 0) fuzz_finding("cannot make the symlink", path);
    } else if (odd == 2 ? mkfifo(path, 0644) != 0 : mkdir(path, 0755) != 0) {
        fuzz_finding("cannot make", path);
    }
    const int eep_before = r.eep, res_before = r.resreq;
    snprintf(r.rxbuf, sizeof r.rxbuf, "$%u", static_cast<unsigned>(r.idi));
    const std::string head = r.rxbuf;
    const bool taken = mailbox_step(r, r.eep == kEepNone);
    fuzz_check_run(r);
    if (head != r.rxbuf) fuzz_finding("suffix from something that is not a regular file", r.rxbuf);
    if (taken || r.resreq != res_before) fuzz_finding("order from something that is not a regular file");
    if (r.eep != eep_before) fuzz_finding("EEPROM marker changed by the mailbox step");
    if (odd == 1 && file_text(target) != std::string(reinterpret_cast<const char*>(body), len))
        fuzz_finding("symlink target rewritten");
    unlink(path);
    rmdir(path);
    unlink(target);
}

// The seven characters of an EEPROM command, all there and none a control
// byte: a line end among them would reach the adapter as a command.
bool seven_plain(const char* text) {
    for (int i = 0; i < kEepCmdLen; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    Run& r = run;
    run_init(r);
    strcpy(r.outdir, "out/");
    const uint8_t h0 = data[0];
    snprintf(r.sbm, sizeof r.sbm, "%s", kModels[h0 & 7]);
    r.dbg = (h0 >> 3) & 1;
    const bool missing = (h0 >> 4) & 1;
    r.idi = data[2] % kTableSize;
    snprintf(r.id[r.idi], kIdSize, "28%014X", static_cast<unsigned>(r.idi));
    if ((h0 >> 5) & 1) snprintf(r.idn[r.idi], kIdSize, "dev%d", r.idi);
    const int e = data[1] % 3;
    r.eep = e == 0 ? kEepNone : e == 1 ? kEepLogged : r.idi;
    const int eep_before = r.eep;
    fuzz_clock = static_cast<time_t>(data[3]) << 16 | static_cast<time_t>(data[4]) << 8 | data[5];
    const uint8_t* body = data + 6;
    const size_t len = size - 6;
    const int odd = (h0 >> 6) & 3;

    char path[kBufSize];
    snprintf(path, sizeof path, "out/%s%s", r.idn[r.idi][0] ? r.idn[r.idi] : r.id[r.idi], "o.txt");
    unlink(path);
    rmdir(path);
    if (odd) {
        odd_mailbox(r, path, odd, body, len);
        fuzz_tidy();
        return 0;
    }
    if (!missing) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, body, len) != static_cast<ssize_t>(len)) fuzz_finding("cannot write", path);
        close(fd);
    }

    snprintf(r.rxbuf, sizeof r.rxbuf, "$%u", static_cast<unsigned>(r.idi));
    const std::string head = r.rxbuf;
    // Free for an EEPROM command as the cycle says: none taken in this cycle.
    const bool taken = mailbox_step(r, eep_before == kEepNone);
    fuzz_check_run(r);

    if (strncmp(r.rxbuf, head.c_str(), head.size()) != 0) fuzz_finding("poll command changed before the suffix");
    const std::string suffix = r.rxbuf + head.size();
    const std::string after = file_text(path);

    // What the rules say, from the first 32 bytes of the file.
    char text[kMailboxLen + 1] = {};
    if (!missing) memcpy(text, body, len < static_cast<size_t>(kMailboxLen) ? len : static_cast<size_t>(kMailboxLen));
    const std::string before(reinterpret_cast<const char*>(body), len);
    std::string want_suffix, want_file = missing ? "(missing)" : before;
    bool want_taken = false;
    int want_res = 0;
    if (missing) {
    } else if (text[1] != ';') {
        if (text[0] == 'r') {
            want_res = 1;
            want_file = "0\n";
        } else {
            bool on = text[0] == '1';
            long t = static_cast<long>(fuzz_clock % 86400);
            bool sync = r.sbm[0] && t >= 361 && t <= 539;
            want_suffix = sync ? (on ? ";33" : ";22") : (on ? ";11" : ";00");
        }
    } else if (text[4] == ';' && eep_before == kEepNone && seven_plain(text)) {
        want_taken = true;
        want_file = std::string(1, text[0]) + "\n";
        want_suffix = ";" + std::string(text, kEepCmdLen);
        if (memcmp(r.eepcmd, text, kEepCmdLen) != 0 || r.eepcmd[kEepCmdLen]) fuzz_finding("EEPROM command text");
    }
    if (suffix != want_suffix) fuzz_finding("poll suffix", suffix.c_str());
    if (after != want_file) fuzz_finding("mailbox file after the step", after.c_str());
    if (taken != want_taken) fuzz_finding("EEPROM command taken");
    if (r.eep != eep_before) fuzz_finding("EEPROM marker changed by the mailbox step");
    if (r.resreq != want_res) fuzz_finding("reset request");
    fuzz_tidy();
    return 0;
}
