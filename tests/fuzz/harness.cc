/*
 * Gives the fuzz targets a private directory to run in, replaces the hooks in sys, and checks the
 * daemon's state. fuzz_setup has to run first, because the tidying and the daemon's files use
 * names relative to the directory it enters. After that a target sets fuzz_clock, runs its input,
 * calls the checks on the Run and ends with fuzz_tidy. A broken rule goes to fuzz_finding, which
 * aborts, so code after a failed check can rely on what was checked.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/sys.h"
#include "devices/names.h"
#include "output/paths.h"

time_t fuzz_clock;

namespace {

// Absolute path, so remove_work can use it whatever the current directory is. Empty until
// fuzz_setup fills it.
char work[64];

void drop(const char*, size_t) {}
void to_stderr(const char* d, size_t n) {
    if (write(2, d, n) < 0) {
    }
}
void no_pause(unsigned long) {}
time_t fake_now() { return fuzz_clock; }
int no_shell(const char*) { return 0; }

// Removes every entry of dir; returns false when one is not a plain file.
bool empty_dir(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return false;
    bool plain = true;
    char path[512];
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st;
        // lstat, not stat: a symbolic link counts as not plain, and the unlink below removes the
        // link, not its target.
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            plain = false;
            // Clear it anyway, so the next input starts clean.
            if (S_ISDIR(st.st_mode)) {
                // The nested result can be ignored, since plain is already false here.
                empty_dir(path);
                rmdir(path);
                continue;
            }
        }
        unlink(path);
    }
    closedir(d);
    return plain;
}

void remove_work() {
    if (!work[0]) return;
    char out[128];
    snprintf(out, sizeof out, "%s/out", work);
    empty_dir(out);
    rmdir(out);
    empty_dir(work);
    rmdir(work);
}

}  // namespace

void fuzz_finding(const char* what, const char* detail) {
    fprintf(stderr, "fuzz finding: %s %s\n", what, detail);
    // abort skips atexit handlers, so the working directory stays behind after a finding.
    abort();
}

void fuzz_setup(const char* config) {
    // On a memory file system when there is one: the targets write files
    // for nearly every input.
    snprintf(work, sizeof work, "%s/qbfuzz-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    // mkdtemp replaces the X's in work itself, which then holds the real name.
    if (!mkdtemp(work)) {
        perror("mkdtemp");
        exit(1);
    }
    // Registered as soon as the directory exists, so the failure exits below remove it too.
    atexit(remove_work);
    if (chdir(work) != 0 || mkdir("out", 0755) != 0) {
        perror(work);
        exit(1);
    }
    int fd = open("quillbrix-config.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, config, strlen(config)) != static_cast<ssize_t>(strlen(config))) {
        perror("quillbrix-config.txt");
        exit(1);
    }
    close(fd);
    // QB_FUZZ_TRACE=1 shows the console trace of a replayed input.
    sys.out = getenv("QB_FUZZ_TRACE") ? to_stderr : drop;
    sys.pause_us = no_pause;
    sys.now = fake_now;
    sys.shell = no_shell;
    sys.errout = getenv("QB_FUZZ_TRACE") ? to_stderr : drop;
}

void fuzz_tidy() {
    static unsigned calls;
    // Runs on calls 256, 512 and so on, so a finding here may stem from any input since the last
    // sweep, not just the current one.
    if (++calls % 256 != 0) return;
    if (!empty_dir("out")) fuzz_finding("output directory holds something that is not a plain file");
    DIR* d = opendir(".");
    if (!d) fuzz_finding("working directory gone");
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || strcmp(n, "out") == 0 ||
            strcmp(n, "quillbrix-config.txt") == 0)
            continue;
        if (strcmp(n, "debug.txt") == 0) {
            unlink(n);
            continue;
        }
        fuzz_finding("unexpected file in the working directory:", n);
    }
    closedir(d);
}

void fuzz_check_run(const Run& r) {
    for (int p = 0; p < kTableSize; ++p) {
        // Must come before the strchr calls, which would run past an entry without a terminator.
        if (!memchr(r.id[p], 0, kIdSize) || !memchr(r.idn[p], 0, kIdSize)) fuzz_finding("table entry not terminated");
        if (strchr(r.id[p], '/')) fuzz_finding("ID with / in the table:", r.id[p]);
        if (strchr(r.idn[p], '/')) fuzz_finding("name with / in the table:", r.idn[p]);
    }
    // Every text the daemon formats is done by sfmt itself.
    if (sfmt_fallbacks() != 0) fuzz_finding("a text went to the C library's formatter");
    // idi may equal kTableSize, one past the last entry, as after a full listing; eep must name a
    // real entry and stays below it.
    if (r.idi < 0 || r.idi > kTableSize) fuzz_finding("idi out of range");
    if (r.state < kRestart || r.state > kPolling) fuzz_finding("state out of range");
    if (!(r.eep == kEepNone || r.eep == kEepLogged || (r.eep >= 0 && r.eep < kTableSize))) fuzz_finding("eep out of range");
    // An EEPROM command is given up after kEepPolls polls: never more.
    if (r.eeppolls < 0 || r.eeppolls > kEepPolls) fuzz_finding("EEPROM polls out of range");
    if (r.nopoll < 0) fuzz_finding("turns without a poll negative");
    if (!memchr(r.rxbuf, 0, sizeof r.rxbuf) || !memchr(r.fn, 0, sizeof r.fn) || !memchr(r.rxas, 0, sizeof r.rxas) ||
        !memchr(r.sbm, 0, sizeof r.sbm) || r.conf[kConfLen] != 0)
        fuzz_finding("buffer not terminated");
    if (r.sbm[0] && strncmp(r.sbm, "KX-", 3) != 0) fuzz_finding("board model without KX-:", r.sbm);
    // The path buffer holds the configuration name after a reload, and a
    // path in the output directory after everything else.
    size_t n = strlen(r.outdir);
    // With outdir "out/", n is 4: "out/cellar" passes, while "out/a/b" has a slash after the
    // prefix and is a finding. An empty fn is accepted.
    if (strcmp(r.fn, r.fnconf) != 0 && r.fn[0]) {
        if (strncmp(r.fn, r.outdir, n) != 0) fuzz_finding("path outside the output directory:", r.fn);
        if (strchr(r.fn + n, '/')) fuzz_finding("path below the output directory:", r.fn);
    }
}

void fuzz_check_names(const Run& r) {
    for (int p = 0; p < kTableSize; ++p) {
        if (!r.idn[p][0]) continue;
        if (strcmp(r.idn[p], "err") == 0) fuzz_finding("device named err");
        for (int q = 0; q < kTableSize; ++q) {
            // Entries with the same ID are one device listed twice and may share files. An entry
            // without a name in idn is still compared, through device_name.
            if (q == p || !r.id[q][0] || strcmp(r.id[q], r.id[p]) == 0) continue;
            if (devices::name_clash(r.idn[p], device_name(r, q)).kind != devices::NameClash::kNone)
                fuzz_finding("name whose files are another device's:", r.idn[p]);
        }
    }
}
