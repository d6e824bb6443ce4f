// Buffered send: a ring per socket that byte-stream users write into. The
// ring keeps every byte until the peer acknowledges it, so retransmission
// needs nothing from the writer. Chunk lengths count wire bytes (doubled
// 0xFF bytes included); the ring positions and the in-flight and queued
// counts count ring bytes.
#include "stack/tcp_private.h"

#include "kernel/heap.h"
#include "kernel/messages.h"
#include "kernel/text.h"

#define TCP_CHUNK_SECONDS 3
#define TCP_HOLD_SECONDS 5

uint8_t (*tcp_doubles_ff)(uint8_t socket);

static uint8_t *ring_advance(TcpSendBuffer *b, uint8_t *p, uint16_t n)
{
    return b->ring + ((uint16_t)(p - b->ring) + n) % TCP_RING_SIZE;
}

static uint16_t chunk_data(const TcpChunk *c)
{
    return (uint16_t)(c->length - c->doubled);
}

void tcp_buf_reset(TcpSendBuffer *b)
{
    b->read = b->ring;
    b->write = b->ring;
    b->in_flight = 0;
    b->queued = 0;
    b->recorded = 0;
    b->allowed_chunks = 0;
    b->chunks = 0;
    b->next_slot = 0;
    b->oldest_slot = 0;
    mem_set(b->slot, 0, sizeof b->slot);
}

void tcp_buf_record(TcpSendBuffer *b, uint16_t length, uint16_t doubled, uint8_t mode)
{
    TcpChunk *c = &b->slot[b->next_slot];
    c->length = length;
    c->doubled = doubled;
    c->mode = mode;
    c->timer = TCP_CHUNK_SECONDS;
    b->recorded = (uint16_t)(b->recorded + length);
    b->chunks++;
    b->next_slot = (uint8_t)((b->next_slot + 1) % TCP_CHUNK_SLOTS);
}

// Releases the oldest chunk; answers its wire length.
static uint16_t release_oldest(TcpSendBuffer *b)
{
    const TcpChunk *c = &b->slot[b->oldest_slot];
    uint16_t data = chunk_data(c);
    b->read = ring_advance(b, b->read, data);
    b->in_flight = (uint16_t)(b->in_flight - data);
    b->recorded = (uint16_t)(b->recorded - c->length);
    b->oldest_slot = (uint8_t)((b->oldest_slot + 1) % TCP_CHUNK_SLOTS);
    b->chunks--;
    return c->length;
}

uint8_t tcp_buf_acked(TcpSendBuffer *b, uint16_t unacknowledged, TcpSocket *s)
{
    if (!b->chunks)
        return 1;
    if (b->allowed_chunks < b->chunks && b->allowed_chunks < TCP_MAX_ALLOWED_CHUNKS)
        b->allowed_chunks++;
    if (unacknowledged == 0) {
        while (b->chunks)
            release_oldest(b);
        b->in_flight = 0;
        b->recorded = 0;
        return 0;
    }
    // An acknowledgement behind the oldest chunk (or past the newest one)
    // releases nothing.
    if (unacknowledged >= b->recorded)
        return 0;
    uint16_t acked = (uint16_t)(b->recorded - unacknowledged);
    while (b->chunks && acked >= b->slot[b->oldest_slot].length) {
        uint16_t length = release_oldest(b);
        acked = (uint16_t)(acked - length);
        s->send_base += length;
    }
    return 0;
}

uint8_t tcp_buf_timeout(TcpSocket *s)
{
    TcpSendBuffer *b = s->send_buffer;
    if (!b)
        return 0;
    uint8_t slot = b->oldest_slot;
    for (uint8_t i = 0; i < b->chunks && i < TCP_CHUNK_SLOTS; i++) {
        TcpChunk *c = &b->slot[slot];
        if (c->timer && --c->timer == 0)
            return 1;
        slot = (uint8_t)((slot + 1) % TCP_CHUNK_SLOTS);
    }
    return 0;
}

