// The EEPROM marker r.eep: at most one EEPROM command per cycle, for all
// devices, and its reply awaited before the next device is polled. Every
// change of the marker goes through eep_event; these are all its
// transitions (i is r.idi, the entry polled last):
//
//   event          eep before   eep after    where
//   kEepRestart    anything     kEepNone     start-up, every restart
//   kEepSent       kEepNone     i            the poll of i carries the EEPROM
//                                            command of its mailbox
//   kEepReplied    i            kEepLogged   i's reply goes to its EEPROM log
//   kEepGivenUp    i            kEepLogged   no reply after kEepPolls polls,
//                                            logged as unanswered
//
// Any other pair leaves the marker as it is: a second command in the same
// cycle, a reply while another device's is awaited or after the EEPROM
// reply is logged. The fresh Run (run_init) starts at kEepNone.
#pragma once
#include "base/run.h"

enum EepEvent { kEepRestart, kEepSent, kEepReplied, kEepGivenUp };

// Applies the event to r.eep for entry r.idi. True when its row of the
// table applies (the marker is then as the row says), false when the
// marker stays as it is.
bool eep_event(Run& r, EepEvent e);
