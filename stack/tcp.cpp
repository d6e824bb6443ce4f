// TCP sockets and the connection state machine: opening, closing, building
// segments, and the processing of every received segment.
#include "stack/tcp_private.h"

#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "sim/sim_hooks.h"
#include "stack/arp.h"
#include "stack/eth.h"
#include "stack/eth_stats.h"
#include "stack/ip.h"
#include "stack/netif.h"

// Offsets in the TCP header.
enum {
    TCP_SOURCE_PORT = 0,
    TCP_DEST_PORT = 2,
    TCP_SEQUENCE = 4,
    TCP_ACKNOWLEDGEMENT = 8,
    TCP_DATA_OFFSET = 12,
    TCP_FLAGS = 13,
    TCP_WINDOW = 14,
    TCP_CHECKSUM = 16,
    TCP_URGENT = 18,
};

// Option kinds the MSS scan steps over (0 ends the list).
enum {
    TCP_OPTION_NOP = 1,
    TCP_OPTION_MSS = 2,
    TCP_OPTION_WINDOW_SCALE = 3,
    TCP_OPTION_SACK_PERMITTED = 4,
    TCP_OPTION_TIMESTAMPS = 8,
};
#define TCP_MSS_OPTION_SIZE 4
// The data offset byte: the header length in 32-bit words, in the high nibble.
#define TCP_OFFSET_PLAIN ((TCP_HEADER_SIZE / 4) << 4)
#define TCP_OFFSET_WITH_MSS (((TCP_HEADER_SIZE + TCP_MSS_OPTION_SIZE) / 4) << 4)

static TcpSocket *tcp_table;  // TCP_SOCKET_COUNT user sockets and the reset socket

// A received segment, parsed once.
typedef struct TcpHeader {
    uint16_t source_port;
    uint16_t dest_port;
    uint32_t sequence;
    uint32_t acknowledgement;
    uint8_t flags;
    uint16_t window;
    const uint8_t *options;
    uint16_t options_length;
    uint8_t *data;
    uint16_t data_length;
    const uint8_t *source_ip;
} TcpHeader;

TcpSocket *tcp_socket_ref(uint8_t socket)
{
    if (!tcp_table || socket > TCP_RESET_SOCKET)
        return 0;
    return &tcp_table[socket];
}

// A user socket, or null for an invalid number.
static TcpSocket *user_socket(uint8_t socket)
{
    return socket < TCP_SOCKET_COUNT ? tcp_socket_ref(socket) : 0;
}

// Clears a record. Its number stays, and so does its send buffer (emptied):
// the heap never frees, so a buffer once allocated serves every later user
// of the record.
static void socket_clear(TcpSocket *s)
{
    uint8_t number = s->number;
    TcpSendBuffer *buffer = s->send_buffer;
    mem_set(s, 0, sizeof *s);
    s->number = number;
    s->send_buffer = buffer;
    if (buffer)
        tcp_buf_reset(buffer);
}

uint16_t tcp_notify(TcpSocket *s, uint8_t event, uint8_t *pointer, uint16_t value)
{
    return s->listener ? s->listener(s->number, event, pointer, value) : 0;
}

// An event that carries the remote address and port.
static uint16_t notify_remote(TcpSocket *s, uint8_t event)
{
    return tcp_notify(s, event, s->remote_ip, s->remote_port);
}

uint8_t tcp_socket_get(uint8_t tos, uint16_t idle_timeout, TcpListener listener)
{
    if (!listener)
        return TCP_ERR_NO_LISTENER;
    if (!tcp_table) {
        tcp_table = (TcpSocket *)heap_alloc((TCP_RESET_SOCKET + 1) * sizeof(TcpSocket));
        if (!tcp_table)
            return TCP_ERR_NO_SOCKET;
        for (uint8_t i = 0; i <= TCP_RESET_SOCKET; i++)
            tcp_table[i].number = i;
        task_timer_start('T', TCP_TIMER_TICKS, TCP_TIMER_EVENT);
    }
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; i++) {
        TcpSocket *s = &tcp_table[i];
        if (s->state != TCP_STATE_FREE)
            continue;
        socket_clear(s);
        s->state = TCP_STATE_RESERVED;
        s->tos = tos;
        s->listener = listener;
        s->idle_timeout = idle_timeout;
        return i;
    }
    return TCP_ERR_NO_SOCKET;
}

