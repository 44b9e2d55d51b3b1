#include "link/protocol.h"
// (being written)
void split_reply(Run&) {}
char* third_field(Run&) { return nullptr; }
char* data_field(Run&) { return nullptr; }
CheckOutcome check_data(Run&) { return kCheckShort; }
