#include "tests/e2e/tcp_harness/tcp_harness.h"

#include <stdio.h>
#include <stdlib.h>

#include "stack/tcp.h"

// The echo takes a segment only when it fits the ring whole, so its window
// is the ring size.
#define ECHO_WINDOW TCP_RING_SIZE
#define PATTERN_FRAME 900

typedef struct PatternConnection {
    uint32_t acked;      // stream bytes the peer has acknowledged
    uint16_t in_flight;  // stream bytes in the frames in flight
    uint16_t second;     // length of the second frame in flight, if any
    uint8_t frames;
} PatternConnection;

static uint16_t socket_port[TCP_SOCKET_COUNT];
static PatternConnection pattern[TCP_SOCKET_COUNT];
static uint32_t pattern_length;

static void note(uint8_t socket, const char *what)
{
    fprintf(stderr, "tcp-harness: socket %u port %u %s\n", socket, socket_port[socket], what);
}

static uint16_t listen_again(uint8_t socket)
{
    uint16_t port = socket_port[socket];
    tcp_listen(socket, port, port == HARNESS_ECHO_PORT ? ECHO_WINDOW : 0);
    return 0;
}

// Events every service treats alike; 1 in *handled when it was one of them.
static uint16_t common_event(uint8_t socket, uint8_t event, uint8_t *handled)
{
    *handled = 1;
    switch (event) {
    case TCP_EVENT_ABORT:
        note(socket, "aborted");
        return listen_again(socket);
    case TCP_EVENT_CLOSED:
        note(socket, "closed");
        return listen_again(socket);
    case TCP_EVENT_CLOSE:
        note(socket, "close");
        return 0;  // close now
    case TCP_EVENT_CONNECTED:
        note(socket, "connected");
        *handled = 0;  // the service may start sending
        return 0;
    default:
        *handled = 0;
        return 0;
    }
}

static uint16_t echo_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    uint8_t handled;
    uint16_t result = common_event(socket, event, &handled);
    if (handled)
        return result;
    const uint8_t nobody = 0;
    switch (event) {
    case TCP_EVENT_DATA:
        if (tcp_buffered_send(socket, &nobody, value, TCP_BUF_QUERY) < value)
            return TCP_RESULT_REJECT;  // the peer sends it again
        return tcp_buffered_send(socket, pointer, value, TCP_BUF_SEND) ? TCP_RESULT_SENT : 0;
    case TCP_EVENT_ACK:
        return tcp_buffered_send(socket, 0, 0, TCP_BUF_ACKED) ? TCP_RESULT_SENT : 0;
    case TCP_EVENT_PARTIAL_ACK:
        return tcp_buffered_send(socket, 0, value, TCP_BUF_ACKED) ? TCP_RESULT_SENT : 0;
    case TCP_EVENT_REGENERATE:
        if (tcp_buffered_send(socket, 0, 0, TCP_BUF_REGENERATE))
            tcp_buffered_send(socket, 0, 0, TCP_BUF_ACKED | TCP_BUF_SKIP_ACK);
        return 1;  // the ring still holds the data
    default:
        return 0;
    }
}

static void pattern_frame(uint8_t socket, uint32_t from, uint16_t length)
{
    uint8_t frame[TCP_HEADER_SIZE + PATTERN_FRAME];
    for (uint16_t i = 0; i < length; i++)
        frame[TCP_HEADER_SIZE + i] = harness_pattern_byte(from + i);
    tcp_send(socket, frame, length, TCP_PSH);
}

static uint16_t min16(uint32_t a, uint32_t b)
{
    return (uint16_t)(a < b ? a : b);
}