// A connection starts with no flags, controls or probing left from the last
// one, and with its data at the oldest unacknowledged byte.
static void connection_start(TcpSocket *s)
{
    s->control = 0;
    s->pending_flags = 0;
    s->second_offset = 0;
    s->probe_timer = 0;
    s->probe_count = 0;
}

// The opening of a listen or a connect: the ports and addresses, the window
// we announce, no sequence numbers yet.
static void socket_open(TcpSocket *s, uint16_t local_port, uint16_t window,
                        const uint8_t *remote_ip, uint16_t remote_port)
{
    connection_start(s);
    if (remote_ip)
        mem_copy(s->remote_ip, remote_ip, sizeof s->remote_ip);
    else
        mem_set(s->remote_ip, 0, sizeof s->remote_ip);
    s->remote_port = remote_port;
    s->local_port = local_port;
    s->receive_window = window ? window : TCP_DEFAULT_WINDOW;
    s->send_base = 0;
    s->receive_next = 0;
}

uint8_t tcp_socket_release(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return 0;
    socket_clear(s);
    return socket;
}

uint8_t tcp_listen(uint8_t socket, uint16_t local_port, uint16_t window)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return 0;
    switch (s->state) {
    case TCP_STATE_RESERVED:
    case TCP_STATE_CLOSED:
    case TCP_STATE_LISTEN:
    case TCP_STATE_TIME_WAIT:
        break;
    default:
        return TCP_ERR_STATE;
    }
    socket_open(s, local_port, window, 0, 0);
    s->state = TCP_STATE_LISTEN;
    s->retries = 0;
    s->send_next = 0xFFFFFFFFu;
    return socket;
}

uint32_t tcp_initial_seq(void)
{
    static uint8_t calls;
    // The run's seed keeps a restarted device clear of its last run's numbers.
    return sim_run_seed() + ((uint32_t)calls++ + tick_count) * 8500u;
}

// True when a socket past TCP_STATE_CLOSED uses the port as its local port.
static uint8_t local_port_in_use(uint16_t port)
{
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; i++)
        if (tcp_table[i].state > TCP_STATE_CLOSED && tcp_table[i].local_port == port)
            return 1;
    return 0;
}

uint16_t tcp_next_local_port(void)
{
    static uint16_t next_port;  // 0 until the first call
    if (!next_port) {
        // The run's seed moves the first port away from the last run's.
        uint32_t seed = sim_run_seed();
        next_port = (uint16_t)(0xC000 + ((kernel_random() / 4 ^ seed ^ seed >> 16) & 0x3FFF));
    }
    uint16_t start = next_port;
    do {
        next_port = next_port == 0xFFFF ? 0xC000 : (uint16_t)(next_port + 1);
        if (!tcp_table || !local_port_in_use(next_port))
            return next_port;
    } while (next_port != start);
    return 0;
}

uint8_t tcp_connect(uint8_t socket, const uint8_t *remote_ip, uint16_t remote_port,
                    uint16_t local_port, uint16_t window)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return TCP_ERR_STATE;
    switch (s->state) {
    case TCP_STATE_RESERVED:
    case TCP_STATE_CLOSED:
    case TCP_STATE_LISTEN:
        break;
    case TCP_STATE_TIME_WAIT:
    case TCP_STATE_FIN_WAIT_2:
        tcp_set_state(s, TCP_STATE_CLOSED);
        notify_remote(s, TCP_EVENT_CLOSED);
        break;
    default:
        return TCP_ERR_STATE;
    }
    if (!local_port) {
        local_port = tcp_next_local_port();
        if (!local_port)
            return TCP_ERR_STATE;
    }
    socket_open(s, local_port, window, remote_ip, remote_port);
    s->send_base = tcp_initial_seq();
    s->send_next = s->send_base + 1;
    tcp_send_syn(s, TCP_SYN);
    tcp_set_state(s, TCP_STATE_SYN_SENT);
    return socket;
}

