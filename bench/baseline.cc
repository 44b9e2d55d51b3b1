// bench-baseline: the least any program of the daemon's design has to do on
// the serial line, as the floor the daemon is measured against.
//
//   bench-baseline DEVICE [CYCLES]      the three cycles of "-e" (default 3)
//   bench-baseline --list DEVICE        prints the IDs the adapter lists
//
// It opens the line with the daemon's settings, sends the same commands at
// the same turns (opening exchange, list command, one poll per table entry
// from the highest index down) and paces itself with the same turns: one
// non-blocking read and a 1 ms pause each. It keeps no table, writes no file,
// prints no trace and decodes nothing; a line is only told apart as a listing
// line or not, because the number of entries decides how many polls follow.
// At the end it reports its turn count on standard error, once.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fd = -1;
char buf[256];
int state;      // 1 listing, 2 polling, 0 restart
int rxz;        // turns since the last event
int entries;    // table entries listed in this cycle
int idi;        // the entry polled last
long turns;

void open_line(const char* path) {
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(path);
        exit(1);
    }
    termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = B38400 | CS8 | CREAD | CLOCAL;
    t.c_lflag = ICANON;
    t.c_cc[VTIME] = 50;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &t);
}

void send(const char* cmd) {
    ssize_t n = write(fd, cmd, strlen(cmd));
    (void)n;
}

// A listing line has "o" as the first character of its second field; the
// adapter's pulse-counter line ("$S0;...") takes two table entries. While
// listing only these two kinds are events; while polling every line is.
__attribute__((noinline)) void on_line(ssize_t n) {
    if (state == 2) {
        rxz = 0;
        return;
    }
    if (state != 1) return;
    const char* semi = static_cast<const char*>(memchr(buf, ';', static_cast<size_t>(n)));
    if (semi && semi + 1 < buf + n && semi[1] == 'o') {
        ++entries;
        rxz = 0;
    } else if (n >= 3 && memcmp(buf, "$S0", 3) == 0) {
        entries += 2;
        rxz = 0;
    }
}

__attribute__((noinline)) void restart(int& cycles_left) {
    rxz = 0;
    state = 1;
    entries = 0;
    idi = 0;
    send("$?\n");
    sleep(1);
    if (cycles_left-- == 0) {
        fprintf(stderr, "turns=%ld\n", turns);
        exit(0);
    }
}

__attribute__((noinline)) void poll_next() {
    rxz = 0;
    --idi;
    char cmd[16];
    snprintf(cmd, sizeof cmd, "$%d\n", idi);
    send(cmd);
}

__attribute__((noinline)) void end_of_listing() {
    state = 2;
    idi = entries;
}

// One turn: the state action, one read, the 1 ms pause. The same turn
// structure as the daemon's, so both make the same number of turns.
__attribute__((noinline)) void turn(int& cycles_left) {
    if (state == 0) {
        restart(cycles_left);
    } else if (state == 2 && rxz > 100) {
        if (idi > 0)
            poll_next();
        else
            state = 0;
    }
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n > 0) on_line(n);
    if (state == 1 && rxz > 500) end_of_listing();
    usleep(1000);
    ++rxz;
    ++turns;
}

// For the benchmark's configuration file: the IDs in listing order.
int list_ids(const char* path) {
    open_line(path);
    send("$?\n");
    int quiet = 0;
    while (quiet < 500) {
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n <= 0) {
            ++quiet;
            usleep(1000);
            continue;
        }
        quiet = 0;
        buf[n] = 0;
        char* id = strstr(buf, ";o;");
        if (!id) continue;
        id += 3;
        id[strcspn(id, "\r\n;")] = 0;
        printf("%s\n", id);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--list") == 0) return list_ids(argv[2]);
    if (argc < 2) {
        fprintf(stderr, "usage: bench-baseline DEVICE [CYCLES] | --list DEVICE\n");
        return 2;
    }
    int cycles_left = argc > 2 ? atoi(argv[2]) : 3;
    open_line(argv[1]);
    // The daemon's opening exchange, with its pauses.
    send("$??\n");
    sleep(1);
    ssize_t n = read(fd, buf, sizeof buf - 1);
    (void)n;
    send("$L-\n");
    sleep(1);
    send("$L-\n");
    sleep(1);
    state = 0;
    for (;;) turn(cycles_left);
}
