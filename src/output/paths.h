// The names of the files in the output directory.
#pragma once
#include "base/run.h"

// The name under which entry p's files go: idn[p], or id[p] when empty.
const char* device_name(const Run& r, int p);

// r.fn = outdir + name + suffix, never past the buffer.
void compose_path(Run& r, const char* name, const char* suffix);