// Sends up to `want` bytes from the head of the queue as one segment and
// records it as a chunk.
static uint16_t send_chunk(TcpSocket *s, TcpSendBuffer *b, uint16_t want, uint8_t mode)
{
    if (want == 0 || b->chunks > b->allowed_chunks || b->chunks == TCP_CHUNK_SLOTS)
        return (mode & TCP_BUF_COUNT_QUEUED) ? b->queued : 0;

    // The frame, doubled bytes included, fits the ring size, the peer's MSS
    // and its window.
    uint16_t limit = TCP_RING_SIZE;
    if (s->peer_mss < limit)
        limit = s->peer_mss;
    if (s->peer_window < limit)
        limit = s->peer_window;
    uint16_t n = want < limit ? want : limit;
    if (n == 0 ||
        (!(s->control & TCP_CONTROL_SMALL_WINDOW) && s->peer_window < s->peer_mss / 2)) {
        // Wait for the window to grow. The hold stays set while nothing can
        // go out, so every timer pass tries again (and a window update of
        // the peer sends at once); nothing is recorded for a send that sent
        // nothing, so no empty chunk is left that no acknowledgement could
        // ever release.
        if (!(s->control & TCP_CONTROL_SMALL_WINDOW))
            s->retransmit_timer = TCP_HOLD_SECONDS;
        s->control |= TCP_CONTROL_SMALL_WINDOW;
        return (mode & TCP_BUF_COUNT_QUEUED) ? b->queued : 0;
    }
    s->control &= (uint8_t)~TCP_CONTROL_SMALL_WINDOW;

    uint8_t frame[TCP_HEADER_SIZE + TCP_RING_SIZE];
    uint8_t *data = frame + TCP_HEADER_SIZE;
    uint8_t doubling = !(mode & TCP_BUF_RAW) && tcp_doubles_ff && tcp_doubles_ff(s->number);
    uint8_t *source = ring_advance(b, b->read, b->in_flight);
    uint16_t taken = 0;
    uint16_t out = 0;
    uint16_t doubled = 0;
    // A 0xFF that no longer fits twice stays queued with what follows it.
    while (taken < n) {
        uint8_t byte = *source;
        uint16_t size = (doubling && byte == 0xFF) ? 2 : 1;
        if (out + size > limit)
            break;
        data[out++] = byte;
        if (size == 2) {
            data[out++] = byte;
            doubled++;
        }
        taken++;
        source = ring_advance(b, source, 1);
    }
    if (taken == 0) {
        s->control |= TCP_CONTROL_SMALL_WINDOW;  // a doubled 0xFF needs more room
        return (mode & TCP_BUF_COUNT_QUEUED) ? b->queued : 0;
    }
    b->in_flight = (uint16_t)(b->in_flight + taken);
    b->queued = (uint16_t)(b->queued - taken);
    s->peer_window = (uint16_t)(s->peer_window - out);

    uint16_t sent = tcp_send(s->number, frame, out, TCP_PSH);
    tcp_buf_record(b, out, doubled, mode);
    if (sent > out)
        sent = out;
    if (!sent && (mode & TCP_BUF_COUNT_QUEUED))
        return b->queued;
    return sent;
}

// Takes back everything in flight and sends it again from the oldest byte.
// Chunks up to the newest one sent raw go out one by one with their own
// modes, so that raw bytes are not doubled and doubled ones stay doubled.
static uint16_t regenerate(uint8_t socket, TcpSocket *s, TcpSendBuffer *b)
{
    uint16_t data = 0;
    uint8_t marked = 0;
    uint8_t slot = b->next_slot;
    for (uint8_t i = 0; i < b->chunks; i++) {
        slot = (uint8_t)((slot + TCP_CHUNK_SLOTS - 1) % TCP_CHUNK_SLOTS);
        TcpChunk *c = &b->slot[slot];
        data = (uint16_t)(data + chunk_data(c));
        if (marked || (c->mode & TCP_BUF_RAW)) {
            c->timer = 1;
            marked++;
        }
    }
    b->next_slot = slot;
    b->oldest_slot = slot;
    b->chunks = 0;
    b->in_flight = 0;
    b->recorded = 0;
    b->queued = (uint16_t)(b->queued + data);
    if (!marked)
        return send_chunk(s, b, b->queued, TCP_BUF_SEND);
    uint16_t result = 0;
    for (uint8_t i = 0; i < marked; i++) {
        uint16_t sent = tcp_buffered_send(socket, 0, 0, TCP_BUF_REGENERATE | TCP_BUF_ONE_CHUNK);
        if (!sent)
            break;
        result |= sent;
    }
    return result;
}

uint16_t tcp_buffered_send(uint8_t socket, const uint8_t *data, uint16_t length, uint8_t mode)
{
    TcpSocket *s = socket < TCP_SOCKET_COUNT ? tcp_socket_ref(socket) : 0;
    if (!s || s->state != TCP_STATE_ESTABLISHED)
        return 0;
    if (!s->send_buffer) {
        s->send_buffer = (TcpSendBuffer *)heap_alloc(sizeof(TcpSendBuffer));
        if (!s->send_buffer)
            return 0;
        tcp_buf_reset(s->send_buffer);
    }
    TcpSendBuffer *b = s->send_buffer;
    uint16_t used = (uint16_t)(b->in_flight + b->queued);

    if (mode & TCP_BUF_QUERY) {
        if (used + length > TCP_RING_SIZE) {
            b->waiting_task = data ? *data : 0;
            return 0;
        }
        return (uint16_t)(TCP_RING_SIZE - used);
    }

    if (data) {
        uint16_t n = (uint16_t)(TCP_RING_SIZE - used);
        if (length < n)
            n = length;
        for (uint16_t i = 0; i < n; i++) {
            *b->write = data[i];
            b->write = ring_advance(b, b->write, 1);
        }
        b->queued = (uint16_t)(b->queued + n);
    }

    if (mode & TCP_BUF_ACKED) {
        if (!(mode & TCP_BUF_SKIP_ACK) && tcp_buf_acked(b, length, s))
            return 0;
        if (b->queued == 0 && b->waiting_task) {
            msg_post_event((char)b->waiting_task, EVENT_TX_ROOM);
            b->waiting_task = 0;
        }
        return send_chunk(s, b, b->queued, mode);
    }

    if (mode & TCP_BUF_REGENERATE) {
        if (!(mode & TCP_BUF_ONE_CHUNK))
            return regenerate(socket, s, b);
        const TcpChunk *c = &b->slot[b->next_slot];
        return send_chunk(s, b, chunk_data(c), c->mode);
    }

    return send_chunk(s, b, b->queued, mode);
}
