// The inside of TCP, shared by tcp.cpp (state machine and segments),
// tcp_timer.cpp (state changes and the timer pass) and tcp_buffer.cpp (the
// send ring). Nothing outside these files includes it, but the tests of TCP
// itself.
#ifndef STACK_TCP_PRIVATE_H
#define STACK_TCP_PRIVATE_H

#include <stdint.h>

#include "stack/tcp.h"

#define TCP_DEFAULT_PEER_MSS 512
#define TCP_TTL 128
#define TCP_TIMER_TICKS TICKS_PER_SECOND
#define TCP_TIMER_EVENT 1
// A peer that shuts its window is probed first after this many seconds.
#define TCP_FIRST_PROBE_SECONDS 5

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

// Control flags.
enum {
    TCP_CONTROL_CLOSE_PENDING = 0x01,  // close requested while data was outstanding
    TCP_CONTROL_SMALL_WINDOW = 0x02,   // sending held back by a small peer window
};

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
    uint16_t second_offset;  // where tcp_send puts its data, from send_base
    uint8_t state;
    uint8_t pending_flags;  // header flags of the next segment
    uint8_t remote_ip[4];
    uint8_t tos;
    uint8_t retries;
    uint8_t control;
    uint8_t number;
} TcpSocket;

// The record of a socket number, the reset socket's included; null for an
// invalid number or before the first socket is taken.
TcpSocket *tcp_socket_ref(uint8_t socket);

// Listener call for s; 0 when it has none.
uint16_t tcp_notify(TcpSocket *s, uint8_t event, uint8_t *pointer, uint16_t value);

// Segments without data of their own: one carrying the pending flags, the
// SYN (or SYN+ACK) with its MSS option, and the FIN of an established
// connection (which moves to TCP_STATE_FIN_WAIT_1).
void tcp_send_empty(TcpSocket *s);
void tcp_send_syn(TcpSocket *s, uint8_t flags);
void tcp_send_fin(TcpSocket *s);

uint32_t tcp_initial_seq(void);
uint16_t tcp_parse_mss(const uint8_t *options, uint16_t length);

// Timers (one pass a second) and state changes. Every state change sets the
// retry budget and the retransmission timer of the new state.
void tcp_timer(void);
void tcp_set_state(TcpSocket *s, uint8_t state);
// An established connection made progress: its retry budget, retransmission
// timer and idle count start again.
void tcp_timers_restart(TcpSocket *s);
uint8_t tcp_retry_tick(TcpSocket *s);

// The send ring: chunks are the segments in flight, oldest first.
#define TCP_CHUNK_SLOTS 4
#define TCP_MAX_ALLOWED_CHUNKS 3

typedef struct TcpChunk {
    uint16_t length;   // bytes on the wire, doubled 0xFF bytes included
    uint16_t doubled;  // 0xFF bytes sent twice
    uint8_t mode;
    uint8_t timer;  // seconds
} TcpChunk;

typedef struct TcpSendBuffer {
    uint8_t *read;       // first byte not yet acknowledged
    uint8_t *write;      // where the next queued byte goes
    uint16_t in_flight;  // ring bytes sent, not yet acknowledged
    uint16_t queued;     // ring bytes written, not yet sent
    uint16_t recorded;   // wire bytes of the chunks in flight
    uint8_t allowed_chunks;
    uint8_t chunks;  // in flight, 0..4
    uint8_t next_slot;
    uint8_t oldest_slot;
    TcpChunk slot[TCP_CHUNK_SLOTS];
    uint8_t waiting_task;  // woken with EVENT_TX_ROOM; 0 = none
    uint8_t ring[TCP_RING_SIZE];
} TcpSendBuffer;

void tcp_buf_record(TcpSendBuffer *b, uint16_t length, uint16_t doubled, uint8_t mode);
uint8_t tcp_buf_acked(TcpSendBuffer *b, uint16_t unacknowledged, TcpSocket *s);
void tcp_buf_reset(TcpSendBuffer *b);
uint8_t tcp_buf_timeout(TcpSocket *s);

#endif
