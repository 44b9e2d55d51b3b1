// The run state: everything the daemon knows, in fixed-size storage.
// main owns one Run for the whole life of the process; every subsystem works
// on it through the few verbs its header exposes.
#pragma once

constexpr int kTableSize = 64;     // device table entries, pulse inputs included
constexpr int kIdSize = 17;        // 16 characters and a NUL
constexpr int kConfLen = 100000;   // configuration text, bytes kept
constexpr int kBufSize = 256;      // receive buffer, paths, value text
constexpr int kFields = 255;       // field references of one reply line
constexpr int kSbmSize = 36;       // board model, 35 characters and a NUL
constexpr int kMailboxLen = 32;    // characters of a mailbox file that count
constexpr int kEepCmdLen = 7;      // characters of an EEPROM command

// Longest output directory (with its trailing "/") for which every path the
// daemon composes fits the 256-byte path buffer: the longest name is a pulse
// input's (19 characters) followed by a 5-character suffix.
constexpr int kOutdirMax = kBufSize - 1 - 19 - 5;

// The polling cycle's three states; the trace prints them as numbers.
enum CycleState : int { kRestart = 0, kListing = 1, kPolling = 2 };

// The EEPROM marker eep: one of these, or the table index of the device
// whose EEPROM reply is awaited. Its transitions: control/eeprom.h.
constexpr int kEepNone = -99;    // no EEPROM command taken in this cycle
constexpr int kEepLogged = -98;  // this cycle's EEPROM reply has been logged

// Polls of a device above entry 0 that carry or repeat an EEPROM command
// before the command is given up (entry 0 waits once, then the cycle
// restarts).
constexpr int kEepPolls = 5;

// Turns in the polling state without a poll after which the next device is
// polled whatever keeps arriving: several seconds, far beyond any reply.
constexpr int kPollStall = 5000;

// The checksum outcome of the current data line.
enum CrcState : int { kCrcNoMatch = -99, kCrcMatch = 1 };

// The short names are the ones the trace prints.
struct Run {
    // Settings, from the command line at start-up (runz and conf excepted).
    char devpath[kBufSize];     // serial device: argument 1
    char outdir[kBufSize];      // output directory: argument 2, a final "/" added
    int dbg;                    // 1 in debug mode: letter d of the option word
    int lmode;                  // 1 for the adapter's L mode ("$L+"): letter l
    int runz;                   // run limit: letter e sets 1, every restart
                                // counts it up, past 4 the daemon ends
    int baud;                   // line speed: 38400, or a speed word "b300" ...
    int mul;                    // instance number: letter m and its digits
    char fnconf[32];            // configuration file name, numbered for m1..m64
    char conf[kConfLen + 1];    // the configuration text, reloaded at every
                                // restart (also holds the instance check's
                                // process listing); NUL at kConfLen, always

    // Device table, cleared at every restart.
    char id[kTableSize][kIdSize];   // IDs as listed, "S01"/"S02" for the
                                    // pulse inputs: listing and pulse lines
    char idn[kTableSize][kIdSize];  // configured names, empty for none: the
                                    // name lookups at the end of the listing
    int idi;                    // listing: the next free entry; polling: the
                                // entry polled last (counted down by the polls)

    // Polling cycle.
    CycleState state;           // restart, listing or polling: the cycle's turns
    int rxz;                    // turns since the last event; 0 at every
                                // restart, poll, listing, pulse or data line
    int eep;                    // EEPROM marker: kEepNone at every restart, the
                                // device's index when its poll sends the EEPROM
                                // command of its mailbox, kEepLogged once the
                                // reply is logged or given up; changed only by
                                // eep_event (control/eeprom.h)
    int resreq;                 // 1: adapter reset asked for by a mailbox "r",
                                // sent and cleared by the next restart
    CrcState crc;               // checksum outcome of the current data line:
                                // set by its checksum test
    int eeppolls;               // polls of the device whose EEPROM reply is
                                // awaited: counted by its poll steps, given up at 5
    int nopoll;                 // turns since the last poll step: 0 at every poll,
                                // bounds a flood of stray lines

    // Serial line and the current reply line.
    int fd;                     // the serial line, opened at start-up
    int retryz;                 // "??" replies in a row; a normal line clears it
    char rxbuf[kBufSize];       // reply line as read, also where commands are built
    char* rxa[kFields];         // fields of the reply line, split in place:
                                // 0 and 1 by split_reply, 2 by the line's handler
    char* rxrest;               // first byte after the second field, or null

    char sbm[kSbmSize];         // board model of the device polled last: the
                                // board lookup of each poll, empty for none
    char fn[kBufSize];          // path buffer: the configuration file's name,
                                // the polled device's mailbox, the pulse
                                // inputs' value files (a data line composes
                                // its paths in buffers of its own)
    char rxas[kBufSize];        // value text of the current data line, empty
                                // for no value: its decoding
    char eepcmd[kEepCmdLen + 1];// EEPROM command text last sent: the mailbox step
};

// Brings a Run to the state it has before the options are read: all zero,
// 38400 baud, the default configuration name, cycle variables as at start.
void run_init(Run& r);
