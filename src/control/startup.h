// Start-up: the command line, the single-instance check, the opening exchange
// with the adapter and loading the configuration text.
#pragma once
#include "base/run.h"

// Options d, l, e and the speed words of the option word (null when absent).
void parse_options(Run& r, const char* word);

// Letter m: the instance number and the configuration file name.
void parse_instance(Run& r, const char* word);

// Whether the single-instance check runs for this option word.
bool instance_check_runs(const char* word);

enum InstanceVerdict { kNoEntry = 0, kSingle = 1, kMultiple = 2 };

// The analysis of a process listing ("ps -A"): how many entries of this
// program it holds, after dropping everything up to "quillbrix-rrd".
InstanceVerdict instance_verdict(const char* listing);

// Runs the check with real shell commands; the listing goes through r.conf.
void instance_check(Run& r);

// "$??\n", one read, then the L command twice, with their pauses.
void opening_exchange(Run& r);

// Reads the configuration file r.fnconf into r.conf (at most 100000 bytes).
// Ends the program with perror of the file name when it cannot be opened
// for reading and writing.
void load_config(Run& r);

// The command line up to the serial open: option letters, the usage check,
// devpath and outdir (with its final "/"). Ends the program on missing or
// too long arguments.
void read_arguments(Run& r, int argc, char** argv);

// Steps 1 to 12 of start-up, up to the configuration echo.
void startup(Run& r, int argc, char** argv);
