// The polling cycle: one endless loop of 1 ms turns over three states,
// restart, listing and polling.
#pragma once
#include "base/run.h"

// One turn: state action, one receive step with its dispatch, the
// end-of-listing check, the 1 ms pause, rxz raised by one.
void turn(Run& r);

void restart_action(Run& r);
void poll_step(Run& r);
void dispatch(Run& r);
void end_of_listing(Run& r);

// Turns for ever; the process ends only through exit.
[[noreturn]] void run_cycle(Run& r);
