#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "config/lookup.h"
#include "base/sys.h"
#include "testutil.h"

namespace {

const char* const kId = "28FF3A017FFF0C10";

// A Run with a configuration text filled in directly and the trace captured.
struct Lookup : ::testing::Test {
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();

    // Copies text (which may hold NULs of its own) into conf; the rest of
    // the buffer stays zero.
    void conf(const std::string& text) {
        ASSERT_LE(text.size(), static_cast<size_t>(kConfLen));
        memset(r->conf, 0, sizeof r->conf);
        memcpy(r->conf, text.data(), text.size());
    }
    void device(int p, const char* id) { strcpy(r->id[p], id); }
    // Both lookups for entry p, as the end of listing and the poll step
    // run them; sbm starts out holding an older model.
    void both(int p) {
        name_lookup(*r, p);
        strcpy(r->sbm, "KX-OLD");
        r->idi = p;
        board_lookup(*r);
    }
};

struct DeviceCase {
    const char* what;
    std::string text;
    const char* name;
    const char* sbm;
};

TEST_F(Lookup, DeviceLines) {
    const std::string id = kId;
    const DeviceCase cases[] = {
        {"name and model", id + ";kitchen;KX-ENV\n", "kitchen", "KX-ENV"},
        {"single field is name and model", id + ";KX-ENV\n", "KX-ENV", "KX-ENV"},
        {"name with a blank", id + ";living room\n", "living room", ""},
        {"empty name", id + ";;kitchen\n", "", ""},
        {"blank after the ID", id + " ;kitchen\n", "", ""},
        {"# withdraws the model", id + ";kitchen;KX-ENV # boiler\n", "kitchen", ""},
        {"model of 3 characters", id + ";kitchen;KX-\n", "kitchen", ""},
        {"KX without the dash", id + ";kitchen;KXENV\n", "kitchen", ""},
        {"KX and another mark", id + ";kitchen;KX_PC\n", "kitchen", ""},
        {"model of exactly 4", id + ";kitchen;KX-A\n", "kitchen", "KX-A"},
        {"trailing blank stays in the model", id + ";kitchen;KX-ENV \n", "kitchen", "KX-ENV "},
        {"line starting with #", "#" + id + ";kitchen;KX-ENV\n", "kitchen", "KX-ENV"},
        {"middle field is no model", id + ";kitchen;KX-ENV;cellar\n", "kitchen", ""},
        {"line without ;", id + "KX-ENV\n", "", ""},
        {"name of 20 characters", id + ";abcdefghijklmnopqrst;KX-ENV\n", "abcdefghijklmnop", "KX-ENV"},
        {"CRLF name", id + ";kitchen\r\nnext;KX-ENV\r\n", "kitchen", ""},
        {"CRLF model", id + ";kitchen;KX-ENV\r\n", "kitchen", "KX-ENV"},
        {"tab ends the line", id + ";kitchen;KX-ENV\tx\n", "kitchen", "KX-ENV"},
        {"comment hides the line", "# " + id + " is the kitchen\n" + id + ";kitchen;KX-ENV\n", "", ""},
        {"later lines are found", "x;y\n\n" + std::string("10A1B2C3D4000008;hall\n") + id + ";kitchen;KX-ENV\n", "kitchen", "KX-ENV"},
        {"letter case counts", "28ff3a017fff0c10;kitchen;KX-ENV\n", "", ""},
        {"ID absent", "10A1B2C3D4000008;hall;KX-ENV\n", "", ""},
        {"empty text", "", "", ""},
        {"model longer than 35 is cut", id + ";pump;KX-0123456789abcdefghijklmnopqrstuvwxyz\n", "pump",
         "KX-0123456789abcdefghijklmnopqrstuv"},
        {"model of exactly 35", id + ";pump;KX-0123456789abcdefghijklmnopqrstuv\n", "pump",
         "KX-0123456789abcdefghijklmnopqrstuv"},
        {"name with / is refused", id + ";../etc;KX-ENV\n", "", "KX-ENV"},
        {"/ past the 16th character is not stored", id + ";abcdefghijklmnop/x\n", "abcdefghijklmnop", ""},
        {"UTF-8 name", id + ";K\xc3\xbc" "che S\xc3\xbc" "d;KX-ENV\n", "K\xc3\xbc" "che S\xc3\xbc" "d", "KX-ENV"},
        {"UTF-8 model", id + ";x;KX-\xc3\xa9t\xc3\xa9\n", "x", "KX-\xc3\xa9t\xc3\xa9"},
        {"device line without line end", id + ";kitchen;KX-ENV", "kitchen", "KX-ENV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conf(c.text);
        device(0, kId);
        strcpy(r->idn[0], "stale");
        both(0);
        EXPECT_STREQ(r->idn[0], c.name);
        EXPECT_STREQ(r->sbm, c.sbm);
        // Outside debug mode only a taken name is traced.
        std::string want = c.name[0] ? std::string("idn[0]=") + c.name + "\n" : "";
        EXPECT_EQ(fs.take(), want);
        // The same from the text and the ID alone, without a trace.
        char name[kIdSize] = "stale", sbm[kSbmSize] = "KX-OLD";
        EXPECT_EQ(config_name(r->conf, kId, name), c.name[0] != 0);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(config_model(r->conf, kId, sbm), c.sbm[0] != 0);
        EXPECT_STREQ(sbm, c.sbm);
        EXPECT_EQ(fs.take(), "");
    }
}

TEST_F(Lookup, ModelOfThePreviousDeviceDoesNotLeakIntoAShorterOne) {
    conf(std::string("28FF3A017FFF0C11;cellar;KX-ENV\n") + kId + ";hall;KX-EN\n");
    device(1, "28FF3A017FFF0C11");
    device(0, kId);
    r->idi = 1;
    board_lookup(*r);
    EXPECT_STREQ(r->sbm, "KX-ENV");
    r->idi = 0;
    board_lookup(*r);
    EXPECT_STREQ(r->sbm, "KX-EN");
    EXPECT_EQ(memcmp(r->sbm, "KX-EN\0", 6), 0);
}

TEST_F(Lookup, PulseInputEntriesGetNeitherNameNorModel) {
    const std::string lines = std::string(kId) + ";kitchen;KX-ENV\nS01;heating;800\nS02;water;1000";
    for (const char* end : {"\n", "", "\r\n"}) {
        SCOPED_TRACE(std::string("end ") + (end[0] ? (end[0] == '\n' ? "LF" : "CRLF") : "none"));
        conf(lines + end);
        device(0, kId);
        device(1, "S01");
        device(2, "S02");
        for (int p = 2; p >= 0; --p) name_lookup(*r, p);
        EXPECT_STREQ(r->idn[0], "kitchen");
        EXPECT_STREQ(r->idn[1], "");
        EXPECT_STREQ(r->idn[2], "");
        for (int p = 1; p <= 2; ++p) {
            strcpy(r->sbm, "KX-OLD");
            r->idi = p;
            board_lookup(*r);
            EXPECT_STREQ(r->sbm, "");
        }
        EXPECT_EQ(fs.take(), "idn[0]=kitchen\n");
    }
}

// A short key puts the 16-character position past the text's NUL. What lies
// beyond it in the buffer must not be read as a name.
TEST_F(Lookup, NothingBeyondTheTextsEndIsRead) {
    std::string text = "S02;abc";
    text += '\0';
    text += "xxxxxxxx;trap;KX-TRAP\n";  // ";" lands on index 16
    ASSERT_EQ(text[16], ';');
    conf(text);
    device(0, "S02");
    both(0);
    EXPECT_STREQ(r->idn[0], "");
    EXPECT_STREQ(r->sbm, "");
    EXPECT_EQ(fs.take(), "");

    // The same trap after a device line that ends with the text.
    text = std::string(kId) + ";kitchen";
    text += '\0';
    text += ";KX-TRAP\n";
    conf(text);
    device(0, kId);
    both(0);
    EXPECT_STREQ(r->idn[0], "kitchen");
    EXPECT_STREQ(r->sbm, "");
}

TEST_F(Lookup, EmptyIdFindsNothing) {
    conf(";kitchen;KX-ENV\n");
    device(0, "");
    both(0);
    EXPECT_STREQ(r->idn[0], "");
    EXPECT_STREQ(r->sbm, "");
}

// The longest configuration: 100000 bytes, the last of them ending the last
// line without a line end.
TEST_F(Lookup, FullSizeConfiguration) {
    const std::string dev = std::string(kId) + ";kitchen;KX-ENV";
    const std::string s02 = "S02;water;1000";
    const struct {
        const char* what;
        std::string head, tail;
    } layouts[] = {
        {"device line last", "", s02 + "\n" + dev},
        {"S02 line last", "", dev + "\n" + s02},
        // The model trace then prints nearly all of the text after the model.
        {"device line first", dev + "\n", s02},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        std::string filler;
        while (filler.size() < static_cast<size_t>(kConfLen)) {
            filler += "# room for more devices ";
            filler += static_cast<char>('a' + filler.size() % 26);
            filler += '\n';
        }
        filler.resize(kConfLen - l.head.size() - l.tail.size() - 1);
        filler += '\n';
        const std::string text = l.head + filler + l.tail;
        ASSERT_EQ(text.size(), static_cast<size_t>(kConfLen));
        conf(text);
        ASSERT_EQ(strlen(r->conf), static_cast<size_t>(kConfLen));
        device(0, kId);
        device(1, "S02");
        both(0);
        EXPECT_STREQ(r->idn[0], "kitchen");
        EXPECT_STREQ(r->sbm, "KX-ENV");
        both(1);
        EXPECT_STREQ(r->idn[1], "");
        EXPECT_STREQ(r->sbm, "");
        fs.take();

        // In debug mode the texts are traced whole, not cut to what fits
        // one formatted trace line.
        r->dbg = 1;
        name_lookup(*r, 0);
        std::string t = fs.take();
        const std::string conf_line = "conf=" + text + "n=0,id=" + kId + "\n";
        EXPECT_TRUE(t.compare(0, conf_line.size(), conf_line) == 0);
        EXPECT_NE(t.find("kitchenidn[0]=kitchen\n\nname=kitchen\n"), std::string::npos);

        r->idi = 0;
        board_lookup(*r);
        t = fs.take();
        const size_t s = text.find(";KX-ENV");
        const std::string model = "mpos=" + std::to_string(s) + ",epos=" + std::to_string(s + 6) + "," +
                                  text.substr(s) + "\nsbm=KX-ENV:";
        EXPECT_TRUE(t.compare(0, 6 + text.size(), "stack=" + text) == 0);
        EXPECT_TRUE(t.size() >= model.size() && t.compare(t.size() - model.size(), model.size(), model) == 0);
        r->dbg = 0;
    }
}

std::string spop(const Run& r, const char* match) {
    unsigned m = static_cast<unsigned>(reinterpret_cast<intptr_t>(match));
    unsigned c = static_cast<unsigned>(reinterpret_cast<intptr_t>(r.conf));
    return std::to_string(static_cast<int>(m)) + "," + std::to_string(static_cast<int>(c)) + "," +
           std::to_string(static_cast<int>(m - c));
}

TEST_F(Lookup, DebugTraces) {
    const std::string text = std::string("# boiler\n") + kId + ";kitchen;KX-ENV\n" +
                             "28FF3A017FFF0C11;abcdefghijklmnopqrst;KX-ENV # old\n" +
                             "28FF3A017FFF0C12;;KX-ENV\n";
    conf(text);
    r->dbg = 1;
    const std::string c = "conf=" + text;
    const std::string st = "stack=" + text;

    // Name taken: the match at 9, the ";" 16 places on.
    device(0, kId);
    name_lookup(*r, 0);
    EXPECT_EQ(fs.take(), c + "n=0,id=" + kId + "\nmpos=25,epos=25,putchar:\nkitchenidn[0]=kitchen\n\nname=kitchen\n");
    r->idi = 0;
    board_lookup(*r);
    EXPECT_EQ(fs.take(), st + ",needle=" + kId + ",spop=" + spop(*r, r->conf + 9) +
                             "\nmpos=9,epos=9,putchar:\n" + kId + ";kitchen;KX-ENV\n" +
                             "mpos=33,epos=39," + text.substr(33) + "\nsbm=KX-ENV:");

    // A long name: all of it echoed, 16 characters kept; the "#" stops the
    // model scan right where it stands, echo included.
    device(1, "28FF3A017FFF0C11");
    name_lookup(*r, 1);
    EXPECT_EQ(fs.take(), c + "n=1,id=28FF3A017FFF0C11\nmpos=57,epos=57,putchar:\n"
                             "abcdefghijklmnopqrstidn[1]=abcdefghijklmnop\n\nname=abcdefghijklmnop\n");
    r->idi = 1;
    board_lookup(*r);
    EXPECT_EQ(fs.take(), st + ",needle=28FF3A017FFF0C11,spop=" + spop(*r, r->conf + 41) +
                             "\nmpos=41,epos=41,putchar:\n28FF3A017FFF0C11;abcdefghijklmnopqrst;KX-ENV ");
    EXPECT_STREQ(r->sbm, "");

    // No name taken: no echo and no idn line.
    device(2, "28FF3A017FFF0C12");
    name_lookup(*r, 2);
    EXPECT_EQ(fs.take(), c + "n=2,id=28FF3A017FFF0C12\nmpos=108,epos=108,putchar:\n\nname=\n");

    // No match: only the first line of each lookup.
    device(3, "10A1B2C3D4000008");
    name_lookup(*r, 3);
    EXPECT_EQ(fs.take(), c + "n=3,id=10A1B2C3D4000008\n");
    r->idi = 3;
    board_lookup(*r);
    EXPECT_EQ(fs.take(), st + ",needle=10A1B2C3D4000008,spop=" + spop(*r, nullptr) + "\n");

    // A line longer than one formatted trace line is echoed whole.
    const std::string longline = std::string(kId) + ";" + std::string(5000, 'n') + ";KX-ENV";
    conf(longline + "\n");
    device(0, kId);
    name_lookup(*r, 0);
    EXPECT_NE(fs.take().find("putchar:\n" + std::string(5000, 'n') + "idn[0]=nnnnnnnnnnnnnnnn\n"), std::string::npos);
    r->idi = 0;
    board_lookup(*r);
    EXPECT_NE(fs.take().find("putchar:\n" + longline + "\nmpos=5017,epos=5023,;KX-ENV\n\nsbm=KX-ENV:"),
              std::string::npos);

    // A line whose last field is no model: echo and line end, nothing more.
    conf(std::string(kId) + ";kitchen\n");
    r->idi = 0;
    board_lookup(*r);
    EXPECT_EQ(fs.take(), "stack=" + std::string(kId) + ";kitchen\n,needle=" + kId + ",spop=" + spop(*r, r->conf) +
                             "\nmpos=0,epos=0,putchar:\n" + kId + ";kitchen\n");
}

struct EleCase {
    const char* text;
    const char* key;
    int n;
    const char* want;  // null: a null result
};

TEST(StrEle, Fields) {
    const std::string longtok = "S01;" + std::string(96, 'a') + ";tail\n";
    const std::string cut = std::string(96, 'a');
    const EleCase cases[] = {
        {"S01;heating;800\n", "S01", 1, "heating"},
        {"S01;heating;800\n", "S01", 2, "800"},
        {"S01;heating;800\n", "S01", 3, nullptr},
        {"S01;heating;800\n", "S01", 0, "S01"},
        {"S01;;800\n", "S01", 1, nullptr},
        {"S01;heating;\n", "S01", 2, nullptr},
        {"S01;main meter;800\n", "S01", 1, "main"},
        {"S01;main meter;800\n", "S01", 2, nullptr},
        {"x=S01;a\n", "S01", 0, "x=S01"},
        {"x=S01;a\n", "S01", 1, "a"},
        {"S01;heating;800\r\nS02;water;1000\r\n", "S01", 2, "800"},
        {"S01;heating;800\r\nS02;water;1000\r\n", "S02", 2, "1000"},
        {"S01;heating;800\r\nS02;water;1000", "S02", 2, "1000"},
        {"meters:\tS02;water;1000 # cold", "S02", 1, "water"},
        {"S01;heating;800;spare\n", "S01", 2, "800"},
        {"S01;K\xc3\xbc" "che;800\n", "S01", 1, "K\xc3\xbc" "che"},
        {"S01;heating;800\n", "S02", 1, ""},
        {"", "S02", 1, ""},
        {longtok.c_str(), "S01", 1, cut.c_str()},
        {longtok.c_str(), "S01", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.key + " / " + std::to_string(c.n));
        const char* got = str_ele(c.text, c.key, ';', c.n);
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
    }
}

TEST(StrEle, AbsentKeyGivesTheEmptyTextRightAfterAField) {
    const char* text = "S01;heating;800\n";
    const char* a = str_ele(text, "S01", ';', 1);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "heating");
    const char* b = str_ele(text, "S02", ';', 1);
    EXPECT_EQ(b, a);  // one shared buffer
    EXPECT_STREQ(b, "");
    // A null result after a field leaves nothing the caller should read, and
    // the next absent key still clears the buffer.
    EXPECT_EQ(str_ele(text, "S01", ';', 3), nullptr);
    EXPECT_STREQ(str_ele(text, "S02", ';', 2), "");
}

}  // namespace
