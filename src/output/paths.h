// The names of the files in the output directory.
#pragma once
#include "base/run.h"

// The name under which entry p's files go: idn[p], or id[p] when empty.
const char* device_name(const Run& r, int p);

// out = outdir + name + suffix, never past the buffer: the path of one of
// the files in the output directory ("" for the name and suffix "err.txt":
// the error log).
void compose_path(char (&out)[kBufSize], const char* outdir, const char* name, const char* suffix);

// The same into the path buffer r.fn, under r.outdir.
void compose_path(Run& r, const char* name, const char* suffix);
