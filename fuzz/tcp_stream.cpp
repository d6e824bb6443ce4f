// Segments inside an established TCP connection: the harness opens a
// connection to one of the test services (echo, pattern source, discard)
// with a proper handshake; the input then drives the peer's side, one
// segment per record: flags, sequence and acknowledgement numbers relative
// to what the device expects and has sent (or far off, or absolute), the
// window, options and data, a wrong checksum now and then, and ticks. The
// connection is reset at the end of the input, so that the next one finds a
// listening socket.
#include <cstring>

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "stack/eth.h"
#include "stack/tcp.h"
#include "tests/e2e/tcp_harness/tcp_harness.h"

namespace {

struct Connection {
    uint16_t peer_port;
    uint16_t device_port;
    uint32_t peer_next;    // what the device acknowledged last
    uint32_t device_next;  // beyond the last sequence number the device sent
    bool open;
};

FuzzFrame segment(const Connection &c, uint8_t flags, uint32_t seq, uint32_t ack,
                  uint16_t window, const uint8_t *options, size_t options_length,
                  const uint8_t *data, size_t data_length)
{
    size_t header = TCP_HEADER_SIZE + (options_length + 3) / 4 * 4;
    FuzzFrame tcp(header + data_length, 0);
    eth_put16(&tcp[0], c.peer_port);
    eth_put16(&tcp[2], c.device_port);
    eth_put16(&tcp[4], (uint16_t)(seq >> 16));
    eth_put16(&tcp[6], (uint16_t)seq);
    eth_put16(&tcp[8], (uint16_t)(ack >> 16));
    eth_put16(&tcp[10], (uint16_t)ack);
    tcp[12] = (uint8_t)(header / 4 << 4);
    tcp[13] = flags;
    eth_put16(&tcp[14], window);
    if (options_length)
        memcpy(&tcp[TCP_HEADER_SIZE], options, options_length);
    if (data_length)
        memcpy(&tcp[header], data, data_length);
    return fuzz_ip_frame(6, tcp.data(), (uint16_t)tcp.size());
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)eth_get16(p) << 16 | eth_get16(p + 2);
}

// Follows what the device sent on the connection.
void follow(Connection &c)
{
    for (const FuzzFrame &f : fuzz_device_take_sent()) {
        if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6)
            continue;
        const uint8_t *ip = &f[14];
        size_t header = 4u * (ip[0] & 0x0F);
        size_t total = eth_get16(ip + 2);
        if (total > f.size() - 14 || total < header + TCP_HEADER_SIZE)
            continue;
        const uint8_t *tcp = ip + header;
        if (eth_get16(tcp + 2) != c.peer_port || eth_get16(tcp) != c.device_port)
            continue;
        uint8_t flags = tcp[13];
        size_t data = total - header - 4u * (tcp[12] >> 4);
        uint32_t end = get32(tcp + 4) + (uint32_t)data + !!(flags & TCP_SYN) + !!(flags & TCP_FIN);
        if ((int32_t)(end - c.device_next) > 0 || !c.open)
            c.device_next = end;
        if (flags & TCP_ACK)
            c.peer_next = get32(tcp + 8);
        if (flags & TCP_SYN)
            c.open = true;
        if (flags & TCP_RST)
            c.open = false;
    }
}

uint32_t relative(uint32_t base, uint8_t mode, uint16_t delta, uint32_t absolute)
{
    switch (mode & 3) {
    case 0: return base + (uint32_t)(int32_t)(int16_t)delta;
    case 1: return base + ((uint32_t)delta << 16);
    case 2: return base;
    default: return absolute;
    }
}

}  // namespace

int fuzz_tcp_stream(const uint8_t *data, size_t size)
{
    static const uint16_t ports[] = {HARNESS_ECHO_PORT, HARNESS_PATTERN_PORT,
                                     HARNESS_DISCARD_PORT};
    static uint16_t next_peer_port = 20000;
    fuzz_device_boot();
    FuzzInput in(data, size);
    Connection c = {};
    c.peer_port = next_peer_port = next_peer_port >= 60000 ? 20000 : next_peer_port + 1;
    c.device_port = ports[in.byte() % 3];
    const uint32_t peer_iss = 1000;
    fuzz_device_take_sent();
    FuzzFrame syn = segment(c, TCP_SYN, peer_iss, 0, 8192, nullptr, 0, nullptr, 0);
    fuzz_device_inject(syn.data(), (uint16_t)syn.size());
    follow(c);
    if (c.open) {
        FuzzFrame ack = segment(c, TCP_ACK, peer_iss + 1, c.device_next, 8192, nullptr, 0,
                                nullptr, 0);
        fuzz_device_inject(ack.data(), (uint16_t)ack.size());
        follow(c);
    }
    int ticks = 0;
    while (in.left() > 0) {
        uint8_t flags = in.byte();
        uint8_t control = in.byte();
        uint16_t seq_delta = in.word(), ack_delta = in.word(), window = in.word();
        uint32_t absolute = (uint32_t)seq_delta << 16 | ack_delta;
        size_t options_length, data_length;
        const uint8_t *options = in.take(in.byte() % 41, &options_length);
        const uint8_t *payload = in.take(in.word() % 1100, &data_length);
        uint32_t seq = relative(c.peer_next, control, seq_delta, absolute);
        uint32_t ack = relative(c.device_next, control >> 2, ack_delta, ~absolute);
        FuzzFrame f = segment(c, flags, seq, ack, window, options, options_length, payload,
                              data_length);
        if (control & 0x10)
            f[f.size() - 1] ^= 0x5A;  // the checksum no longer holds
        fuzz_device_inject(f.data(), (uint16_t)f.size());
        int count = (control >> 5) * 5;
        if (ticks + count > 200)
            count = 200 - ticks;
        fuzz_device_ticks(count);
        ticks += count;
        follow(c);
    }
    // The end of the connection: a reset the device takes.
    follow(c);
    FuzzFrame reset = segment(c, TCP_RST, c.peer_next, 0, 0, nullptr, 0, nullptr, 0);
    fuzz_device_inject(reset.data(), (uint16_t)reset.size());
    fuzz_device_ticks(1);
    fuzz_device_take_sent();
    return 0;
}
