// Configured names whose files would be another device's: the end of the
// listing does not take them, and says why.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/sys.h"
#include "control/cycle.h"
#include "testutil.h"

namespace {

// Runs the end of the listing on a device table filled by hand and checks which configured names
// survive. Each case's IDs and configuration text go into a Run, end_of_listing is called once,
// and the resulting idn entries and trace are compared with the expected ones. When two configured
// device names clash over a file, both are dropped and both devices write under their IDs.
struct NamesCase {
    const char* what;
    // Position counts: element p becomes table entry p, the number shown as idn[p] in the
    // messages.
    std::vector<std::string> ids;    // the listing, in table order
    std::string config;
    // An empty string means the entry has no name in use, so its files go under its ID.
    std::vector<std::string> names;  // idn after the end of the listing
    std::vector<std::string> trace;  // lines that must appear
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NamesCase.
void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.what; }

const char* const A = "28FF3A017FFF0C10";
const char* const B = "28FF3A017FFF0C11";
const char* const C = "10A1B2C3D4000008";

// A name claims several files: "meter" has the mailbox metero.txt, which is also the raw file of
// "metero", so neither is taken. Falling back to an ID can cause a new clash: once "kitchen" is
// refused, A writes under its ID, and C, named with that very ID, must be refused too.
std::vector<NamesCase> names_cases() {
    // Strings rather than the bare pointers, so that + can join them with literals.
    const std::string a = A, b = B, c = C;
    return {
        {"distinct names", {A, B}, a + ";kitchen\n" + b + ";kitchenx\n", {"kitchen", "kitchenx"}, {}},
        {"raw file into the mailbox of another", {A, B}, a + ";meter;KX-PC\n" + b + ";metero\n", {"", ""},
         {"idn[1]=metero not taken: metero.txt is also the mailbox of meter; files under " + b + "\n",
          "idn[0]=meter not taken: metero.txt is also the raw file of metero; files under " + a + "\n"}},
        {"raw file into the value file of another", {A, B}, a + ";kitchen\n" + b + ";kitchenv\n", {"", ""},
         {"idn[1]=kitchenv not taken: kitchenv.txt is also the value file of kitchen; files under " + b + "\n",
          "idn[0]=kitchen not taken: kitchenv.txt is also the raw file of kitchenv; files under " + a + "\n"}},
        {"raw file into the EEPROM log of another", {A, B, C}, a + ";kitchen\n" + b + ";kitchene\n" + c + ";cellar\n",
         {"", "", "cellar"},
         {"idn[1]=kitchene not taken: kitchene.txt is also the EEPROM log of kitchen; files under " + b + "\n",
          "idn[0]=kitchen not taken: kitchene.txt is also the raw file of kitchene; files under " + a + "\n"}},
        {"the error log", {A, B}, a + ";err\n" + b + ";error\n", {"", "error"},
         {"idn[0]=err not taken: err.txt is the error log; files under " + a + "\n"}},
        {"the same name twice", {A, B, C}, a + ";kitchen\n" + b + ";kitchen\n" + c + ";cellar\n",
         {"", "", "cellar"},
         {"idn[0]=kitchen not taken: the device " + b + " writes the same files; files under " + a + "\n",
          "idn[1]=kitchen not taken: the device " + a + " writes the same files; files under " + b + "\n"}},
        {"the same device listed twice", {A, A}, a + ";kitchen\n", {"kitchen", "kitchen"}, {}},
        {"a name that is another device's ID", {A, B}, a + ";" + b + "\n", {"", ""},
         {"idn[0]=" + b + " not taken: the device " + b + " writes the same files; files under " + a + "\n"}},
        // Both go under their IDs, and A's ID is then C's name.
        {"a second round with the IDs", {A, B, C}, a + ";kitchen\n" + b + ";kitchenv\n" + c + ";" + a + "\n",
         {"", "", ""},
         {"idn[0]=kitchen not taken: kitchenv.txt is also the raw file of kitchenv; files under " + a + "\n",
          "idn[1]=kitchenv not taken: kitchenv.txt is also the value file of kitchen; files under " + b + "\n",
          "idn[2]=" + a + " not taken: the device " + a + " writes the same files; files under " + c + "\n"}},
        // The pulse inputs' value files, once the listing had its pulse-counter line.
        {"a pulse input's value file", {A, "S01", "S02", B}, a + ";heatingv\n" + b + ";water\nS01;heating;800\n"
         "S02;water;1000\n", {"", "", "", ""},
         {"idn[0]=heatingv not taken: heatingv.txt is also the value file of the pulse input heating; files under " +
              a + "\n",
          "idn[3]=water not taken: waterv.txt is also the value file of the pulse input water; files under " + b +
              "\n"}},
        {"pulse inputs named by default", {A, "S01", "S02"}, a + ";S02v\n", {"", "", ""},
         {"idn[0]=S02v not taken: S02v.txt is also the value file of S02; files under " + a + "\n"}},
        {"no pulse-counter line in the listing", {A, B}, a + ";heatingv\n" + b + ";water\nS01;heating;800\n",
         {"heatingv", "water"}, {}},
    };
}

// GoogleTest builds a new fixture per case, so no table entry or trace text carries over.
struct Names : ::testing::TestWithParam<NamesCase> {
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
};

TEST_P(Names, AtTheEndOfTheListing) {
    const NamesCase& c = GetParam();
    // The text goes straight into the Run, so no configuration file or restart turn is needed.
    snprintf(r->conf, sizeof r->conf, "%s", c.config.c_str());
    for (size_t p = 0; p < c.ids.size(); ++p) snprintf(r->id[p], kIdSize, "%s", c.ids[p].c_str());
    // Must match the number of IDs copied above, since idi is the count of entries in the table.
    r->idi = static_cast<int>(c.ids.size());
    r->state = kListing;
    end_of_listing(*r);
    EXPECT_EQ(r->state, kPolling);
    for (size_t p = 0; p < c.names.size(); ++p) EXPECT_STREQ(r->idn[p], c.names[p].c_str()) << "entry " << p;
    std::string t = fs.take();
    for (const auto& line : c.trace) EXPECT_NE(t.find(line), std::string::npos) << line << "\nin:\n" << t;
    // Refusals must match in number too, so an unexpected one fails the case; each expected line
    // therefore has to contain this phrase exactly once.
    EXPECT_EQ(count(t, " not taken: "), c.trace.size()) << t;
}

INSTANTIATE_TEST_SUITE_P(Table, Names, ::testing::ValuesIn(names_cases()), [](const auto& info) {
    std::string n = info.param.what;
    // Test names allow only letters, digits and underscores: "the error log" becomes
    // "the_error_log". Descriptions must still differ after this, as duplicate names are rejected.
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

}  // namespace
