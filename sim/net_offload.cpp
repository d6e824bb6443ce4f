// Checksum completion and segmentation of locally sent frames, as a network
// card does them on the way to the wire.
#include "sim/net_offload.h"

#include <algorithm>
#include <cstring>
#include <vector>

enum { ETHERTYPE_IPV4 = 0x0800, ETHERTYPE_IPV6 = 0x86DD, IP_PROTOCOL_TCP = 6 };
enum { TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80 };

static uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

static uint32_t get32(const uint8_t *p) { return (uint32_t)get16(p) << 16 | get16(p + 2); }

static void put16(uint8_t *p, uint16_t value)
{
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

static void put32(uint8_t *p, uint32_t value)
{
    put16(p, (uint16_t)(value >> 16));
    put16(p + 2, (uint16_t)value);
}

// The bytes as big-endian words added to sum, an odd last byte as the high
// byte of a word; folded later.
static uint64_t sum_words(const uint8_t *p, size_t length, uint64_t sum)
{
    for (; length > 1; p += 2, length -= 2)
        sum += get16(p);
    if (length)
        sum += (uint64_t)p[0] << 8;
    return sum;
}

static uint16_t fold(uint64_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

// The checksum field's value for that sum. A result of 0 is written as
// 0xFFFF, as network cards do: the same to TCP, and a UDP datagram does not
// read as one sent without a checksum.
static uint16_t checksum_of(uint64_t sum)
{
    uint16_t checksum = (uint16_t)~fold(sum);
    return checksum ? checksum : 0xFFFF;
}

// The kernel has put the pseudo-header's sum into the field already: the
// sum from checksum_start to the end of the frame covers it.
static bool complete_checksum(uint8_t *frame, size_t length, const NetOffloadWork &work)
{
    size_t field = (size_t)work.checksum_start + work.checksum_offset;
    if (field + 2 > length)
        return false;
    size_t start = work.checksum_start;
    put16(frame + field, checksum_of(sum_words(frame + start, length - start, 0)));
    return true;
}

// Where the IP header begins (after any VLAN tags the frame itself carries)
// and its EtherType; 0 when the frame ends first.
static size_t network_start(const uint8_t *frame, size_t length, uint16_t *type)
{
    size_t at = 12;
    while (at + 4 <= length && (get16(frame + at) == 0x8100 || get16(frame + at) == 0x88A8))
        at += 4;
    if (at + 2 > length)
        return 0;
    *type = get16(frame + at);
    return at + 2;
}

// One TCP packet of many segments cut into the frames of segment_size
// payload bytes each that the sending TCP would have sent without offload:
// the headers copied, then in each frame the IP length (and for IPv4 the
// identification, one up per frame, and the header checksum), the sequence
// number, FIN and PSH only on the last frame and CWR only on the first, and
// the TCP checksum.
static bool segment_tcp(const uint8_t *frame, size_t length, const NetOffloadWork &work,
                        NetOffloadDeliver deliver, void *context)
{
    bool v4 = work.segmentation == NetOffloadWork::TCP_IPV4;
    uint16_t type = 0;
    size_t ip = network_start(frame, length, &type);
    if (!ip || ip >= length || type != (v4 ? ETHERTYPE_IPV4 : ETHERTYPE_IPV6))
        return false;
    size_t ip_header = v4 ? (size_t)(frame[ip] & 0x0F) * 4 : 40;
    size_t tcp = work.checksum_start;
    if (ip_header < 20 || tcp < ip + ip_header || tcp + 20 > length)
        return false;
    size_t headers = tcp + (size_t)(frame[tcp + 12] >> 4) * 4;
    size_t size = work.segment_size;
    if (headers < tcp + 20 || headers >= length || size == 0)
        return false;

    uint32_t sequence = get32(frame + tcp + 4);
    uint16_t identification = v4 ? get16(frame + ip + 4) : 0;
    uint8_t flags = frame[tcp + 13];
    std::vector<uint8_t> segment(headers + std::min(size, length - headers));
    memcpy(segment.data(), frame, headers);
    uint8_t *s = segment.data();
    for (size_t at = headers, n = 0; at < length; at += size, n++) {
        size_t payload = std::min(size, length - at);
        size_t total = headers + payload;
        memcpy(s + headers, frame + at, payload);
        uint64_t pseudo;
        if (v4) {
            put16(s + ip + 2, (uint16_t)(total - ip));
            put16(s + ip + 4, (uint16_t)(identification + n));
            put16(s + ip + 10, 0);
            put16(s + ip + 10, checksum_of(sum_words(s + ip, ip_header, 0)));
            pseudo = sum_words(s + ip + 12, 8, IP_PROTOCOL_TCP + (total - tcp));
        } else {
            put16(s + ip + 4, (uint16_t)(total - ip - 40));
            pseudo = sum_words(s + ip + 8, 32, IP_PROTOCOL_TCP + (total - tcp));
        }
        put32(s + tcp + 4, sequence + (uint32_t)(at - headers));
        uint8_t f = flags;
        if (at + payload < length)
            f &= (uint8_t)~(TCP_FIN | TCP_PSH);
        if (at > headers)
            f &= (uint8_t)~TCP_CWR;
        s[tcp + 13] = f;
        put16(s + tcp + 16, 0);
        put16(s + tcp + 16, checksum_of(sum_words(s + tcp, total - tcp, pseudo)));
        deliver(s, total, context);
    }
    return true;
}

bool net_offload_finish(uint8_t *frame, size_t length, const NetOffloadWork &work,
                        NetOffloadDeliver deliver, void *context)
{
    switch (work.segmentation) {
    case NetOffloadWork::NONE:
        break;
    case NetOffloadWork::TCP_IPV4:
    case NetOffloadWork::TCP_IPV6:
        return segment_tcp(frame, length, work, deliver, context);
    case NetOffloadWork::OTHER:
        // UDP segmentation or fragmentation offload: not cut up here. No
        // client of the device's UDP services sends that way; such a packet
        // is dropped, as one longer than the receive buffers is.
        return false;
    }
    if (work.checksum_left && !complete_checksum(frame, length, work))
        return false;
    deliver(frame, length, context);
    return true;
}