// Everything sent so far is acknowledged (or counts as never sent): sends
// the next frame, and a second one behind it while the window allows.
static uint16_t pattern_continue(uint8_t socket, PatternConnection *c)
{
    c->acked += c->in_flight;
    c->in_flight = 0;
    c->frames = 0;
    c->second = 0;
    tcp_rewind(socket);
    if (c->acked >= pattern_length) {
        tcp_close(socket);
        return TCP_RESULT_CLOSED;
    }
    uint32_t left = pattern_length - c->acked;
    uint16_t frame = min16(tcp_peer_mss(socket), PATTERN_FRAME);
    uint16_t window = tcp_peer_window(socket);
    uint16_t first = min16(min16(left, frame), window);
    if (!first)
        return 0;  // the window is shut: the timer probes it
    pattern_frame(socket, c->acked, first);
    c->in_flight = first;
    c->frames = 1;
    if (left > first && window > first) {
        uint16_t second = min16(min16(left - first, frame), window - first);
        tcp_send_behind(socket, first);
        pattern_frame(socket, c->acked + first, second);
        c->in_flight = (uint16_t)(c->in_flight + second);
        c->second = second;
        c->frames = 2;
    }
    return TCP_RESULT_SENT;
}

// One byte from the acknowledged position, whatever the window says.
static void pattern_probe(uint8_t socket, PatternConnection *c)
{
    tcp_send_behind(socket, 0);
    pattern_frame(socket, c->acked, 1);
    c->in_flight = 1;
    c->frames = 1;
    c->second = 0;
}

static uint16_t pattern_listener(uint8_t socket, uint8_t event, uint8_t *, uint16_t value)
{
    uint8_t handled;
    uint16_t result = common_event(socket, event, &handled);
    if (handled)
        return result;
    PatternConnection *c = &pattern[socket];
    switch (event) {
    case TCP_EVENT_CONREQ:
        *c = PatternConnection{};
        return 0;
    case TCP_EVENT_CONNECTED:
    case TCP_EVENT_ACK:
    case TCP_EVENT_IDLE_ACK:
        return pattern_continue(socket, c);
    case TCP_EVENT_PARTIAL_ACK:
        // Only the first of two frames acknowledged: the second one counts
        // as never sent, and goes again with what follows.
        if (c->frames != 2 || value != c->second)
            return 0;
        c->in_flight = (uint16_t)(c->in_flight - c->second);
        tcp_first_acknowledged(socket);
        return pattern_continue(socket, c);  // it rewinds to the second frame
    case TCP_EVENT_REGENERATE:
        c->in_flight = 0;
        // A shut window is probed again with one byte.
        if (pattern_continue(socket, c) == 0)
            pattern_probe(socket, c);
        return 1;
    case TCP_EVENT_WINDOW_PROBE:
        note(socket, "window probe");
        pattern_probe(socket, c);
        return 0;
    default:
        return 0;  // received data is dropped
    }
}

static uint16_t discard_listener(uint8_t socket, uint8_t event, uint8_t *, uint16_t)
{
    uint8_t handled;
    return common_event(socket, event, &handled);
}

uint8_t tcp_harness_start(const char *layout, uint32_t pattern_bytes)
{
    pattern_length = pattern_bytes;
    const char *p = layout;
    while (*p) {
        char *end;
        unsigned long port = strtoul(p, &end, 10);
        if (*end != ':')
            return 0;
        unsigned long count = strtoul(end + 1, &end, 10);
        unsigned long idle = 60;
        if (*end == ':')
            idle = strtoul(end + 1, &end, 10);
        if ((*end != ',' && *end) || count == 0 || idle == 0 || idle > 0xFFFF)
            return 0;
        TcpListener listener = port == HARNESS_ECHO_PORT      ? echo_listener
                               : port == HARNESS_PATTERN_PORT ? pattern_listener
                               : port == HARNESS_DISCARD_PORT ? discard_listener
                                                              : 0;
        if (!listener)
            return 0;
        for (unsigned long i = 0; i < count; i++) {
            uint8_t socket = tcp_socket_get(0, (uint16_t)idle, listener);
            if (socket >= TCP_SOCKET_COUNT)
                return 0;
            socket_port[socket] = (uint16_t)port;
            listen_again(socket);
        }
        p = *end ? end + 1 : end;
    }
    return 1;
}
