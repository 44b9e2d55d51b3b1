#include "control/startup.h"
// (being written)
void parse_options(Run&, const char*) {}
void parse_instance(Run&, const char*) {}
bool instance_check_runs(const char*) { return false; }
InstanceVerdict instance_verdict(const char*) { return kNoEntry; }
void instance_check(Run&) {}
void opening_exchange(Run&) {}
void load_config(Run&) {}
void startup(Run&, int, char**) {}
