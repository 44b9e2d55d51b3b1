#include "link/serial.h"
// (being written)
tcflag_t serial_cflags(int) { return 0; }
int open_serial(const char*, int) { return -1; }
void send_command(Run&, const char*) {}
int read_reply(Run&) { return 0; }
bool next_reply(Run&) { return false; }
