#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

INSTANTIATE_TEST_SUITE_P(Table, Files, ::testing::ValuesIn(files_cases()), [](const auto& info) {
    std::string n = info.param.what;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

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
    // An open of debug.txt would fail and end the program.
    ASSERT_EQ(mkdir(work.file("debug.txt").c_str(), 0755), 0);
    line(kMatched, kCheckMatch);
    EXPECT_EQ(read_file(out.file("kitchenv.txt")), "25.000\n");
    r->dbg = 1;
    EXPECT_EXIT(line(kMatched, kCheckMatch), ::testing::ExitedWithCode(255), "^debug\\.txt: ");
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

struct DeathCase {
    const char* what;
    const char* dir;  // made a directory, so opening it for writing fails
    int eep;
    int dbg;
    CheckOutcome outcome;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.what; }

const DeathCase kDeaths[] = {
    {"value file", "out/kitchenv.txt", kEepNone, 0, kCheckMatch},
    {"raw file", "out/kitchen.txt", kEepNone, 0, kCheckMatch},
    {"EEPROM log", "out/kitchene.txt", 2, 0, kCheckMatch},
    {"error log", "out/err.txt", kEepNone, 0, kCheckMismatch},
    {"debug log", "debug.txt", kEepNone, 1, kCheckMatch},
};

struct FailingOpen : Output, ::testing::WithParamInterface<DeathCase> {};

TEST_P(FailingOpen, EndsWithPerrorOfThePath) {
    const DeathCase& c = GetParam();
    std::string rel = c.dir;
    std::string full = rel.rfind("out/", 0) == 0 ? out.file(rel.substr(4)) : rel;
    ASSERT_EQ(mkdir(rel.rfind("out/", 0) == 0 ? full.c_str() : work.file(rel).c_str(), 0755), 0);
    r->eep = c.eep;
    r->dbg = c.dbg;
    strcpy(r->eepcmd, "1;0A;FF");
    EXPECT_EXIT(line(c.outcome == kCheckMismatch ? kLong : kMatched, c.outcome), ::testing::ExitedWithCode(255),
                "^" + full + ": ");
}

INSTANTIATE_TEST_SUITE_P(Table, FailingOpen, ::testing::ValuesIn(kDeaths), [](const auto& info) {
    std::string n = info.param.what;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

}  // namespace
