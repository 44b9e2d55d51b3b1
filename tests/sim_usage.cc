// adapter-sim --help: the usage names every option, scenario item and fault
// kind that the simulator takes, from the tables its parsers go by, so that
// a new one without its line in the usage fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "options.h"
#include "testutil.h"

namespace {

// The names that head a line of the usage: the first word of each line
// ("ds18b20 ID TEMP  a DS18B20 ..."), and every leading option of a line
// that lists several ("-h, --help  ...").
std::vector<std::string> line_heads(const std::string& text) {
    std::vector<std::string> heads;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        size_t i = line.find_first_not_of(' ');
        bool first = true;
        while (i != std::string::npos && i < line.size()) {
            size_t j = line.find_first_of(" ,", i);
            if (j == std::string::npos) j = line.size();
            const std::string word = line.substr(i, j - i);
            if (!first && word[0] != '-') break;
            heads.push_back(word);
            if (word[0] != '-') break;
            first = false;
            i = line.find_first_not_of(" ,", j);
            // An option's value ("--log FILE") ends the list of its names.
            if (j < line.size() && line[j] == ' ') break;
        }
    }
    return heads;
}

bool heads_a_line(const std::vector<std::string>& heads, const std::string& name) {
    for (const std::string& h : heads)
        if (h == name) return true;
    return false;
}

TEST(SimUsage, HelpNamesEveryOptionItemAndFaultOnStandardOutput) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        TempDir dir;
        // A --help among other options still only prints the usage.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{QB_SIM, flag},
              std::vector<std::string>{QB_SIM, "--link", dir.file("tty"), flag}}) {
            ProcResult p = run_program(args, dir.path, 5000);
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_EQ(p.err, "");
            EXPECT_EQ(p.out.rfind("usage: adapter-sim ", 0), 0u) << p.out;
            EXPECT_EQ(p.out.find("\npty /dev/"), std::string::npos) << "a simulator was started";
            EXPECT_FALSE(file_exists(dir.file("tty")));

            const std::vector<std::string> heads = line_heads(p.out);
            for (const sim::Option& o : sim::kOptions) EXPECT_TRUE(heads_a_line(heads, o.name)) << o.name;
            for (const char* item : sim::kItemNames) EXPECT_TRUE(heads_a_line(heads, item)) << item;
            for (const sim::FaultName& f : sim::kFaultNames) EXPECT_TRUE(heads_a_line(heads, f.name)) << f.name;
        }
    }
}

// The line heads are read as meant: a word in a line's description or a
// substring of another name does not count.
TEST(SimUsage, LineHeadsAreTheNamesAtTheStartOfLines) {
    const std::vector<std::string> heads = line_heads(
        "usage: adapter-sim --scenario FILE\n"
        "  --log FILE        append to FILE, like --fault\n"
        "  -h, --help        print this\n"
        "  badcrc8           byte 8 not the CRC-8, unlike badcrc\n"
        "  s0 COUNT1 COUNT2  the S0 inputs\n");
    for (const char* name : {"usage:", "--log", "-h", "--help", "badcrc8", "s0"})
        EXPECT_TRUE(heads_a_line(heads, name)) << name;
    for (const char* name : {"--scenario", "FILE", "--fault", "badcrc", "COUNT1", "print"})
        EXPECT_FALSE(heads_a_line(heads, name)) << name;
}

// The tables are those the parsers go by: each name in them is taken (a
// name in a table that its parser has no branch for is refused as unknown),
// and a name in none of them is refused.
TEST(SimUsage, TheParsersTakeEveryNameOfTheirTables) {
    for (const sim::FaultName& f : sim::kFaultNames) {
        const std::string text = std::string("any ") + f.name + (f.ms ? " 5" : "") + " 2";
        sim::Fault got;
        ASSERT_NO_THROW(got = sim::parse_fault(text, "")) << text;
        EXPECT_EQ(got.kind, f.kind) << text;
        EXPECT_EQ(got.ms, f.ms ? 5 : 0) << text;
        EXPECT_EQ(got.left, 2) << text;
    }
    EXPECT_THROW(sim::parse_fault("any sometimes", ""), sim::BadScenario);

    for (const char* item : sim::kItemNames) {
        sim::Bus b;
        try {
            b.load(item, "bus.txt");  // the name alone: too few words for most
        } catch (const sim::BadScenario& e) {
            EXPECT_EQ(std::string(e.what()).find("unknown item"), std::string::npos) << e.what();
        }
    }

    TempDir dir;
    for (const sim::Option& o : sim::kOptions) {
        if (!o.value) continue;  // --help, -h: above
        ProcResult p = run_program({QB_SIM, o.name}, dir.path, 5000);
        EXPECT_EQ(p.status, 2) << o.name;
        EXPECT_EQ(p.err, std::string("adapter-sim: missing value after ") + o.name + "\n");
    }
    ProcResult p = run_program({QB_SIM, "--verbose"}, dir.path, 5000);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err, "adapter-sim: unknown option --verbose (--help lists them)\n");
    EXPECT_EQ(p.out, "");
}

}  // namespace