void tcp_send_fin(TcpSocket *s)
{
    s->send_next++;
    s->pending_flags = TCP_FIN | TCP_ACK;
    tcp_send_empty(s);
    tcp_set_state(s, TCP_STATE_FIN_WAIT_1);
}

uint8_t tcp_close(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return TCP_ERR_STATE;
    switch (s->state) {
    case TCP_STATE_FREE:
    case TCP_STATE_RESERVED:
    case TCP_STATE_CLOSED:
    case TCP_STATE_CLOSE_WAIT:
        return TCP_ERR_STATE;
    case TCP_STATE_LISTEN:
    case TCP_STATE_SYN_SENT:
        tcp_set_state(s, TCP_STATE_CLOSED);
        return socket;
    case TCP_STATE_TIME_WAIT:
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_FIN_WAIT_2:
    case TCP_STATE_CLOSING:
    case TCP_STATE_LAST_ACK:
        return socket;
    case TCP_STATE_SYN_RCVD:
        s->send_base++;  // past the SYN
        break;
    default:
        if (s->send_base != s->send_next) {
            s->control |= TCP_CONTROL_CLOSE_PENDING;  // the timer sends the FIN
            return socket;
        }
        break;
    }
    tcp_send_fin(s);
    return socket;
}

// The sum over the pseudo-header and the segment; 0xFFFF for a segment that
// holds its correct checksum.
static uint16_t segment_sum(const uint8_t *source, const uint8_t *destination,
                            const uint8_t *segment, uint16_t length)
{
    return ip_checksum(ip_pseudo_sum(source, destination, IP_PROTO_TCP, length), segment, length);
}

// Fills in the header of a segment for s and hands it to IP. With SYN
// pending the data is the MSS option.
static uint16_t send_segment(TcpSocket *s, uint8_t *segment, uint16_t length, uint8_t flags)
{
    uint8_t syn = s->pending_flags & TCP_SYN;
    uint32_t sequence = s->send_base + s->second_offset;
    if (s->send_buffer)
        sequence += s->send_buffer->recorded;
    wire_put16(segment + TCP_SOURCE_PORT, s->local_port);
    wire_put16(segment + TCP_DEST_PORT, s->remote_port);
    wire_put32(segment + TCP_SEQUENCE, sequence);
    wire_put32(segment + TCP_ACKNOWLEDGEMENT, s->receive_next);
    segment[TCP_DATA_OFFSET] = syn ? TCP_OFFSET_WITH_MSS : TCP_OFFSET_PLAIN;
    segment[TCP_FLAGS] = (uint8_t)(s->pending_flags | flags);
    wire_put16(segment + TCP_WINDOW, s->receive_window);
    wire_put16(segment + TCP_CHECKSUM, 0);
    wire_put16(segment + TCP_URGENT, 0);

    uint16_t total = (uint16_t)(TCP_HEADER_SIZE + length);
    uint16_t sum = segment_sum(net_interface.ip, s->remote_ip, segment, total);
    wire_put16(segment + TCP_CHECKSUM, (uint16_t)~sum);

    if (!syn)
        s->send_next += length;
    return ip_send(s->remote_ip, IP_PROTO_TCP, s->tos, TCP_TTL, segment, total, 'T', s->number);
}

uint16_t tcp_send(uint8_t socket, uint8_t *buffer, uint16_t length, uint8_t flags)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return TCP_SEND_INVALID_SOCKET;
    return send_segment(s, buffer, length, flags);
}

void tcp_send_empty(TcpSocket *s)
{
    uint8_t segment[TCP_HEADER_SIZE];
    send_segment(s, segment, 0, 0);
}

