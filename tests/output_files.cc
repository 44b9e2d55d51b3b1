#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>
#include <string>

#include "base/sys.h"
#include "control/handlers.h"
#include "link/protocol.h"
#include "output/files.h"
#include "testutil.h"

namespace {

time_t utc(int y, int mon, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Local time is what the logs show; the tests pin the zone.
struct Zone {
    std::string old;
    bool had;
    explicit Zone(const char* tz) {
        const char* o = getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        set(tz);
    }
    ~Zone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void set(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
};

const char* const kStamp = "05.03.25 14:07:09";
// Bytes 90 01: 25 degrees on a DS18B20, byte 8 their CRC-8.
const std::string kMatched = "90 01 4B 46 7F FF 0C 10 33 ";
// Check bytes that matched over scratchpads that are not the sensor's.
const std::string kVanished = "FF FF FF FF FF FF FF FF FF ";
const std::string kZeros = "00 00 00 00 00 00 00 00 00 ";
const std::string kLong = "90 01 4B 46 7F FF 0C 10 1C 3F 00";
const std::string kShort = "90 01 4B";
const std::string kStale = "stale content, longer than any of the new texts written here\n";

struct Output : ::testing::Test {
    TempDir out, work;
    FakeSys fs;
    Zone zone{"UTC"};
    std::unique_ptr<::Run> r = make_run();
    char old[4096];
    char data[kBufSize];
    std::string o;  // outdir

    void SetUp() override {
        ASSERT_TRUE(getcwd(old, sizeof old));
        ASSERT_EQ(chdir(work.path.c_str()), 0);  // debug.txt goes here
        o = out.path + "/";
        snprintf(r->outdir, sizeof r->outdir, "%s", o.c_str());
        strcpy(r->id[1], "10A1B2C3D4000008");
        strcpy(r->id[2], "28FF3A017FFF0C10");
        strcpy(r->idn[2], "kitchen");
        r->idi = 2;
        r->state = kPolling;
        fs.clock = utc(2025, 3, 5, 14, 7, 9);
    }
    void TearDown() override { ASSERT_EQ(chdir(old), 0); }

    void line(const std::string& f, CheckOutcome outcome) {
        snprintf(data, sizeof data, "%s", f.c_str());
        r->rxa[2] = data;
        r->crc = outcome == kCheckMatch ? kCrcMatch : kCrcNoMatch;
        data_line_output(*r, outcome);
    }
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> m;
        for (const auto& f : list_files(out.path)) m[f] = read_file(out.file(f));
        return m;
    }
};

struct FilesCase {
    const char* what;
    const char* name;  // configured name, "" for none
    std::string field;
    CheckOutcome outcome;
    std::map<std::string, std::string> after;  // relative to the files written before
    std::string trace = "";                     // after the "eep=" line
};

void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.what; }

const std::string kEarlier = "01.01.25 00:00:00;other;err cnc ser;00;\n";

std::vector<FilesCase> files_cases() {
    return {
        {"named, matched", "kitchen", kMatched, kCheckMatch,
         {{"kitchen.txt", kMatched + "\n"}, {"kitchenv.txt", "25.000\n"}, {"err.txt", kEarlier}}},
        {"unnamed, matched", "", kMatched, kCheckMatch,
         {{"28FF3A017FFF0C10.txt", kMatched + "\n"}, {"28FF3A017FFF0C10v.txt", "25.000\n"}, {"err.txt", kEarlier}}},
        {"named, check byte not matched", "kitchen", kLong, kCheckMismatch,
         {{"kitchen.txt", kLong + "\n"},
          {"kitchenv.txt", kStale},
          {"err.txt", kEarlier + kStamp + ";kitchen;err cnc ser;" + kLong + ";\n"}}},
        {"unnamed, check byte not matched", "", kLong, kCheckMismatch,
         {{"28FF3A017FFF0C10.txt", kLong + "\n"},
          {"28FF3A017FFF0C10v.txt", kStale},
          {"err.txt", kEarlier + kStamp + ";28FF3A017FFF0C10;err cnc ser;" + kLong + ";\n"}}},
        {"field too short to test", "kitchen", kShort, kCheckShort,
         {{"kitchen.txt", kShort + "\n"}, {"kitchenv.txt", kStale}, {"err.txt", kEarlier}}},
        // The raw file as for any reply that passed the check byte; no value.
        {"sensor gone from the bus", "kitchen", kVanished, kCheckMatch,
         {{"kitchen.txt", kVanished + "\n"},
          {"kitchenv.txt", kStale},
          {"err.txt", kEarlier + kStamp + ";kitchen;err crc bus;" + kVanished + ";\n"}},
         "kitchen: scratchpad CRC-8 C9, byte 8 FF, no value written\n"},
        {"unnamed, all zero", "", kZeros, kCheckMatch,
         {{"28FF3A017FFF0C10.txt", kZeros + "\n"},
          {"28FF3A017FFF0C10v.txt", kStale},
          {"err.txt", kEarlier + kStamp + ";28FF3A017FFF0C10;err crc bus;" + kZeros + ";\n"}},
         "28FF3A017FFF0C10: scratchpad all zero, no value written\n"},
    };
}

struct Files : Output, ::testing::WithParamInterface<FilesCase> {};

TEST_P(Files, NamesAndContents) {
    const FilesCase& c = GetParam();
    strcpy(r->idn[2], c.name);
    std::string n = c.name[0] ? c.name : "28FF3A017FFF0C10";
    write_text(out.file(n + ".txt"), kStale);
    write_text(out.file(n + "v.txt"), kStale);
    write_text(out.file("err.txt"), kEarlier);
    line(c.field, c.outcome);
    EXPECT_EQ(files(), c.after);
    EXPECT_EQ(fs.take(), "eep=-99, idi=2, fn=" + o + n + "\n" + c.trace);
    EXPECT_FALSE(file_exists(work.file("debug.txt")));
}

INSTANTIATE_TEST_SUITE_P(Table, Files, ::testing::ValuesIn(files_cases()), CaseName());

TEST_F(Output, NewFilesCanBeWrittenByEveryone) {
    mode_t m = umask(0);
    line(kMatched, kCheckMatch);
    umask(m);
    struct stat st;
    ASSERT_EQ(stat(out.file("kitchen.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(out.file("kitchenv.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(Output, EepromReplyIsLoggedThenNoRawFilesForTheCycle) {
    write_text(out.file("kitchene.txt"), "earlier\n");
    write_text(out.file("kitchen.txt"), "raw before\n");
    strcpy(r->eepcmd, "1;0A;FF");
    r->eep = 2;
    line(kMatched, kCheckMatch);
    EXPECT_EQ(r->eep, kEepLogged);
    EXPECT_EQ(read_file(out.file("kitchene.txt")), std::string("earlier\n") + kStamp + "; 1;0A;FF ;" + kMatched + "\n");
    EXPECT_EQ(read_file(out.file("kitchen.txt")), "raw before\n");
    // The reply is decoded like any other data line.
    EXPECT_EQ(read_file(out.file("kitchenv.txt")), "25.000\n");
    EXPECT_EQ(fs.take(), "eep=2, idi=2, fn=" + o + "kitchen\n");

    // The next device, later in the same cycle.
    r->idi = 1;
    line("AA 00 00 00 00 00 00 00 96 ", kCheckMatch);
    EXPECT_FALSE(file_exists(out.file("10A1B2C3D4000008.txt")));
    EXPECT_EQ(read_file(out.file("10A1B2C3D4000008v.txt")), "85.0\n");
    EXPECT_EQ(fs.take(), "eep=-98, idi=1, fn=" + o + "10A1B2C3D4000008\n");
    EXPECT_EQ(r->eep, kEepLogged);
}

// One line per EEPROM reply, in the order of the replies, whatever the log
// held before.
TEST_F(Output, EepromLogGrowsByOneLinePerReply) {
    strcpy(r->eepcmd, "1;0A;FF");
    r->eep = 2;
    line(kMatched, kCheckMatch);
    fs.clock += 60;
    strcpy(r->eepcmd, "0;1B;00");
    r->eep = 2;  // the next cycle's command
    line(kShort, kCheckShort);
    EXPECT_EQ(read_file(out.file("kitchene.txt")),
              std::string(kStamp) + "; 1;0A;FF ;" + kMatched + "\n05.03.25 14:08:09; 0;1B;00 ;" + kShort + "\n");
    EXPECT_FALSE(file_exists(out.file("kitchen.txt")));
}

TEST_F(Output, ReplyOfAnotherDeviceWhileEepromReplyAwaited) {
    strcpy(r->eepcmd, "1;0A;FF");
    r->eep = 3;
    line(kShort, kCheckShort);
    EXPECT_EQ(r->eep, 3);
    EXPECT_TRUE(list_files(out.path).empty());
    EXPECT_EQ(fs.take(), "eep=3, idi=2, fn=" + o + "kitchen\n");
}

TEST_F(Output, DebugModeTraceAndLog) {
    r->dbg = 1;
    line(kMatched, kCheckMatch);
    EXPECT_EQ(fs.take(), "eep=-99, idi=2, fn=" + o + "kitchen\n"
                         "fn3=" + o + "kitchen.txt=" + kMatched + "\n"
                         "fn4=" + o + "kitchen.txt=" + kMatched + "\n"
                         "n=400 25.000temp=400.000000,25.000\n" +
                         o + "kitchenv.txt 25.000\n"
                         "25.000\n");
    EXPECT_EQ(read_file(work.file("debug.txt")), std::string(kStamp) + ";" + o + "kitchenv.txt;25.000;\n");

    // An EEPROM reply, then a line while eep is kEepLogged (no value: too short).
    strcpy(r->eepcmd, "1;0A;FF");
    r->eep = 2;
    line(kShort, kCheckShort);
    EXPECT_EQ(fs.take(), "eep=2, idi=2, fn=" + o + "kitchen\n"
                         "fne=" + o + "kitchene.txt=" + kStamp + "; 1;0A;FF; " + kShort + "\n"
                         "fn4=" + o + "kitchene.txt=" + kShort + "\n");
    line(kShort, kCheckShort);
    EXPECT_EQ(fs.take(), "eep=-98, idi=2, fn=" + o + "kitchen\n"
                         "fn4=" + o + "kitchen=" + kShort + "\n");
    // Lines without a value add nothing to the debug log.
    EXPECT_EQ(read_file(work.file("debug.txt")), std::string(kStamp) + ";" + o + "kitchenv.txt;25.000;\n");
}

TEST_F(Output, BoardValueFileAndDebugLogSpanTwoLines) {
    r->dbg = 1;
    strcpy(r->sbm, "KX-PC");
    line("E8 03 00 00 64 00 00 80 5A ", kCheckMatch);
    const std::string v = "1000;100;1\ncounter [Wh]; consumption[Wh]; limit/LED";
    EXPECT_EQ(read_file(out.file("kitchenv.txt")), v + "\n");
    EXPECT_EQ(read_file(work.file("debug.txt")), std::string(kStamp) + ";" + o + "kitchenv.txt;" + v + ";\n");
    std::string t = fs.take();
    EXPECT_NE(t.find(o + "kitchenv.txt " + v + "\n" + v + "\n"), std::string::npos) << t;
}

TEST_F(Output, DebugLogNeverOpenedOutsideDebugMode) {
    // An open of debug.txt would trace that it is no regular file.
    ASSERT_EQ(mkdir(work.file("debug.txt").c_str(), 0755), 0);
    line(kMatched, kCheckMatch);
    EXPECT_EQ(read_file(out.file("kitchenv.txt")), "25.000\n");
    EXPECT_EQ(fs.take().find("debug.txt"), std::string::npos);
    r->dbg = 1;
    line(kMatched, kCheckMatch);
    EXPECT_NE(fs.take().find("debug.txt: not a regular file (directory), left alone\n"), std::string::npos);
}

TEST(TimeStamp, LocalTime) {
    FakeSys fs;
    Zone zone("UTC");
    const struct {
        const char* tz;
        time_t t;
        const char* stamp;
    } cases[] = {
        {"UTC", utc(2025, 1, 5, 8, 9, 3), "05.01.25 08:09:03"},
        {"UTC", utc(2007, 3, 5, 14, 7, 9), "05.03.7 14:07:09"},
        {"UTC", utc(2099, 12, 31, 23, 59, 59), "31.12.99 23:59:59"},
        // Two hours east of UTC: already the next year.
        {"XYZ-2", utc(2025, 12, 31, 23, 30, 0), "01.01.26 01:30:00"},
    };
    for (const auto& c : cases) {
        zone.set(c.tz);
        fs.clock = c.t;
        char s[32];
        time_stamp(s, sizeof s);
        EXPECT_STREQ(s, c.stamp) << c.tz;
    }
}

// Something other than a regular file where one of the files belongs: that
// file is left alone (a symlink's target untouched, a FIFO never waited
// for), with a trace line and an err.txt entry; the other files go on.
struct OddCase {
    const char* what;
    const char* at;    // where the odd file stands: "out/..." or the working directory's debug.txt
    const char* kind;  // as the trace names it
    int eep;
    int dbg;
    CheckOutcome outcome;
    std::vector<const char*> written;  // files of out/ that must be written all the same
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.what; }

const OddCase kOdd[] = {
    {"value file, directory", "out/kitchenv.txt", "directory", kEepNone, 0, kCheckMatch, {"kitchen.txt"}},
    {"value file, symlink", "out/kitchenv.txt", "symlink", kEepNone, 0, kCheckMatch, {"kitchen.txt"}},
    {"raw file, FIFO", "out/kitchen.txt", "FIFO", kEepNone, 0, kCheckMatch, {"kitchenv.txt"}},
    {"raw file, dangling symlink", "out/kitchen.txt", "symlink", kEepNone, 0, kCheckMatch, {"kitchenv.txt"}},
    {"EEPROM log, symlink", "out/kitchene.txt", "symlink", 2, 0, kCheckMatch, {"kitchenv.txt"}},
    {"error log, FIFO", "out/err.txt", "FIFO", kEepNone, 0, kCheckMismatch, {"kitchen.txt"}},
    {"debug log, symlink", "debug.txt", "symlink", kEepNone, 1, kCheckMatch, {"kitchen.txt", "kitchenv.txt"}},
    {"debug log, directory", "debug.txt", "directory", kEepNone, 1, kCheckMatch, {"kitchen.txt", "kitchenv.txt"}},
};

struct OddFile : Output, ::testing::WithParamInterface<OddCase> {};

TEST_P(OddFile, IsLeftAloneAndSaid) {
    const OddCase& c = GetParam();
    set_error_log(r->outdir);
    std::string rel = c.at;
    bool in_out = rel.rfind("out/", 0) == 0;
    std::string full = in_out ? out.file(rel.substr(4)) : work.file(rel);
    std::string target = work.file("target");
    write_text(target, "keep me\n");
    std::string kind = c.kind;
    if (kind == "directory") {
        ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    } else if (kind == "FIFO") {
        ASSERT_EQ(mkfifo(full.c_str(), 0644), 0);
    }
    if (kind == "symlink") {
        std::string to = std::string(c.what).find("dangling") != std::string::npos ? work.file("nowhere") : target;
        ASSERT_EQ(symlink(to.c_str(), full.c_str()), 0);
    }
    r->dbg = c.dbg;
    strcpy(r->eepcmd, "1;0A;FF");
    // Twice: the trace line each time, the err.txt entry once.
    for (int i = 0; i < 2; ++i) {
        r->eep = c.eep;
        line(c.outcome == kCheckMismatch ? kLong : kMatched, c.outcome);
    }

    std::string shown = in_out ? full : rel;
    std::string said = shown + ": not a regular file (" + kind + "), left alone\n";
    EXPECT_EQ(count(fs.take(), said), 2u) << said;
    EXPECT_EQ(read_file(target), "keep me\n");
    EXPECT_FALSE(file_exists(work.file("nowhere")));
    struct stat st;
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    for (const char* f : c.written) EXPECT_TRUE(file_exists(out.file(f))) << f;
    std::string base = shown.substr(shown.rfind('/') + 1);
    std::string entry = std::string(kStamp) + ";" + base + ";err not a regular file;" + kind + ";\n";
    if (rel != "out/err.txt") {  // else there is nowhere to say it but the trace
        std::string errlog = read_file(out.file("err.txt"));
        EXPECT_EQ(count(errlog, entry), 1u) << errlog;
    }
    EXPECT_EQ(fs.errs, "");
}

INSTANTIATE_TEST_SUITE_P(Table, OddFile, ::testing::ValuesIn(kOdd), CaseName());

// A regular file in place of the odd one: written again, and a later odd
// file there is noted in err.txt anew.
TEST_F(Output, OddFileNotedAgainAfterItWasRegular) {
    set_error_log(r->outdir);
    std::string v = out.file("kitchenv.txt");
    ASSERT_EQ(mkfifo(v.c_str(), 0644), 0);
    line(kMatched, kCheckMatch);
    ASSERT_EQ(unlink(v.c_str()), 0);
    line(kMatched, kCheckMatch);
    EXPECT_EQ(read_file(v), "25.000\n");
    ASSERT_EQ(unlink(v.c_str()), 0);
    ASSERT_EQ(mkfifo(v.c_str(), 0644), 0);
    line(kMatched, kCheckMatch);
    EXPECT_EQ(count(read_file(out.file("err.txt")), ";kitchenv.txt;err not a regular file;FIFO;\n"), 2u);
}

// Failures that concern every file of the directory end the program with
// perror of the path, as they always have.
TEST_F(Output, UnusableOutputDirectoryEndsWithPerrorOfThePath) {
    const struct {
        const char* what;
        int eep, dbg;
        CheckOutcome outcome;
        const char* file;
    } cases[] = {
        {"value file", kEepNone, 0, kCheckMatch, "kitchen.txt"},  // the raw file comes first
        {"EEPROM log", 2, 0, kCheckMatch, "kitchene.txt"},
        {"error log", kEepNone, 0, kCheckMismatch, "err.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(r->outdir, sizeof r->outdir, "%s/gone/", out.path.c_str());
        r->eep = c.eep;
        strcpy(r->eepcmd, "1;0A;FF");
        EXPECT_EXIT(line(c.outcome == kCheckMismatch ? kLong : kMatched, c.outcome), ::testing::ExitedWithCode(255),
                    "^" + out.path + "/gone/" + c.file + ": No such file or directory\n$");
    }
}

// A full disk: the files are still written in place, as far as they go, and
// each file's failure is said on standard error once, until a write to it
// succeeds again. RLIMIT_FSIZE makes writes past 6 bytes fail without root.
TEST_F(Output, FailedWritesSaidOncePerFileUntilOneSucceeds) {
    auto limit = [](rlim_t n) {
        rlimit l{n, RLIM_INFINITY};
        return setrlimit(RLIMIT_FSIZE, &l) == 0;
    };
    const std::string raw = out.file("kitchen.txt"), value = out.file("kitchenv.txt");
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            bool ok = limit(6);
            line(kMatched, kCheckMatch);
            line(kMatched, kCheckMatch);
            ok = ok && read_file(value) == "25.000" && read_file(raw) == kMatched.substr(0, 6);
            ok = ok && limit(RLIM_INFINITY);
            line(kMatched, kCheckMatch);
            line(kMatched, kCheckMatch);
            ok = ok && read_file(value) == "25.000\n" && limit(6);
            line(kMatched, kCheckMatch);
            limit(RLIM_INFINITY);  // death tests collect standard error in a file
            fprintf(stderr, "%s%s", ok ? "" : "FILES WRONG\n", fs.errs.c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^" + raw + ": short write, 6 of 28 bytes: File too large\n" + value +
            ": short write, 6 of 7 bytes: File too large\n" + raw + ": written again\n" + value +
            ": written again\n" + raw + ": short write, 6 of 28 bytes: File too large\n" + value +
            ": short write, 6 of 7 bytes: File too large\n$");
}

}  // namespace
