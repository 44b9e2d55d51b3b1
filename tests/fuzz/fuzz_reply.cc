// The adapter's reply lines through the receive step and the cycle's
// dispatch, in every cycle state: field splitting, the listing and
// pulse-counter lines, data lines with their checksum test, output files
// and decoding, and the polls and restarts in between.
//
// Input: six header bytes, then the bytes the adapter sends. They reach the
// daemon the way the terminal hands them over: one line per read, a line
// longer than the read in pieces of 255 bytes. Each piece is one turn.
//   h0  bits 0-1 cycle state (3 counts as polling), bit 2 debug mode,
//       bit 3 adapter reset requested, bits 4-5 EEPROM marker
//       (0 none taken, 1 reply logged, 2 awaited from the device polled last),
//       bit 6 no poll for longer than the stall bound, bit 7 the awaited
//       EEPROM reply already polled for as often as it is waited for
//   h1  table entries already filled (mod 65)
//   h2  idi while polling (mod filled + 1; filled itself: right after the
//       end of the listing)
//   h3  bit k: before turn k the turn counter passes every threshold
//   h4, h5  the clock, in seconds
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/lookup.h"
#include "control/cycle.h"
#include "control/handlers.h"
#include "base/run.h"
#include "harness.h"

namespace {

const char kConfig[] =
    "# fuzz bench: names, board models, pulse inputs, names that must not be taken (\"/\", \"err\", the\n"
    "# files of another device or pulse input, a name twice)\n"
    "10A1B2C3D4000008;cellar\n"
    "28FF3A017FFF0C10;kitchen\n"
    "1D00000000000001;meter;KX-PC\n"
    "28AA00000000000B;climate;KX-ENV\n"
    "28AA00000000000C;hum;x;KX-H\n"
    "1D0000000000000D;count2;KX-CNT-2 # no model after all\n"
    "1D0000000000000E;count3;KX-CNT-2\n"
    "28EE000000000001;../../escape\n"
    "28EE000000000002;..\n"
    "28EE000000000003;a name longer than sixteen characters\n"
    "28EE000000000004;err\n"
    "28EE000000000005;kitchenv\n"
    "28EE000000000006;heatingv\n"
    "28EE000000000007;cellar\n"
    "S01;heating;800\n"
    "S02;wa/ter;0\n";

// What a listing would have put into the table.
const char* const kListed[] = {
    "10A1B2C3D4000008", "28FF3A017FFF0C10", "1D00000000000001", "28AA00000000000B", "28AA00000000000C",
    "1D0000000000000D", "1D0000000000000E", "28EE000000000001", "28EE000000000002", "28EE000000000003",
    "S01",              "S02",              "..",               "2800000000000000", "1000000000000000",
    "3A00000000000001", "28EE000000000004", "28EE000000000005", "28EE000000000006", "28EE000000000007"};
constexpr int kListedCount = sizeof kListed / sizeof kListed[0];

constexpr size_t kHeader = 6;
constexpr size_t kPiece = 255;  // the daemon reads at most this much at once
constexpr int kMaxTurns = 400;

Run run;
int daemon_end = -1, adapter_end = -1;

void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

uint8_t at(const uint8_t* d, size_t n, size_t i) { return i < n ? d[i] : 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup(kConfig);
    // A packet socket keeps the terminal's "one line per read".
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        perror("socketpair");
        return 1;
    }
    daemon_end = sv[0];
    adapter_end = sv[1];
    fcntl(daemon_end, F_SETFL, O_NONBLOCK);
    fcntl(adapter_end, F_SETFL, O_NONBLOCK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run& r = run;
    run_init(r);
    r.fd = daemon_end;
    strcpy(r.outdir, "out/");
    memcpy(r.conf, kConfig, sizeof kConfig);

    const uint8_t h0 = at(data, size, 0);
    const int bits = h0 & 3;
    const CycleState state = bits == 3 ? kPolling : static_cast<CycleState>(bits);
    r.dbg = (h0 >> 2) & 1;
    r.resreq = (h0 >> 3) & 1;
    const int filled = at(data, size, 1) % (kTableSize + 1);
    const uint8_t jumps = at(data, size, 3);
    fuzz_clock = static_cast<time_t>(at(data, size, 4)) << 8 | at(data, size, 5);

    // Only states the cycle can reach: listing fills the table from the
    // bottom with idi the next free entry and no EEPROM command taken;
    // polling has idi at the entry polled last, and an awaited EEPROM reply
    // always belongs to it.
    for (int p = 0; p < filled; ++p) strcpy(r.id[p], kListed[p % kListedCount]);
    r.state = state;
    if (state == kListing) {
        r.idi = filled;
    } else {
        // As the end of the listing leaves them.
        for (int p = 0; p < filled; ++p) name_lookup(r, p);
        r.idi = filled;
        refuse_colliding_names(r);
        r.idi = at(data, size, 2) % (filled + 1);
        // idi past the last entry only right after the end of the listing,
        // when the turn counter has passed every threshold and the next
        // turn polls before it reads.
        if (r.idi == filled) r.rxz = 501;
        int e = (h0 >> 4) & 3;
        if (e == 1) r.eep = kEepLogged;
        if (e >= 2 && r.idi < filled && state == kPolling) {
            r.eep = r.idi;
            r.eeppolls = (h0 >> 7) & 1 ? kEepPolls : 1;
        }
        if (state == kRestart && e >= 2 && filled > 0) r.eep = r.idi % filled;
    }
    if (state == kPolling && (h0 >> 6) & 1) r.nopoll = kPollStall + 1;
    fuzz_check_run(r);
    fuzz_check_names(r);

    const uint8_t* p = data + (size < kHeader ? size : kHeader);
    const uint8_t* end = data + size;
    int turns = 0;
    while (p < end && turns < kMaxTurns) {
        const uint8_t* nl = static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t line = nl ? static_cast<size_t>(nl - p) + 1 : static_cast<size_t>(end - p);
        size_t piece = line < kPiece ? line : kPiece;
        if (send(adapter_end, p, piece, MSG_DONTWAIT) != static_cast<ssize_t>(piece)) fuzz_finding("send");
        p += piece;

        if (turns < 8 && (jumps >> turns & 1)) r.rxz = 501;
        // The sixth "??" in a row ends the program, as it must; the
        // end-to-end tests see that happen.
        if (r.retryz >= 5) r.retryz = 0;
        CycleState before = r.state;
        turn(r);
        ++turns;
        drain(adapter_end);
        drain(daemon_end);
        fuzz_check_run(r);
        if (before == kListing && r.state == kPolling) fuzz_check_names(r);
    }
    fuzz_tidy();
    return 0;
}