void tcp_send_syn(TcpSocket *s, uint8_t flags)
{
    uint8_t segment[TCP_HEADER_SIZE + TCP_MSS_OPTION_SIZE];
    s->pending_flags = flags;
    uint8_t *option = segment + TCP_HEADER_SIZE;
    option[0] = TCP_OPTION_MSS;
    option[1] = TCP_MSS_OPTION_SIZE;
    wire_put16(option + 2, TCP_MSS);
    send_segment(s, segment, TCP_MSS_OPTION_SIZE, 0);
}

void tcp_abort(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return;
    s->pending_flags = TCP_RST;
    tcp_send_empty(s);
    tcp_set_state(s, TCP_STATE_CLOSED);
    notify_remote(s, TCP_EVENT_ABORT);
}

void tcp_set_window(uint8_t socket, uint16_t window)
{
    TcpSocket *s = user_socket(socket);
    if (s)
        s->receive_window = window;
}

void tcp_window_update(uint8_t socket, uint16_t window)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return;
    s->receive_window = window;
    s->pending_flags = TCP_ACK;
    tcp_send_empty(s);
}

void tcp_idle_restart(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    if (s)
        s->idle_count = s->idle_timeout;
}

void tcp_set_idle_timeout(uint8_t socket, uint16_t seconds)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return;
    s->idle_timeout = seconds;
    s->idle_count = seconds;
}

uint16_t tcp_peer_mss(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    return s ? s->peer_mss : 0;
}

uint16_t tcp_peer_window(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    return s ? s->peer_window : 0;
}

void tcp_send_behind(uint8_t socket, uint16_t ahead)
{
    TcpSocket *s = user_socket(socket);
    if (s)
        s->second_offset = ahead;
}

void tcp_first_acknowledged(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return;
    s->send_base += s->second_offset;
    s->second_offset = 0;
}

void tcp_rewind(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    if (!s)
        return;
    s->send_next = s->send_base;
    s->second_offset = 0;
}

void tcp_probe_start(uint8_t socket)
{
    TcpSocket *s = user_socket(socket);
    if (s && !s->probe_timer)
        s->probe_timer = TCP_FIRST_PROBE_SECONDS;
}

uint16_t tcp_parse_mss(const uint8_t *options, uint16_t length)
{
    uint16_t mss = TCP_DEFAULT_PEER_MSS;
    uint16_t i = 0;
    while (i < length) {
        uint8_t kind = options[i];
        if (kind == TCP_OPTION_NOP) {
            i++;
            continue;
        }
        // The end of the list, or a kind the scan does not know.
        if (kind != TCP_OPTION_MSS && kind != TCP_OPTION_WINDOW_SCALE &&
            kind != TCP_OPTION_SACK_PERMITTED && kind != TCP_OPTION_TIMESTAMPS)
            break;
        // A length that is missing, too short or runs past the options ends
        // the scan.
        if (i + 1 >= length || options[i + 1] < 2 || i + options[i + 1] > length)
            break;
        uint8_t option_length = options[i + 1];
        if (kind == TCP_OPTION_MSS && option_length == TCP_MSS_OPTION_SIZE)
            mss = wire_get16(options + i + 2);
        i = (uint16_t)(i + option_length);
    }
    return mss;
}

// Answers a segment that belongs to no connection with a reset from the
// reset socket; a reset itself is never answered.
static void send_reset(const TcpHeader *h)
{
    if (h->flags & TCP_RST)
        return;
    TcpSocket *r = &tcp_table[TCP_RESET_SOCKET];
    mem_copy(r->remote_ip, h->source_ip, sizeof r->remote_ip);
    r->remote_port = h->source_port;
    r->local_port = h->dest_port;
    r->tos = 0;
    r->receive_window = 0;
    if (h->flags & TCP_ACK) {
        r->send_base = h->acknowledgement;
        r->pending_flags = TCP_RST;
        r->receive_next = h->sequence;
    } else {
        r->send_base = 0;
        r->pending_flags = TCP_RST | TCP_ACK;
        r->receive_next = h->sequence + 1;
    }
    tcp_send_empty(r);
}

static uint8_t is_pure_syn(const TcpHeader *h)
{
    return (h->flags & ~(TCP_PSH | TCP_URG)) == TCP_SYN;
}

