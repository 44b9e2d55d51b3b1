// The names of the files in the output directory.
#pragma once
#include "base/run.h"

// Whether a name may become part of a file name in the output directory:
// a name holding "/" would lead outside it.
bool safe_name(const char* name);

// The name under which entry p's files go: idn[p], or id[p] when empty.
const char* device_name(const Run& r, int p);

// r.fn = outdir + name + suffix, never past the buffer.
void compose_path(Run& r, const char* name, const char* suffix);
