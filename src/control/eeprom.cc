/*
 * Guards each change of the EEPROM marker by its current value.
 */
#include "control/eeprom.h"

bool eep_event(Run& r, EepEvent e) {
    switch (e) {
    case kEepRestart:
        r.eep = kEepNone;
        return true;
    case kEepSent:
        // kEepLogged is refused too, so only a restart permits another command.
        if (r.eep != kEepNone) return false;
        r.eep = r.idi;
        return true;
    case kEepReplied:
    case kEepGivenUp:
        if (r.eep != r.idi) return false;
        r.eep = kEepLogged;
        return true;
    }
    return false;
}