// The live connection of the segment's addresses and ports, from the
// handshake to the last ACK. It takes every segment of them, a connection
// request too: a forged SYN must not open a second connection beside it.
static TcpSocket *find_connection(const TcpHeader *h)
{
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; i++) {
        TcpSocket *s = &tcp_table[i];
        if (s->state >= TCP_STATE_SYN_RCVD && s->local_port == h->dest_port &&
            s->remote_port == h->source_port && !mem_compare(s->remote_ip, h->source_ip, 4))
            return s;
    }
    return 0;
}

static TcpSocket *find_socket(const TcpHeader *h)
{
    TcpSocket *live = find_connection(h);
    if (live)
        return live;
    uint8_t pure_syn = is_pure_syn(h);
    TcpSocket *found = 0;
    TcpSocket *fin_wait_2 = 0;
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT && !found; i++) {
        TcpSocket *s = &tcp_table[i];
        if (s->state == TCP_STATE_FREE || s->local_port != h->dest_port)
            continue;
        if (s->state == TCP_STATE_LISTEN) {
            if (pure_syn)
                found = s;
            continue;
        }
        if (pure_syn && s->state == TCP_STATE_FIN_WAIT_2)
            fin_wait_2 = s;
        if (s->remote_port == h->source_port && !mem_compare(s->remote_ip, h->source_ip, 4))
            found = s;
    }
    if (!found && pure_syn && fin_wait_2) {
        // The connection request takes over a socket whose peer never sent
        // its FIN; a server listens on it again from the closed event.
        found = fin_wait_2;
        tcp_set_state(found, TCP_STATE_CLOSED);
        tcp_notify(found, TCP_EVENT_CLOSED, found->remote_ip, 0);
    }
    if (found) {
        mem_copy(found->remote_ip, h->source_ip, 4);
        found->remote_port = h->source_port;
    }
    return found;
}

// Whether a FIN is the peer's next one (after its data, which starts at the
// next expected byte) or the one already taken, sent again: a FIN with any
// other sequence number is stale or forged and closes nothing.
static uint8_t fin_in_sequence(const TcpHeader *h, const TcpSocket *s)
{
    return h->sequence == s->receive_next ||
           h->sequence + h->data_length + 1 == s->receive_next;
}

// Acknowledges a FIN in the segment: 1 when there was one.
static uint8_t ack_fin(const TcpHeader *h, TcpSocket *s, uint8_t flags)
{
    if (!(h->flags & TCP_FIN) || !fin_in_sequence(h, s))
        return 0;
    s->receive_next = h->sequence + 1 + h->data_length;
    s->pending_flags = flags;
    tcp_send_empty(s);
    return 1;
}

static uint8_t ack_matches(const TcpHeader *h, const TcpSocket *s)
{
    return (h->flags & TCP_ACK) && h->acknowledgement == s->send_next;
}

// Whether the acknowledgement number lies between the oldest unacknowledged
// byte and the next one to send, compared in 32 bits: a stale number with the
// right low bits must not release data.
static uint8_t ack_in_flight(const TcpHeader *h, const TcpSocket *s)
{
    return h->acknowledgement - s->send_base <= s->send_next - s->send_base;
}

// Whether a reset belongs to the connection: in SYN_SENT it must acknowledge
// our SYN; otherwise its sequence number must lie in the receive window, so
// that a sender who guesses cannot reset the connection.
static uint8_t reset_acceptable(const TcpHeader *h, const TcpSocket *s)
{
    if (s->state == TCP_STATE_SYN_SENT)
        return ack_matches(h, s);
    uint32_t offset = h->sequence - s->receive_next;
    return s->receive_window ? offset < s->receive_window : offset == 0;
}

static void send_ack(TcpSocket *s)
{
    s->pending_flags = TCP_ACK;
    tcp_send_empty(s);
}

