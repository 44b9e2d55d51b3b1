// The service manager's notification socket: "READY=1" once start-up is
// done, "WATCHDOG=1" whenever the cycle makes progress. A supervisor with a
// watchdog (systemd's WatchdogSec=) then ends and restarts a daemon whose
// cycle has stalled, whatever stalled it. Nothing is sent, and nothing is
// opened, when $NOTIFY_SOCKET is not set.
#pragma once

// Reads $NOTIFY_SOCKET (an absolute path, or "@" and an abstract name) and
// opens the datagram socket. Takes the variable out of the environment, so
// the shell commands of start-up do not inherit it.
void notify_init();

// Start-up is done: "READY=1".
void notify_ready();

// The cycle has made progress: "WATCHDOG=1", at most once per second of
// the clock (sys.now), so a fast cycle does not send a datagram per poll.
void notify_alive();

// For tests: whether a socket is set up.
bool notify_enabled();
