// bench-measure: runs one program and reports what it cost.
//
//   bench-measure OUTFILE LIMIT PROGRAM [ARG...]
//
// OUTFILE gets one line: "cpu_us=U user_us=U sys_us=U wall_us=W hwm_kb=K
// status=S". CPU times come from wait4; the peak resident set is the
// program's own VmHWM, read from /proc while it runs (a high-water mark
// only grows, so the last reading is the peak): the rusage maximum would
// also count the pages of this process that the child had before its exec.
// The program inherits standard input, output and error; after LIMIT
// seconds it is killed (status 137).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long hwm_kb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    const char* p = strstr(text, "VmHWM:");
    return p ? atol(p + 6) : -1;
}

long usec(const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; }

double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench-measure OUTFILE LIMIT PROGRAM [ARG...]\n");
        return 2;
    }
    double limit_us = atof(argv[2]) * 1e6;
    // SIGCHLD stays pending until asked for, so the end of the program is
    // seen at once and not only at the next reading of its status.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    double start = now_us();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execvp(argv[3], argv + 3);
        perror(argv[3]);
        _exit(127);
    }
    long hwm = -1;
    int status = 0;
    rusage ru;
    for (;;) {
        pid_t w = wait4(pid, &status, WNOHANG, &ru);
        if (w == pid) break;
        if (w < 0) {
            perror("wait4");
            return 2;
        }
        if (now_us() - start > limit_us) kill(pid, SIGKILL);
        long k = hwm_kb(pid);
        if (k > 0) hwm = k;
        timespec every = {0, 20000000};
        sigtimedwait(&chld, nullptr, &every);
    }
    double wall = now_us() - start;
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 2;
    }
    long user = usec(ru.ru_utime), sys = usec(ru.ru_stime);
    fprintf(out, "cpu_us=%ld user_us=%ld sys_us=%ld wall_us=%.0f hwm_kb=%ld status=%d\n", user + sys, user, sys, wall,
            hwm, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    fclose(out);
    return 0;
}
