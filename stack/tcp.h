// TCP: eight connection sockets and the reset socket, driven by received
// segments (in the Ethernet task) and by a once-a-second timer pass (in the
// TCP task). There is no receive buffer and, for ordinary users, no copy of
// sent data: a listener is asked to regenerate what must be sent again. Byte
// stream users can write into a per-socket send ring instead.
//
// This is the socket interface the servers and clients use; the state
// machine's own routines and the send ring's layout are in tcp_private.h.
#ifndef STACK_TCP_H
#define STACK_TCP_H

#include <stdint.h>

#include "kernel/kernel.h"

#define TCP_SOCKET_COUNT 8      // user sockets 0..7
#define TCP_RESET_SOCKET 8      // answers segments that belong to no connection
#define TCP_HEADER_SIZE 20
#define TCP_MSS 948             // announced in every SYN
#define TCP_DEFAULT_WINDOW 948
// A peer that shuts its window is probed first after this many seconds (the
// probe_timer a listener starts when it finds the window shut).
#define TCP_FIRST_PROBE_SECONDS 5

// Header flags.
enum {
    TCP_FIN = 0x01,
    TCP_SYN = 0x02,
    TCP_RST = 0x04,
    TCP_PSH = 0x08,
    TCP_ACK = 0x10,
    TCP_URG = 0x20,
};

// TcpState codes.
enum {
    TCP_STATE_FREE = 0,
    TCP_STATE_RESERVED = 1,
    TCP_STATE_CLOSED = 2,
    TCP_STATE_LISTEN = 3,
    TCP_STATE_TIME_WAIT = 4,
    TCP_STATE_SYN_RCVD = 8,
    TCP_STATE_SYN_SENT = 16,
    TCP_STATE_FIN_WAIT_1 = 32,
    TCP_STATE_FIN_WAIT_2 = 64,
    TCP_STATE_CLOSING = 128,
    TCP_STATE_CLOSE_WAIT = 144,
    TCP_STATE_LAST_ACK = 160,
    TCP_STATE_ESTABLISHED = 176,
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

// Control flags.
enum {
    TCP_CONTROL_CLOSE_PENDING = 0x01,  // close requested while data was outstanding
    TCP_CONTROL_SMALL_WINDOW = 0x02,   // sending held back by a small peer window
};

// (socket number, event, pointer, value) -> result. The pointer is the remote
// IP address, or the received data for TCP_EVENT_DATA (the listener may
// change it in place, not keep it).
typedef uint16_t (*TcpListener)(uint8_t socket, uint8_t event, uint8_t *pointer,
                                uint16_t value);

struct TcpSendBuffer;

typedef struct TcpSocket {
    uint32_t send_next;     // one beyond the last sequence number sent
    uint32_t receive_next;  // sent as the acknowledgement number
    uint32_t send_base;     // oldest unacknowledged sequence number
    TcpListener listener;
    struct TcpSendBuffer *send_buffer;  // none until the first buffered send
    uint16_t remote_port;
    uint16_t local_port;
    uint16_t idle_timeout;  // seconds; TCP_IDLE_NEVER = never
    uint16_t idle_count;
    uint16_t retransmit_timer;  // seconds
    uint16_t receive_window;
    uint8_t probe_timer;  // seconds to the next window probe; 0 = off
    uint8_t probe_count;
    uint16_t peer_window;
    uint16_t peer_mss;
    uint16_t second_offset;  // a listener's second segment in flight (web server)
    uint8_t state;
    uint8_t pending_flags;  // header flags of the next segment
    uint8_t remote_ip[4];
    uint8_t tos;
    uint8_t retries;
    uint8_t control;
    uint8_t number;
} TcpSocket;

// The socket of the segment being processed; valid only inside tcp_receive.
extern TcpSocket *tcp_current_socket;

uint8_t tcp_socket_get(uint8_t tos, uint16_t idle_timeout, TcpListener listener);
uint8_t tcp_socket_release(uint8_t socket);
uint8_t tcp_listen(uint8_t socket, uint16_t local_port, uint16_t window);
uint8_t tcp_connect(uint8_t socket, const uint8_t *remote_ip, uint16_t remote_port,
                    uint16_t local_port, uint16_t window);
uint8_t tcp_close(uint8_t socket);
// The buffer holds TCP_HEADER_SIZE bytes of room for the header, then the data.
uint16_t tcp_send(uint8_t socket, uint8_t *buffer, uint16_t length, uint8_t flags);
// Sends a reset, closes the connection and tells the listener TCP_EVENT_ABORT.
void tcp_abort(TcpSocket *s);
TcpSocket *tcp_socket_ref(uint8_t socket);
void tcp_set_window(uint8_t socket, uint16_t window);
void tcp_window_update(uint8_t socket, uint16_t window);
void tcp_idle_restart(uint8_t socket);
uint16_t tcp_next_local_port(void);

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
