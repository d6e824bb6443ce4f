// Segments inside an established TCP connection: the harness opens a
// connection to one of the test services (echo, pattern source, discard)
// with a proper handshake; the input then drives the peer's side, one
// segment per record: flags, sequence and acknowledgement numbers relative
// to what the device expects and has sent (or far off, or absolute), the
// window, options and data, a wrong checksum now and then, and ticks. The
// connection is reset at the end of the input, so that the next one finds a
// listening socket.
//
// What the device sends is checked against the services: the pattern source
// sends the pattern byte of each stream position, the echo only bytes it
// took, each at its own position. Forged acknowledgements that release data
// too early, or data taken out of place, show up as a wrong byte.
#include <cstring>
#include <vector>

#include "base/wire.h"
#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "stack/eth.h"
#include "stack/tcp.h"
#include "tests/e2e/tcp_harness/tcp_harness.h"

namespace {

const uint32_t PEER_ISS = 1000;

struct Connection {
    uint16_t peer_port;
    uint16_t device_port;
    uint32_t peer_next;    // what the device acknowledged last
    uint32_t device_next;  // beyond the last sequence number the device sent
    uint32_t device_iss;
    bool open;
    // The echo's input as the device acknowledged it, by stream position,
    // while the stream is checked: until a FIN or a reset either way.
    bool checking;
    std::vector<uint8_t> taken;
    // The segment sent last, whose data an advancing acknowledgement takes.
    uint32_t last_seq;
    std::vector<uint8_t> last_data;
};

// Takes note of the device's acknowledgement: the bytes it now covers come
// from the segment sent last.
void note_acknowledgement(Connection &c, uint32_t ack)
{
    uint32_t before = c.peer_next - (PEER_ISS + 1), now = ack - (PEER_ISS + 1);
    if (!c.checking || now <= before || now - before > 0x10000)
        return;
    for (uint32_t at = before; at < now; at++) {
        uint32_t index = at + PEER_ISS + 1 - c.last_seq;
        if (index >= c.last_data.size()) {
            c.checking = false;  // a FIN (or data of an earlier segment): no longer followed
            return;
        }
        if (at == c.taken.size())
            c.taken.push_back(c.last_data[index]);
    }
}

// The device's data at the sequence number, checked against the service.
void check_data(const Connection &c, uint32_t seq, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        uint32_t at = seq + (uint32_t)i - (c.device_iss + 1);
        if (c.device_port == HARNESS_PATTERN_PORT && data[i] != harness_pattern_byte(at))
            fuzz_fault("the pattern source sent a byte out of place");
        if (c.device_port == HARNESS_ECHO_PORT && c.checking &&
            (at >= c.taken.size() || data[i] != c.taken[at]))
            fuzz_fault("the echo sent a byte it was not given there");
    }
}

FuzzFrame segment(const Connection &c, uint8_t flags, uint32_t seq, uint32_t ack,
                  uint16_t window, const uint8_t *options, size_t options_length,
                  const uint8_t *data, size_t data_length)
{
    size_t header = TCP_HEADER_SIZE + (options_length + 3) / 4 * 4;
    FuzzFrame tcp(header + data_length, 0);
    wire_put16(&tcp[0], c.peer_port);
    wire_put16(&tcp[2], c.device_port);
    wire_put16(&tcp[4], (uint16_t)(seq >> 16));
    wire_put16(&tcp[6], (uint16_t)seq);
    wire_put16(&tcp[8], (uint16_t)(ack >> 16));
    wire_put16(&tcp[10], (uint16_t)ack);
    tcp[12] = (uint8_t)(header / 4 << 4);
    tcp[13] = flags;
    wire_put16(&tcp[14], window);
    if (options_length)
        memcpy(&tcp[TCP_HEADER_SIZE], options, options_length);
    if (data_length)
        memcpy(&tcp[header], data, data_length);
    return fuzz_ip_frame(6, tcp.data(), (uint16_t)tcp.size());
}

// Follows what the device sent on the connection.
void follow(Connection &c)
{
    for (const FuzzFrame &f : fuzz_device_take_sent()) {
        if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6)
            continue;
        const uint8_t *ip = &f[14];
        size_t header = 4u * (ip[0] & 0x0F);
        size_t total = wire_get16(ip + 2);
        if (total > f.size() - 14 || total < header + TCP_HEADER_SIZE)
            continue;
        const uint8_t *tcp = ip + header;
        if (wire_get16(tcp + 2) != c.peer_port || wire_get16(tcp) != c.device_port)
            continue;
        uint8_t flags = tcp[13];
        size_t offset = 4u * (tcp[12] >> 4);
        if (offset < TCP_HEADER_SIZE || offset > total - header)
            fuzz_fault("the device sent a segment with a broken header");
        size_t data = total - header - offset;
        uint32_t seq = wire_get32(tcp + 4);
        uint32_t end = seq + (uint32_t)data + !!(flags & TCP_SYN) + !!(flags & TCP_FIN);
        if (flags & TCP_SYN) {
            c.device_iss = seq;
            c.device_next = end;
            c.open = true;
        } else if ((int32_t)(end - c.device_next) > 0) {
            c.device_next = end;
        }
        // The acknowledgement first: an echo carries the ACK of its input.
        if (flags & TCP_ACK) {
            note_acknowledgement(c, wire_get32(tcp + 8));
            c.peer_next = wire_get32(tcp + 8);
        }
        if (c.open && data && !(flags & TCP_SYN))
            check_data(c, seq, tcp + offset, data);
        if (flags & (TCP_FIN | TCP_RST))
            c.checking = false;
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
    fuzz_device_take_sent();
    FuzzFrame syn = segment(c, TCP_SYN, PEER_ISS, 0, 8192, nullptr, 0, nullptr, 0);
    fuzz_device_inject(syn.data(), (uint16_t)syn.size());
    follow(c);
    if (c.open) {
        c.checking = true;
        FuzzFrame ack = segment(c, TCP_ACK, PEER_ISS + 1, c.device_next, 8192, nullptr, 0,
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
        else if (flags & (TCP_FIN | TCP_RST | TCP_SYN))
            c.checking = false;  // what follows is no longer a plain stream
        c.last_seq = seq;
        c.last_data.assign(payload, payload + data_length);
        if (control & 0x10)
            c.last_data.clear();  // the device never sees it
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
