// bench-sleeper: the memory floor. A C++ program built like the daemon that
// does nothing but sleep, so its peak resident set is what the C and C++
// run-time libraries and the loader cost before any code of ours runs.
#include <unistd.h>

int main() {
    sleep(2);
    return 0;
}
