#include "output/mailbox.h"
// (being written)
void mailbox_step(Run&) {}