static void receive_listen(TcpSocket *s, const TcpHeader *h)
{
    uint16_t answer = notify_remote(s, TCP_EVENT_CONREQ);
    if (answer == TCP_RESULT_REFUSE) {
        send_reset(h);
        return;
    }
    if (answer == TCP_RESULT_IGNORE)
        return;
    connection_start(s);
    s->peer_mss = tcp_parse_mss(h->options, h->options_length);
    tcp_set_state(s, TCP_STATE_SYN_RCVD);
    s->receive_next = h->sequence + 1;
    s->send_base = tcp_initial_seq();
    tcp_send_syn(s, TCP_SYN | TCP_ACK);
    s->send_next = s->send_base + 1;
}

static void receive_syn_rcvd(TcpSocket *s, const TcpHeader *h)
{
    if (!ack_matches(h, s))
        return;
    if (h->flags & TCP_SYN) {
        s->receive_next = h->sequence + 1;
        send_ack(s);
    } else if (h->sequence != s->receive_next) {
        return;
    }
    s->pending_flags = TCP_ACK;
    s->send_base = s->send_next;
    tcp_set_state(s, TCP_STATE_ESTABLISHED);
    notify_remote(s, TCP_EVENT_CONNECTED);
}

static void receive_syn_sent(TcpSocket *s, const TcpHeader *h)
{
    if ((h->flags & TCP_SYN) && ack_matches(h, s)) {
        s->receive_next = h->sequence + 1;
        s->send_base = s->send_next;
        s->peer_mss = tcp_parse_mss(h->options, h->options_length);
        tcp_set_state(s, TCP_STATE_ESTABLISHED);
        send_ack(s);
        notify_remote(s, TCP_EVENT_CONNECTED);
    } else if ((h->flags & (TCP_SYN | TCP_ACK)) == TCP_ACK) {
        tcp_abort(s->number);
    }
}

static void receive_established(TcpSocket *s, TcpHeader *h)
{
    uint16_t result = 0;
    uint8_t partial_ack = 0;

    if (h->flags & TCP_SYN) {
        // A SYN+ACK: the peer did not see our ACK of it. A SYN alone (forged,
        // or of a peer that started anew) gets the ACK that is due and
        // changes nothing.
        if (!(h->flags & TCP_ACK) || (h->sequence + 1 == s->receive_next && ack_matches(h, s)))
            send_ack(s);
        return;
    }

    if (s->send_base == s->send_next) {
        if (h->flags & TCP_ACK) {
            s->probe_timer = 0;
            s->probe_count = 0;
            notify_remote(s, TCP_EVENT_IDLE_ACK);
        }
    } else if (!(h->flags & TCP_ACK)) {
        return;
    } else if (!ack_in_flight(h, s)) {
        // An acknowledgement of data never sent (ahead of the next byte to
        // send) is answered with the one that is due; an old one (a
        // duplicate, or forged and far behind) releases nothing, and the
        // segment's data is taken as usual.
        if (h->acknowledgement - s->send_next < 0x80000000u) {
            send_ack(s);
            return;
        }
    } else {
        s->probe_timer = 0;
        s->probe_count = 0;
        if (h->acknowledgement == s->send_next) {
            s->send_base = s->send_next;
            result |= notify_remote(s, TCP_EVENT_ACK);
            if (result & TCP_RESULT_CLOSED) {
                if (h->flags & TCP_FIN)
                    tcp_set_state(s, TCP_STATE_CLOSING);
                return;
            }
            if (s->peer_window == 0)
                s->probe_timer = TCP_FIRST_PROBE_SECONDS;
        } else {
            result |= tcp_notify(s, TCP_EVENT_PARTIAL_ACK, s->remote_ip,
                                 (uint16_t)(s->send_next - h->acknowledgement));
            if (result & TCP_RESULT_CLOSED) {
                if (h->flags & TCP_FIN)
                    tcp_set_state(s, TCP_STATE_CLOSING);
                return;
            }
            partial_ack = 1;
        }
    }

    uint8_t in_sequence = h->sequence == s->receive_next;
    if (h->data_length && in_sequence) {
        s->pending_flags = TCP_ACK;
        s->receive_next += h->data_length;
        result |= tcp_notify(s, TCP_EVENT_DATA, h->data, h->data_length);
        if (result & (TCP_RESULT_CLOSED | TCP_RESULT_REJECT)) {
            s->receive_next -= h->data_length;
            return;
        }
    } else if (partial_ack || in_sequence) {
        result |= TCP_RESULT_SENT;  // nothing to acknowledge
    }

    // A FIN is taken when it is next in sequence and everything sent has
    // been acknowledged: a FIN behind missing data would lose that data, and
    // our own FIN must follow the data still in flight, which could no
    // longer be sent again once the connection is closing. The peer sends
    // its FIN again.
    uint8_t take_fin = (h->flags & TCP_FIN) && h->sequence + h->data_length == s->receive_next &&
                       s->send_base == s->send_next;
    if (!take_fin) {
        if (!(result & TCP_RESULT_SENT))
            send_ack(s);
        if (s->state == TCP_STATE_ESTABLISHED)
            tcp_timers_restart(s);
        return;
    }
    uint8_t close_now = notify_remote(s, TCP_EVENT_CLOSE) == 0;
    // A listener may reset the connection when told: the socket is then
    // closed, or listening again, and nothing of this segment is answered.
    if (s->state == TCP_STATE_CLOSED || s->state == TCP_STATE_LISTEN)
        return;
    if (close_now) {
        s->pending_flags = TCP_FIN | TCP_ACK;
        tcp_set_state(s, TCP_STATE_LAST_ACK);
    } else {
        s->pending_flags = TCP_ACK;
        tcp_set_state(s, TCP_STATE_CLOSE_WAIT);
    }
    s->receive_next++;
    s->send_next++;
    tcp_send_empty(s);
}

