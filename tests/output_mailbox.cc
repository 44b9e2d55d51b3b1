#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "output/mailbox.h"
#include "testutil.h"

namespace {

constexpr const char* kNoFile = "<no file>";
constexpr time_t kDay = 20000L * 86400;  // some midnight UTC
constexpr bool kFree = true;    // no EEPROM command taken in this cycle yet
constexpr bool kTaken = false;  // one taken already

struct Mailbox : ::testing::Test {
    TempDir out;
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
    std::string box;  // device 5's mailbox file

    void SetUp() override {
        snprintf(r->outdir, sizeof r->outdir, "%s/", out.path.c_str());
        for (int p = 0; p < 6; ++p) snprintf(r->id[p], kIdSize, "28FF3A017FFF0C%02d", p);
        strcpy(r->idn[5], "pump");
        strcpy(r->idn[3], "boiler");
        box = out.file("pumpo.txt");
        strcpy(r->eepcmd, "0;99;99");  // from an earlier cycle
    }
    // The poll command as the poll step has begun it; true when an EEPROM
    // command is taken. The step never changes the EEPROM marker.
    bool step(int idi, bool eeprom_free) {
        r->idi = idi;
        snprintf(r->rxbuf, sizeof r->rxbuf, "$%u", idi);
        int eep = r->eep;
        bool taken = mailbox_step(*r, eeprom_free);
        EXPECT_EQ(r->eep, eep);
        return taken;
    }
};

struct MailboxCase {
    const char* what;
    std::string file;  // kNoFile: none
    const char* sbm;
    bool eeprom_free;  // kFree or kTaken
    time_t clock;      // seconds after midnight UTC, kDay added
    int dbg;
    const char* command;
    std::string after;   // the file afterwards
    int resreq;
    bool taken;          // an EEPROM command taken
    const char* eepcmd;  // EEPROM command text afterwards
    std::string trace;   // "@" stands for the mailbox path
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of MailboxCase;
// failures then show the label and not a dump of bytes.
void PrintTo(const MailboxCase& c, std::ostream* os) { *os << c.what; }

// 40 characters, more than the 32 that the expected trace repeats; the command still takes just
// the first seven.
const std::string kText40 = "1;0A;FF;0123456789abcdefghijklmnopqrstuv";

const MailboxCase kCases[] = {
    {"no file", kNoFile, "", kFree, 420, 1, "$5", kNoFile, 0, false, "0;99;99", ""},
    {"no file, board in window", kNoFile, "KX-H", kFree, 420, 1, "$5", kNoFile, 0, false, "0;99;99", ""},
    {"on", "1\n", "", kFree, 0, 0, "$5;11", "1\n", 0, false, "0;99;99", ""},
    {"on without line end", "1", "", kFree, 0, 0, "$5;11", "1", 0, false, "0;99;99", ""},
    {"off", "0\n", "", kFree, 0, 0, "$5;00", "0\n", 0, false, "0;99;99", ""},
    {"empty file", "", "", kFree, 0, 0, "$5;00", "", 0, false, "0;99;99", ""},
    {"x without line end", "x", "", kFree, 0, 0, "$5;00", "x", 0, false, "0;99;99", ""},
    {"blank and 1", " 1\n", "", kFree, 0, 0, "$5;00", " 1\n", 0, false, "0;99;99", ""},
    {"no board, in window", "1\n", "", kFree, 420, 1, "$5;11", "1\n", 0, false, "0;99;99", ""},
    {"board on, 420", "1\n", "KX-H", kFree, 420, 1, "$5;33", "1\n", 0, false, "0;99;99", "timesync 420\n"},
    {"board off, 420", "0\n", "KX-PC", kTaken, 420, 0, "$5;22", "0\n", 0, false, "0;99;99", ""},
    {"board on, 360", "1\n", "KX-H", kFree, 360, 1, "$5;11", "1\n", 0, false, "0;99;99", "timesync 360\n"},
    {"board on, 361", "1\n", "KX-H", kFree, 361, 1, "$5;33", "1\n", 0, false, "0;99;99", "timesync 361\n"},
    {"board off, 361", "0\n", "KX-PC", kFree, 361, 0, "$5;22", "0\n", 0, false, "0;99;99", ""},
    {"board on, 361 a day later", "1\n", "KX-H", kFree, 86400 + 361, 1, "$5;33", "1\n", 0, false, "0;99;99",
     "timesync 361\n"},
    {"board on, 539", "1\n", "KX-H", kFree, 539, 1, "$5;33", "1\n", 0, false, "0;99;99", "timesync 539\n"},
    {"board on, 540", "1\n", "KX-H", kFree, 540, 1, "$5;11", "1\n", 0, false, "0;99;99", "timesync 540\n"},
    {"board off, 540", "0\n", "KX-H", kFree, 540, 0, "$5;00", "0\n", 0, false, "0;99;99", ""},
    {"reset", "r\n", "", kFree, 0, 0, "$5", "0\n", 1, false, "0;99;99", ""},
    {"reset without line end", "r", "", kFree, 0, 0, "$5", "0\n", 1, false, "0;99;99", ""},
    {"reset with more after it", "rx\n", "", kFree, 0, 0, "$5", "0\n", 1, false, "0;99;99", ""},
    {"reset, board in window", "r\n", "KX-H", kTaken, 420, 1, "$5", "0\n", 1, false, "0;99;99", ""},
    {"EEPROM command", "1;0A;FF\n", "", kFree, 0, 0, "$5;1;0A;FF", "1\n", 0, true, "1;0A;FF", ""},
    {"EEPROM command, board in window", "1;0A;FF\n", "KX-H", kFree, 420, 1, "$5;1;0A;FF", "1\n", 0, true, "1;0A;FF",
     "\n\neep r/w, fn=@=1;0A;FF\n,"},
    // Whether one was taken is the cycle's to say (the reply logged, or
    // another device's awaited): the command waits in the file.
    {"EEPROM command, one taken in this cycle", "1;0A;FF\n", "", kTaken, 0, 0, "$5", "1;0A;FF\n", 0, false, "0;99;99",
     ""},
    {"EEPROM command, one taken, board in window", "1;0A;FF\n", "KX-H", kTaken, 420, 1, "$5", "1;0A;FF\n", 0, false,
     "0;99;99", ""},
    {"fifth character the line end", "1;0A\n", "", kFree, 0, 0, "$5", "1;0A\n", 0, false, "0;99;99", ""},
    {"second character only", "1;", "KX-H", kFree, 420, 1, "$5", "1;", 0, false, "0;99;99", ""},
    {"EEPROM command of a reset", "r;0A;FF\n", "", kFree, 0, 0, "$5;r;0A;FF", "r\n", 0, true, "r;0A;FF", ""},
    // A control byte among the seven characters would reach the adapter as
    // a command of its own: no EEPROM command, the file left as it is.
    {"line end as seventh character", "1;0A;F\n", "", kFree, 0, 0, "$5", "1;0A;F\n", 0, false, "0;99;99", ""},
    {"line end as third character", "1;\n0;FF\n", "", kFree, 0, 0, "$5", "1;\n0;FF\n", 0, false, "0;99;99", ""},
    {"carriage return", "1;0A;\rF\n", "", kFree, 0, 1, "$5", "1;0A;\rF\n", 0, false, "0;99;99", ""},
    {"tab", "1;\tA;FF\n", "", kFree, 0, 0, "$5", "1;\tA;FF\n", 0, false, "0;99;99", ""},
    {"delete", "1;0A;F\x7f", "", kFree, 0, 0, "$5", "1;0A;F\x7f", 0, false, "0;99;99", ""},
    {"NUL", std::string("1;0A;F\0", 7), "", kFree, 0, 0, "$5", std::string("1;0A;F\0", 7), 0, false,
     "0;99;99", ""},
    {"control byte first", "\x01;0A;FF\n", "", kFree, 0, 0, "$5", "\x01;0A;FF\n", 0, false, "0;99;99", ""},
    {"five characters only", "1;0A;", "", kFree, 0, 0, "$5", "1;0A;", 0, false, "0;99;99", ""},
    {"six characters only", "1;0A;F", "", kFree, 0, 0, "$5", "1;0A;F", 0, false, "0;99;99", ""},
    {"control byte after the seventh", "1;0A;FF\r\n", "", kFree, 0, 0, "$5;1;0A;FF", "1\n", 0, true, "1;0A;FF", ""},
    {"byte above 0x7F", "1;0A;F\xC3", "", kFree, 0, 0, "$5;1;0A;F\xC3", "1\n", 0, true, "1;0A;F\xC3", ""},
    {"seven characters, no line end", "1;0A;FF", "", kFree, 0, 0, "$5;1;0A;FF", "1\n", 0, true, "1;0A;FF", ""},
    {"file of 40 characters", kText40, "", kFree, 0, 1, "$5;1;0A;FF", "1\n", 0, true, "1;0A;FF",
     "\n\neep r/w, fn=@=" + kText40.substr(0, 32) + ","},
};

// gtest builds a new fixture for each case, so no file, eep or eepcmd carries over from one row to
// the next.
struct MailboxTable : Mailbox, ::testing::WithParamInterface<MailboxCase> {};

TEST_P(MailboxTable, Command) {
    const MailboxCase& c = GetParam();
    if (c.file != kNoFile) write_text(box, c.file);
    strcpy(r->sbm, c.sbm);
    r->dbg = c.dbg;
    fs.clock = kDay + c.clock;
    EXPECT_EQ(step(5, c.eeprom_free), c.taken);
    EXPECT_STREQ(r->rxbuf, c.command);
    if (c.after == kNoFile)
        EXPECT_FALSE(file_exists(box));
    else
        EXPECT_EQ(read_file(box), c.after);
    EXPECT_EQ(r->resreq, c.resreq);
    EXPECT_STREQ(r->eepcmd, c.eepcmd);
    EXPECT_EQ(r->fn, box);
    std::string trace = c.trace;
    for (size_t at; (at = trace.find('@')) != std::string::npos;) trace.replace(at, 1, box);
    EXPECT_EQ(fs.take(), trace);
}

INSTANTIATE_TEST_SUITE_P(Table, MailboxTable, ::testing::ValuesIn(kCases), CaseName());

TEST_F(Mailbox, UnnamedDeviceUsesItsId) {
    std::string f = out.file(std::string(r->id[4]) + "o.txt");
    write_text(f, "1\n");
    step(4, kFree);
    EXPECT_STREQ(r->rxbuf, "$4;11");
    EXPECT_EQ(r->fn, f);
}

TEST_F(Mailbox, ResetLeavesOffForTheNextPoll) {
    write_text(box, "r;0A;FF\n");
    EXPECT_TRUE(step(5, kFree));
    EXPECT_STREQ(r->rxbuf, "$5;r;0A;FF");
    // The repeated poll while the EEPROM reply is awaited reads the rest.
    EXPECT_FALSE(step(5, kTaken));
    EXPECT_STREQ(r->rxbuf, "$5");
    EXPECT_EQ(r->resreq, 1);
    EXPECT_FALSE(step(5, kTaken));
    EXPECT_STREQ(r->rxbuf, "$5;00");
}

// A command not taken stays in its file, whole, for a later cycle; the
// command taken keeps its text until the next is taken.
TEST_F(Mailbox, OneEepromCommandPerCycle) {
    write_text(box, "1;0A;FF\n");
    write_text(out.file("boilero.txt"), "0;1B;00\n");
    EXPECT_TRUE(step(5, kFree));
    EXPECT_STREQ(r->rxbuf, "$5;1;0A;FF");
    EXPECT_FALSE(step(5, kTaken));  // polled again until the reply comes
    EXPECT_STREQ(r->rxbuf, "$5;11");
    EXPECT_FALSE(step(3, kTaken));  // the reply has been logged
    EXPECT_STREQ(r->rxbuf, "$3");
    EXPECT_EQ(read_file(out.file("boilero.txt")), "0;1B;00\n");
    EXPECT_STREQ(r->eepcmd, "1;0A;FF");
    // The next cycle takes it.
    EXPECT_TRUE(step(3, kFree));
    EXPECT_STREQ(r->rxbuf, "$3;0;1B;00");
    EXPECT_STREQ(r->eepcmd, "0;1B;00");
}

// Anything but a regular file is no order, and is not touched: a FIFO would
// block the read for ever, a symlink would have the rewrite truncate its
// target.
TEST_F(Mailbox, OnlyARegularFileIsAnOrder) {
    std::string target = out.path + "/target";
    const struct {
        const char* what;
        const char* kind;
        std::function<int()> plant;
    } cases[] = {
        {"directory", "directory", [&] { return mkdir(box.c_str(), 0755); }},
        {"FIFO", "FIFO", [&] { return mkfifo(box.c_str(), 0644); }},
        {"symlink to an order", "symlink", [&] {
             write_text(target, "r\n");
             return symlink(target.c_str(), box.c_str());
         }},
        {"symlink to an EEPROM command", "symlink", [&] {
             write_text(target, "1;0A;FF\n");
             return symlink(target.c_str(), box.c_str());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.plant(), 0);
        std::string before = read_file(target);
        EXPECT_FALSE(step(5, kFree));
        EXPECT_STREQ(r->rxbuf, "$5");
        EXPECT_EQ(r->resreq, 0);
        EXPECT_EQ(read_file(target), before);
        EXPECT_EQ(fs.take(), box + ": not a regular file (" + c.kind + "), left alone\n");
        ASSERT_EQ(system(("rm -rf '" + box + "'").c_str()), 0);
    }
}

TEST_F(Mailbox, FileThatCannotBeWrittenCountsAsAbsent) {
    write_text(box, "r\n");
    ASSERT_EQ(chmod(box.c_str(), 0444), 0);
    ASSERT_EQ(chmod(out.path.c_str(), 0755), 0);
    // Root may write any file: the step then runs as an ordinary user.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            step(5, kFree);
            _exit(strcmp(r->rxbuf, "$5") == 0 && r->resreq == 0 && read_file(box) == "r\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
