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
// whose EEPROM reply is awaited.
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

struct Run {
    // Settings, fixed after start-up (runz and conf excepted).
    char devpath[kBufSize];
    char outdir[kBufSize];      // always ends in "/" after start-up
    int dbg;
    int lmode;
    int runz;
    int baud;
    int mul;
    char fnconf[32];
    char conf[kConfLen + 1];    // NUL at index kConfLen, always

    // Device table: IDs as listed and configured names, indexed by idi.
    char id[kTableSize][kIdSize];
    char idn[kTableSize][kIdSize];
    int idi;

    // Polling cycle.
    CycleState state;
    int rxz;                    // turns since the last event
    int eep;                    // kEepNone, device index awaited, kEepLogged
    int resreq;                 // adapter reset requested by a mailbox
    CrcState crc;               // kCrcMatch, or kCrcNoMatch: not tested or no match
    int eeppolls;               // polls of the device whose EEPROM reply is awaited
    int nopoll;                 // turns since the last poll step

    // Serial line and the current reply line.
    int fd;
    int retryz;                 // "??" replies in a row
    char rxbuf[kBufSize];       // reply line, also where commands are built
    char* rxa[kFields];         // fields of the reply line, split in place
    char* rxrest;               // first byte after the second field, or null

    char sbm[kSbmSize];         // board model of the device polled last
    char fn[kBufSize];          // path buffer
    char rxas[kBufSize];        // value text of the current data line
    char eepcmd[kEepCmdLen + 1];// EEPROM command text last sent
};

// Brings a Run to the state it has before the options are read: all zero,
// 38400 baud, the default configuration name, cycle variables as at start.
void run_init(Run& r);