static void receive_fin_wait_1(TcpSocket *s, const TcpHeader *h)
{
    if ((h->flags & TCP_FIN) && fin_in_sequence(h, s) && ack_matches(h, s)) {
        s->receive_next = h->sequence + 1 + h->data_length;
        s->send_base = s->send_next;
        send_ack(s);
        tcp_set_state(s, TCP_STATE_TIME_WAIT);
    } else if (ack_fin(h, s, TCP_ACK)) {
        tcp_set_state(s, TCP_STATE_CLOSING);
    } else if (ack_matches(h, s)) {
        s->send_base = s->send_next;
        tcp_set_state(s, TCP_STATE_FIN_WAIT_2);
    }
}

// The segment's fields, or 0 when it is too short for its own header.
static uint8_t parse_header(uint8_t *segment, const uint8_t *ip_header, uint16_t length,
                            TcpHeader *h)
{
    if (length < TCP_HEADER_SIZE)
        return 0;
    uint16_t header_length = (uint16_t)((segment[TCP_DATA_OFFSET] >> 4) * 4);
    if (header_length < TCP_HEADER_SIZE || header_length > length)
        return 0;
    h->source_port = wire_get16(segment + TCP_SOURCE_PORT);
    h->dest_port = wire_get16(segment + TCP_DEST_PORT);
    h->sequence = wire_get32(segment + TCP_SEQUENCE);
    h->acknowledgement = wire_get32(segment + TCP_ACKNOWLEDGEMENT);
    h->flags = segment[TCP_FLAGS];
    h->window = wire_get16(segment + TCP_WINDOW);
    h->options = segment + TCP_HEADER_SIZE;
    h->options_length = (uint16_t)(header_length - TCP_HEADER_SIZE);
    h->data = segment + header_length;
    h->data_length = (uint16_t)(length - header_length);
    h->source_ip = ip_header + IP_SOURCE;
    return 1;
}

