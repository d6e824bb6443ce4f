// The monitor: a control socket through which a script drives and reads the
// board — JSON requests, one a line, each answered by one line, and the
// events the client asked for. One client at a time; the socket is a unix
// socket or a TCP port on the loopback interface.
#ifndef FRONTEND_MONITOR_H
#define FRONTEND_MONITOR_H

#include <cstdint>
#include <string>

struct MonitorAddress {
    enum Kind { NONE, UNIX, TCP };
    Kind kind = NONE;
    std::string path;   // UNIX: the socket file
    std::string host;   // TCP: a loopback address
    uint16_t port = 0;  // TCP: 0 picks a free port
};

// "unix:PATH" or "tcp:127.0.0.1:PORT"; false with the reason in error. Only
// loopback addresses are accepted.
bool monitor_parse_address(const char *text, MonitorAddress &address, std::string &error);

// Listens on the address, before the device starts; says where on stderr.
// NONE listens nowhere. False after a message on stderr.
bool monitor_open(const MonitorAddress &address);
bool monitor_active();

// The host loop's pause before each tick: serves the client meanwhile — for
// one tick period in real time, once when fast, and while paused until a
// step lets a tick run (one tick period at most, so that the loop goes
// round). True when this pass is to run its tick.
bool monitor_wait();

// The run has ended with this exit code and the flash image is saved:
// answers the requests waiting for the end, closes the connection and
// removes the socket file.
void monitor_close(int exit_code);

// A reply or event line for the client, in order; dropped without a client.
// The main thread only.
void monitor_send(const std::string &line);
// An event line from any thread, sent by the main thread at its next chance.
void monitor_queue_event(std::string line);

// Requests longer than this (without the newline) are refused.
#define MONITOR_LINE_LIMIT 65536

#endif
