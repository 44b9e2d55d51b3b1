#include "base/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/sys.h"

namespace {

int sock = -1;
sockaddr_un addr;
socklen_t addr_len;
time_t last_alive = -1;

void send_text(const char* text) {
    if (sock < 0) return;
    // A manager that is busy or gone is not waited for.
    ssize_t n = sendto(sock, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                       addr_len);
    (void)n;
}

}  // namespace

void notify_init() {
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name) return;
    size_t n = strlen(name);
    bool usable = n >= 2 && n < sizeof addr.sun_path && (name[0] == '/' || name[0] == '@');
    if (usable) {
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, name, n);
        // An abstract name: a NUL in front instead of "@", and exactly its
        // length, since trailing NULs would be part of the name.
        if (name[0] == '@') addr.sun_path[0] = 0;
        addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '/' ? 1 : 0));
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (!usable || sock < 0) tr("NOTIFY_SOCKET not usable, no notifications\n");
    unsetenv("NOTIFY_SOCKET");
}

void notify_ready() { send_text("READY=1"); }

void notify_alive() {
    if (sock < 0) return;
    time_t now = sys.now();
    if (now == last_alive) return;
    last_alive = now;
    send_text("WATCHDOG=1");
}

bool notify_enabled() { return sock >= 0; }
