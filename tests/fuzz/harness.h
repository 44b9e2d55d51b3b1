// Shared by the fuzz targets: a private working directory, the OS edge made
// quiet and instant, and the checks that turn a broken invariant into a
// finding.
#pragma once
#include <cstddef>
#include <ctime>

#include "base/run.h"

// Creates a working directory under /dev/shm (or /tmp) holding the configuration file
// "quillbrix-config.txt" with `config` and an empty output directory
// "out/", and makes it the current directory (removed again at exit).
// Replaces the OS edge: no pauses, the trace is dropped (shown on stderr
// with QB_FUZZ_TRACE set), the clock reads fuzz_clock, shell commands are
// not run.
void fuzz_setup(const char* config);
extern time_t fuzz_clock;

// Called once per input: every few hundred inputs empties out/ and checks
// that the daemon wrote nothing but plain files there and nothing but its
// debug log beside it.
void fuzz_tidy();

// Prints what broke and aborts: libFuzzer keeps the input.
[[noreturn]] void fuzz_finding(const char* what, const char* detail = "");

// The invariants the daemon's file names and buffers rest on: table
// entries terminated and free of "/", the path buffer inside out/ (or the
// configuration name), the cycle variables within their ranges; and no
// text formatted by the C library instead of sfmt.
void fuzz_check_run(const Run& r);
// The names as the end of the listing leaves them: none "err", none whose
// files are another device's.
void fuzz_check_names(const Run& r);
