// bench-lookup: the configuration lookups on a text of the full 100000
// bytes whose line stands at its very end, each beside the plain search
// (strstr and memmem) for its key over the same text: the least a lookup
// that takes the first occurrence of its key can do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "config/lookup.h"
#include "base/run.h"
#include "base/sys.h"

namespace {

const char kId[] = "28FF3A017FFF0C11";
const char kTail[] =
    "28FF3A017FFF0C11;cellar;KX-ENV\n"
    "S01;heating;800\n"
    "S02;water;1000\n";

// Lines of other devices and comments, as a large installation has them,
// then the wanted lines as the text's last bytes.
Run& bench_run() {
    static Run r;
    static bool made = false;
    if (made) return r;
    made = true;
    run_init(r);
    size_t tail = strlen(kTail);
    size_t used = 0;
    unsigned k = 0;
    while (used < static_cast<size_t>(kConfLen) - tail) {
        char line[64];
        int n = (k % 8 == 0) ? snprintf(line, sizeof line, "# room %u\n", k)
                             : snprintf(line, sizeof line, "28AB%012X;sensor%u\n", k, k);
        size_t room = kConfLen - tail - used;
        size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        memcpy(r.conf + used, line, take);
        used += take;
        ++k;
    }
    // A cut last filler line must not run into the wanted line.
    r.conf[used - 1] = '\n';
    memcpy(r.conf + used, kTail, tail);
    r.conf[kConfLen] = 0;
    strcpy(r.id[0], kId);
    r.idi = 0;
    return r;
}

// The lookups trace the names they take; the console is not what is measured.
void quiet(const char*, size_t) {}

void BM_name_lookup(benchmark::State& st) {
    Run& r = bench_run();
    sys.out = quiet;
    for (auto _ : st) {
        name_lookup(r, 0);
        benchmark::DoNotOptimize(r.idn[0][0]);
    }
    if (strcmp(r.idn[0], "cellar") != 0) st.SkipWithError("name not found");
}

void BM_board_lookup(benchmark::State& st) {
    Run& r = bench_run();
    sys.out = quiet;
    for (auto _ : st) {
        board_lookup(r);
        benchmark::DoNotOptimize(r.sbm[0]);
    }
    if (strcmp(r.sbm, "KX-ENV") != 0) st.SkipWithError("board model not found");
}

void BM_str_ele(benchmark::State& st) {
    Run& r = bench_run();
    const char* v = nullptr;
    for (auto _ : st) {
        v = str_ele(r.conf, "S01", ';', 1);
        benchmark::DoNotOptimize(v);
    }
    if (!v || strcmp(v, "heating") != 0) st.SkipWithError("field not found");
}

void BM_strstr(benchmark::State& st, const char* key) {
    Run& r = bench_run();
    for (auto _ : st) {
        // Through a volatile pointer, so the search is made every time.
        const char* volatile text = r.conf;
        benchmark::DoNotOptimize(strstr(text, key));
    }
}

void BM_memmem(benchmark::State& st, const char* key) {
    Run& r = bench_run();
    size_t n = strlen(key);
    for (auto _ : st) {
        const char* volatile text = r.conf;
        benchmark::DoNotOptimize(memmem(text, kConfLen, key, n));
    }
}

}  // namespace

BENCHMARK(BM_name_lookup);
BENCHMARK(BM_board_lookup);
BENCHMARK_CAPTURE(BM_strstr, id, kId);
BENCHMARK_CAPTURE(BM_memmem, id, kId);
BENCHMARK(BM_str_ele);
BENCHMARK_CAPTURE(BM_strstr, S01, "S01");
BENCHMARK_CAPTURE(BM_memmem, S01, "S01");

BENCHMARK_MAIN();
