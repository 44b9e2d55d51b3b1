#include "control/cycle.h"
#include <cstdlib>
// (being written)
void turn(Run&) {}
void restart_action(Run&) {}
void poll_step(Run&) {}
void dispatch(Run&) {}
void end_of_listing(Run&) {}
void run_cycle(Run& r) { for (;;) turn(r); }