void tcp_receive(uint8_t *segment, const uint8_t *ip_header, uint16_t length)
{
    TcpHeader h;
    if (!tcp_table || !parse_header(segment, ip_header, length, &h))
        return;
    if (segment_sum(ip_header + IP_SOURCE, ip_header + IP_DESTINATION, segment, length) !=
        0xFFFF) {
        eth_stats_count(ETH_STATS_RX_CHECKSUM_ERRORS);
        return;
    }
    TcpSocket *s = find_socket(&h);
    if (!s) {
        send_reset(&h);
        return;
    }
    if (s->state < TCP_STATE_LISTEN) {
        send_reset(&h);
        return;
    }
    if (h.flags & TCP_RST) {
        if (!reset_acceptable(&h, s))
            return;
        tcp_set_state(s, TCP_STATE_CLOSED);
        notify_remote(s, TCP_EVENT_ABORT);
        return;
    }
    s->peer_window = h.window;
    switch (s->state) {
    case TCP_STATE_LISTEN:
        receive_listen(s, &h);
        break;
    case TCP_STATE_SYN_RCVD:
        receive_syn_rcvd(s, &h);
        break;
    case TCP_STATE_SYN_SENT:
        receive_syn_sent(s, &h);
        break;
    case TCP_STATE_ESTABLISHED:
        receive_established(s, &h);
        break;
    case TCP_STATE_FIN_WAIT_1:
        receive_fin_wait_1(s, &h);
        break;
    case TCP_STATE_FIN_WAIT_2:
        if (ack_fin(&h, s, TCP_ACK))
            tcp_set_state(s, TCP_STATE_TIME_WAIT);
        break;
    case TCP_STATE_CLOSING:
        if (!(h.flags & TCP_ACK)) {
            ack_fin(&h, s, TCP_ACK);
        } else if (ack_matches(&h, s)) {
            s->send_base = s->send_next;
            tcp_set_state(s, TCP_STATE_TIME_WAIT);
        }
        break;
    case TCP_STATE_LAST_ACK:
        if (!(h.flags & TCP_ACK)) {
            ack_fin(&h, s, TCP_FIN | TCP_ACK);
        } else if (ack_matches(&h, s)) {
            s->send_base = s->send_next;
            tcp_set_state(s, TCP_STATE_CLOSED);
            notify_remote(s, TCP_EVENT_CLOSED);
        }
        break;
    case TCP_STATE_TIME_WAIT:
        ack_fin(&h, s, TCP_ACK);
        break;
    default:
        break;
    }
}

// ARP has resolved the next hop of a socket whose segment could not go out.
static void arp_resolved(TcpSocket *s)
{
    switch (s->state) {
    case TCP_STATE_SYN_SENT:
        tcp_send_syn(s, TCP_SYN);
        break;
    case TCP_STATE_SYN_RCVD:
        tcp_send_syn(s, TCP_SYN | TCP_ACK);
        break;
    case TCP_STATE_ESTABLISHED: {
        uint16_t bytes = (uint16_t)(s->send_next - s->send_base);
        s->send_next = s->send_base;
        tcp_notify(s, TCP_EVENT_REGENERATE, 0, bytes);
        break;
    }
    case TCP_STATE_FIN_WAIT_1:
    case TCP_STATE_CLOSING:
    case TCP_STATE_LAST_ACK:
        s->pending_flags = TCP_FIN | TCP_ACK;
        tcp_send_empty(s);
        break;
    default:
        if (s->number == TCP_RESET_SOCKET)
            tcp_send_empty(s);  // the reset again
        break;
    }
}

void task_tcp(TaskControl *task)
{
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t source = header[MSG_SOURCE];
        if (source == MSG_SRC_TIMER) {
            tcp_timer();
            task_timer_start('T', TCP_TIMER_TICKS, TCP_TIMER_EVENT);
            continue;
        }
        if (source == MSG_SRC_INTERRUPT)
            continue;
        uint8_t data[2] = {0, 0};
        uint8_t length = msg_read_payload(task->queue_handle, header, data, sizeof data);
        if (source != 'A' || length != 2)
            continue;
        TcpSocket *s = tcp_socket_ref(data[1]);
        if (!s)
            continue;
        if (data[0] == ARP_RESOLUTION_FAILED)
            notify_remote(s, TCP_EVENT_ARP_RESOLUTION_FAILED);
        else if (data[0] == ARP_RESOLVED)
            arp_resolved(s);
    }
}
