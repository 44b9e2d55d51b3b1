// The command line through start-up's parsing, up to the serial open: the
// option word's letters and speed words, the instance number, the usage and
// length checks, devpath and outdir.
//
// Input: the arguments, argv[0] first, each ended by a NUL byte (the last
// one by the end of the input); at most six.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/run.h"
#include "control/startup.h"
#include "harness.h"

namespace {

Run run;

bool has(const char* w, const char* s) { return w && w[0] == '-' && strstr(w, s); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p < end && args.size() < 6) {
        const char* z = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
        const char* e = z ? z : end;
        args.emplace_back(p, e);
        p = z ? z + 1 : end;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    const char* word = argc > 3 ? argv[3] : nullptr;

    Run& r = run;
    run_init(r);
    // Missing or too long arguments end the program with the usage or a
    // message, as they must (the start-up tests run those through the real
    // binary): keep away from them, and from nothing else.
    bool ends = argc < 3;
    if (!ends) {
        size_t n = args[2].size();
        bool slash = n == 0 || args[2][n - 1] != '/';
        ends = args[1].size() > 253 || n + slash > static_cast<size_t>(kOutdirMax);
    }
    if (!ends) {
        read_arguments(r, argc, argv.data());
        if (args[1] != r.devpath) fuzz_finding("devpath differs from the argument");
        std::string want = args[2].c_str();  // as C text
        if (want.empty() || want.back() != '/') want += '/';
        if (want != r.outdir) fuzz_finding("outdir", r.outdir);
        if (r.dbg != (has(word, "d") ? 1 : 0) || r.lmode != (has(word, "l") ? 1 : 0) ||
            r.runz != (has(word, "e") ? 1 : 0))
            fuzz_finding("option letters");
        int baud = has(word, "b115200") ? 115200
                   : has(word, "b9600")  ? 9600
                   : has(word, "b1200")  ? 1200
                   : has(word, "b300")   ? 300
                                         : 38400;
        if (r.baud != baud) fuzz_finding("speed");
    } else {
        parse_options(r, word);
    }
    parse_instance(r, word);
    instance_check_runs(word);
    if (r.mul >= 1 && r.mul <= 64) {
        char want[32];
        snprintf(want, sizeof want, "quillbrix-config-%d.txt", r.mul);
        if (strcmp(want, r.fnconf) != 0) fuzz_finding("configuration name", r.fnconf);
    } else if (strcmp(r.fnconf, "quillbrix-config.txt") != 0) {
        fuzz_finding("configuration name", r.fnconf);
    }
    if (r.mul < 0) fuzz_finding("negative instance number");
    fuzz_check_run(r);
    return 0;
}
