#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "control/eeprom.h"
#include "testutil.h"

namespace {

// Entry 3 polled last; entry 1 another device.
constexpr int kPolled = 3;
constexpr int kOther = 1;

struct EepCase {
    const char* what;
    EepEvent event;
    int before;
    int after;
    bool applies;
};

void PrintTo(const EepCase& c, std::ostream* os) { *os << c.what; }

// Every event from every kind of marker: the four transitions, and the
// pairs that must leave the marker alone (one EEPROM command per cycle for
// all devices; only the awaited device's reply or silence ends the wait).
const EepCase kCases[] = {
    {"restart, none taken", kEepRestart, kEepNone, kEepNone, true},
    {"restart, reply logged", kEepRestart, kEepLogged, kEepNone, true},
    {"restart, reply awaited", kEepRestart, kPolled, kEepNone, true},
    {"restart, another's awaited", kEepRestart, kOther, kEepNone, true},
    {"command sent, none taken", kEepSent, kEepNone, kPolled, true},
    {"command sent, reply logged", kEepSent, kEepLogged, kEepLogged, false},
    {"command sent, this one's awaited", kEepSent, kPolled, kPolled, false},
    {"command sent, another's awaited", kEepSent, kOther, kOther, false},
    {"reply, none taken", kEepReplied, kEepNone, kEepNone, false},
    {"reply, reply logged", kEepReplied, kEepLogged, kEepLogged, false},
    {"reply, awaited", kEepReplied, kPolled, kEepLogged, true},
    {"reply, another's awaited", kEepReplied, kOther, kOther, false},
    {"given up, none taken", kEepGivenUp, kEepNone, kEepNone, false},
    {"given up, reply logged", kEepGivenUp, kEepLogged, kEepLogged, false},
    {"given up, awaited", kEepGivenUp, kPolled, kEepLogged, true},
    {"given up, another's awaited", kEepGivenUp, kOther, kOther, false},
};

struct EepTable : ::testing::TestWithParam<EepCase> {};

TEST_P(EepTable, Transition) {
    const EepCase& c = GetParam();
    std::unique_ptr<::Run> r = make_run();
    r->idi = kPolled;
    r->eep = c.before;
    r->eeppolls = 2;
    EXPECT_EQ(eep_event(*r, c.event), c.applies);
    EXPECT_EQ(r->eep, c.after);
    EXPECT_EQ(r->idi, kPolled);
    EXPECT_EQ(r->eeppolls, 2);  // counted by the poll steps, not here
}

INSTANTIATE_TEST_SUITE_P(Table, EepTable, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
