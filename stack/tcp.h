// TCP: eight connection sockets and the reset socket, driven by received
// segments (in the Ethernet task) and by a once-a-second timer pass (in the
// TCP task). There is no receive buffer and, for ordinary users, no copy of
// sent data: a listener is asked to regenerate what must be sent again. Byte
// stream users can write into a per-socket send ring instead.
//
// This is the socket interface the servers and clients use: they name a
// socket by its number. The socket record with its sequence numbers, the
// state machine's own routines and the send ring's layout are in
// tcp_private.h.
#ifndef STACK_TCP_H
#define STACK_TCP_H

#include <stdint.h>

#include "kernel/kernel.h"

#define TCP_SOCKET_COUNT 8      // user sockets 0..7
#define TCP_RESET_SOCKET 8      // answers segments that belong to no connection
#define TCP_HEADER_SIZE 20
#define TCP_MSS 948             // announced in every SYN
#define TCP_DEFAULT_WINDOW 948

// Header flags.
enum {
    TCP_FIN = 0x01,
    TCP_SYN = 0x02,
    TCP_RST = 0x04,
    TCP_PSH = 0x08,
    TCP_ACK = 0x10,
    TCP_URG = 0x20,
};

// TcpEvent codes given to a listener.
enum {
    TCP_EVENT_ABORT = 1,
    TCP_EVENT_CONNECTED = 2,
    TCP_EVENT_ACK = 3,
    TCP_EVENT_DATA = 4,
    TCP_EVENT_CLOSE = 5,
    TCP_EVENT_CLOSED = 6,
    TCP_EVENT_REGENERATE = 7,
    TCP_EVENT_CONREQ = 8,
    TCP_EVENT_ARP_RESOLUTION_FAILED = 9,
    TCP_EVENT_PARTIAL_ACK = 10,
    TCP_EVENT_IDLE_ACK = 11,
    TCP_EVENT_WINDOW_PROBE = 12,
};

// Listener results. SENT, CLOSED and REJECT accumulate over the calls made
// for one segment; REFUSE and IGNORE answer a connection request.
enum {
    TCP_RESULT_SENT = 0x01,
    TCP_RESULT_REFUSE = 0x02,
    TCP_RESULT_IGNORE = 0x04,
    TCP_RESULT_CLOSED = 0x08,
    TCP_RESULT_REJECT = 0x10,
};

#define TCP_ERR_NO_LISTENER 0xFF
#define TCP_ERR_NO_SOCKET 0xFE
// tcp_listen, tcp_connect and tcp_close: the socket's state does not allow
// the call (tcp_connect and tcp_close also answer it for an invalid number,
// or when no local port is free).
#define TCP_ERR_STATE 0xFF
// tcp_send with an invalid socket number. (It has the value of ip_send's
// IP_SEND_RESOLVING: either way nothing was sent.)
#define TCP_SEND_INVALID_SOCKET 0xFFFF
#define TCP_IDLE_NEVER 0xFFFF

// (socket number, event, pointer, value) -> result. The pointer is the remote
// IP address, or the received data for TCP_EVENT_DATA (the listener may
// change it in place, not keep it).
typedef uint16_t (*TcpListener)(uint8_t socket, uint8_t event, uint8_t *pointer,
                                uint16_t value);

uint8_t tcp_socket_get(uint8_t tos, uint16_t idle_timeout, TcpListener listener);
uint8_t tcp_socket_release(uint8_t socket);
uint8_t tcp_listen(uint8_t socket, uint16_t local_port, uint16_t window);
uint8_t tcp_connect(uint8_t socket, const uint8_t *remote_ip, uint16_t remote_port,
                    uint16_t local_port, uint16_t window);
uint8_t tcp_close(uint8_t socket);
// The buffer holds TCP_HEADER_SIZE bytes of room for the header, then the data.
uint16_t tcp_send(uint8_t socket, uint8_t *buffer, uint16_t length, uint8_t flags);
// Sends a reset, closes the connection and tells the listener TCP_EVENT_ABORT.
// Nothing happens for an invalid socket number.
void tcp_abort(uint8_t socket);
void tcp_set_window(uint8_t socket, uint16_t window);
void tcp_window_update(uint8_t socket, uint16_t window);
void tcp_idle_restart(uint8_t socket);
// A new idle time-out (or TCP_IDLE_NEVER), counted from now. Nothing happens
// for an invalid socket number.
void tcp_set_idle_timeout(uint8_t socket, uint16_t seconds);
uint16_t tcp_next_local_port(void);

// What the peer announced: the largest segment it takes (its MSS option, or
// the default without one) and the room in its window, as of its last
// segment. 0 for an invalid socket number.
uint16_t tcp_peer_mss(uint8_t socket);
uint16_t tcp_peer_window(uint8_t socket);

// A listener that regenerates its data may keep two segments in flight.
// tcp_send puts its data at the oldest unacknowledged byte; after
// tcp_send_behind(socket, ahead) it puts it `ahead` bytes further on, behind
// a first segment of `ahead` bytes, until one of the verbs below.
//
// tcp_first_acknowledged: the peer acknowledged the first segment only
// (TCP_EVENT_PARTIAL_ACK with the second's length): the second becomes the
// oldest unacknowledged data, and a segment behind it needs tcp_send_behind
// again.
// tcp_rewind: whatever is in flight counts as never sent, and the next
// tcp_send starts at the oldest unacknowledged byte. Listeners call it
// before they regenerate, and when a full acknowledgement leaves nothing in
// flight.
// All three do nothing for an invalid socket number.
void tcp_send_behind(uint8_t socket, uint16_t ahead);
void tcp_first_acknowledged(uint8_t socket);
void tcp_rewind(uint8_t socket);
// The peer's window is shut while the listener has data for it: TCP gives
// TCP_EVENT_WINDOW_PROBE after a few seconds, and again at growing
// intervals, until an acknowledgement arrives. A probe already under way
// keeps its schedule. TCP starts probing by itself only after a full
// acknowledgement into a shut window. Nothing happens for an invalid socket
// number.
void tcp_probe_start(uint8_t socket);

// The stack's side: segments from the Ethernet task, the task's routine.
void tcp_receive(uint8_t *segment, const uint8_t *ip_header, uint16_t length);
void task_tcp(TaskControl *task);

// Buffered send: a ring of TCP_RING_SIZE bytes per socket that keeps what
// was sent until the peer acknowledges it.
#define TCP_RING_SIZE 450

enum {
    TCP_BUF_SEND = 0x01,         // queue and send
    TCP_BUF_ACKED = 0x02,        // release what an acknowledgement covers, send more
    TCP_BUF_REGENERATE = 0x04,   // send all unacknowledged data again
    TCP_BUF_QUERY = 0x08,        // free room; the data pointer names the task to wake
    TCP_BUF_COUNT_QUEUED = 0x10, // answer the queued count when nothing was sent
    TCP_BUF_RAW = 0x20,          // do not double 0xFF bytes
    TCP_BUF_ONE_CHUNK = 0x40,    // with REGENERATE: resend one recorded chunk
    TCP_BUF_SKIP_ACK = 0x80,     // with ACKED: skip the release step
};

uint16_t tcp_buffered_send(uint8_t socket, const uint8_t *data, uint16_t length, uint8_t mode);

// Whether a socket's buffered output doubles 0xFF bytes; the Telnet server
// installs its answer. None: bytes go out as they are.
extern uint8_t (*tcp_doubles_ff)(uint8_t socket);

#endif
