// Finishing locally sent frames: hand-made frames as the kernel leaves them
// for the card, checked against checksums computed here independently.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/net_offload.h"

namespace {

typedef std::vector<uint8_t> Bytes;

uint16_t get16(const Bytes &b, size_t at) { return (uint16_t)(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes &b, size_t at) { return (uint32_t)get16(b, at) << 16 | get16(b, at + 2); }
void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

// RFC 1071 sum, folded, of the bytes from..to, on top of sum.
uint16_t ones_sum(const Bytes &b, size_t from, size_t to, uint32_t sum = 0)
{
    for (size_t i = from; i < to; i += 2)
        sum += (uint32_t)(b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

enum { ETH = 14 };

struct Packet {
    Bytes frame;
    size_t ip = ETH, transport = 0;
    bool v6 = false;
    uint8_t protocol = 6;
    size_t field() const { return transport + (protocol == 6 ? 16 : 6); }
    // The pseudo-header's sum for this frame's transport length.
    uint16_t pseudo() const
    {
        uint32_t length = (uint32_t)(frame.size() - transport);
        return v6 ? ones_sum(frame, ip + 8, ip + 40, protocol + length)
                  : ones_sum(frame, ip + 12, ip + 20, protocol + length);
    }
    bool transport_ok() const { return ones_sum(frame, transport, frame.size(), pseudo()) == 0xFFFF; }
    bool ip_ok() const { return v6 || ones_sum(frame, ip, transport) == 0xFFFF; }
};

// Ethernet, IPv4 (options_words of options) or IPv6, then a TCP header of
// tcp_words 32-bit words or a UDP header, and the payload; every checksum
// correct.
Packet make_packet(uint8_t protocol, size_t payload, int options_words = 0, int tcp_words = 5,
                   bool v6 = false)
{
    Packet p;
    p.v6 = v6;
    p.protocol = protocol;
    size_t ip_header = v6 ? 40 : 20 + 4 * options_words;
    p.transport = ETH + ip_header;
    size_t transport_header = protocol == 6 ? 4 * tcp_words : 8;
    Bytes &f = p.frame;
    f.assign(p.transport + transport_header + payload, 0);
    const uint8_t macs[12] = {2, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 0x10};
    memcpy(f.data(), macs, 12);
    put16(f, 12, v6 ? 0x86DD : 0x0800);
    if (v6) {
        f[ETH] = 0x60;
        put16(f, ETH + 4, (uint16_t)(f.size() - p.transport));
        f[ETH + 6] = protocol;
        f[ETH + 7] = 64;
        f[ETH + 8] = 0xFD;
        f[ETH + 23] = 0x10;
        f[ETH + 24] = 0xFD;
        f[ETH + 39] = 0x03;
    } else {
        f[ETH] = (uint8_t)(0x40 | ip_header / 4);
        put16(f, ETH + 2, (uint16_t)(f.size() - ETH));
        put16(f, ETH + 4, 0x1234);
        f[ETH + 6] = 0x40;  // don't fragment
        f[ETH + 8] = 64;
        f[ETH + 9] = protocol;
        const uint8_t addresses[8] = {192, 168, 0, 10, 192, 168, 0, 3};
        memcpy(&f[ETH + 12], addresses, 8);
        for (size_t i = ETH + 20; i < p.transport; i++)
            f[i] = 1;  // no-operation options
        put16(f, ETH + 10, (uint16_t)~ones_sum(f, ETH, p.transport));
    }
    size_t t = p.transport;
    put16(f, t, 40000);
    put16(f, t + 2, protocol == 6 ? 80 : 137);
    if (protocol == 6) {
        f[t + 4] = 0x89;  // sequence 0x89ABCDEF
        f[t + 5] = 0xAB;
        f[t + 6] = 0xCD;
        f[t + 7] = 0xEF;
        f[t + 12] = (uint8_t)(tcp_words << 4);
        f[t + 13] = 0x18;  // PSH ACK
        put16(f, t + 14, 64240);
        for (size_t i = t + 20; i < t + transport_header; i++)
            f[i] = 1;
    } else {
        put16(f, t + 4, (uint16_t)(f.size() - t));
    }
    for (size_t i = t + transport_header; i < f.size(); i++)
        f[i] = (uint8_t)(i * 7 + 3);
    uint16_t checksum = (uint16_t)~ones_sum(f, t, f.size(), p.pseudo());
    put16(f, p.field(), checksum ? checksum : 0xFFFF);
    return p;
}

// The frame as the sending kernel hands it over: the pseudo-header's sum
// in the checksum field, the rest for the card.
NetOffloadWork left_for_card(Packet &p)
{
    put16(p.frame, p.field(), p.pseudo());
    NetOffloadWork work;
    work.checksum_left = true;
    work.checksum_start = (uint16_t)p.transport;
    work.checksum_offset = p.protocol == 6 ? 16 : 6;
    return work;
}

std::vector<Bytes> finish(Bytes frame, const NetOffloadWork &work, bool *accepted = nullptr)
{
    std::vector<Bytes> out;
    bool ok = net_offload_finish(
        frame.data(), frame.size(), work,
        [](const uint8_t *f, size_t n, void *context) {
            ((std::vector<Bytes> *)context)->emplace_back(f, f + n);
        },
        &out);
    if (accepted)
        *accepted = ok;
    return out;
}

}  // namespace

// The completed frame is the one a card would have sent: UDP and TCP, with
// and without IPv4 options, an odd length, and a UDP checksum that comes
// out as 0 (sent as 0xFFFF, as a UDP checksum of 0 means none).
TEST(NetOffload, ChecksumsLeftForTheCardAreCompleted)
{
    struct Case {
        const char *name;
        uint8_t protocol;
        size_t payload;
        int options_words;
    } cases[] = {
        {"udp", 17, 40, 0}, {"tcp", 6, 100, 0}, {"tcp, IPv4 options", 6, 60, 2},
        {"udp, IPv4 options, odd length", 17, 33, 1}, {"tcp without payload", 6, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packet wire = make_packet(c.protocol, c.payload, c.options_words);
        Packet local = wire;
        std::vector<Bytes> out = finish(local.frame, left_for_card(local));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], wire.frame);
    }

    // Two payload bytes that make the sum of the rest 0xFFFF.
    Packet zero = make_packet(17, 10);
    put16(zero.frame, zero.field(), 0);
    put16(zero.frame, zero.frame.size() - 2, 0);
    uint16_t rest = ones_sum(zero.frame, zero.transport, zero.frame.size(), zero.pseudo());
    put16(zero.frame, zero.frame.size() - 2, (uint16_t)(0xFFFF - rest));
    std::vector<Bytes> out = finish(zero.frame, left_for_card(zero));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(get16(out[0], zero.field()), 0xFFFF);
    zero.frame = out[0];
    EXPECT_TRUE(zero.transport_ok());
}

// A frame from a wire is handed on as it came, a bad checksum and all: the
// device drops and counts it. A frame with nothing at all left is as well.
TEST(NetOffload, FrameFromTheWireIsLeftAsItIs)
{
    Packet bad = make_packet(6, 50);
    bad.frame[bad.field()] ^= 0x5A;
    std::vector<Bytes> out = finish(bad.frame, NetOffloadWork());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], bad.frame);
    Packet checked = bad;
    checked.frame = out[0];
    EXPECT_FALSE(checked.transport_ok());
}

// Offload data that does not fit the frame drops it: a checksum field beyond
// its end, a segmentation packet without the headers it names, a size of 0,
// the wrong IP version, and UDP segmentation, which is not cut up.
TEST(NetOffload, OffloadDataThatDoesNotFitDropsTheFrame)
{
    Packet p = make_packet(6, 0);
    NetOffloadWork beyond = left_for_card(p);
    beyond.checksum_offset = (uint16_t)(p.frame.size() - p.transport - 1);
    NetOffloadWork gso;
    gso.checksum_left = true;
    gso.checksum_start = (uint16_t)p.transport;
    gso.checksum_offset = 16;
    gso.segmentation = NetOffloadWork::TCP_IPV4;
    gso.segment_size = 100;
    NetOffloadWork no_size = gso, wrong_version = gso, udp = gso, short_headers = gso;
    no_size.segment_size = 0;
    wrong_version.segmentation = NetOffloadWork::TCP_IPV6;
    udp.segmentation = NetOffloadWork::OTHER;
    Packet big = make_packet(6, 500);
    short_headers.checksum_start = (uint16_t)(big.frame.size() - 10);
    struct Case {
        const char *name;
        const Bytes &frame;
        NetOffloadWork work;
    } cases[] = {
        {"checksum beyond the end", p.frame, beyond},
        {"segmentation without payload", p.frame, gso},
        {"segment size 0", big.frame, no_size},
        {"IPv4 packet said to be IPv6", big.frame, wrong_version},
        {"UDP segmentation", big.frame, udp},
        {"TCP header beyond the end", big.frame, short_headers},
        {"14 bytes", Bytes(p.frame.begin(), p.frame.begin() + 14), gso},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = true;
        EXPECT_TRUE(finish(c.frame, c.work, &accepted).empty());
        EXPECT_FALSE(accepted);
    }
}

// One segmentation-offload packet becomes the frames its sender's TCP would
// have sent: the payload in order, each frame's lengths, identification,
// sequence number and checksums right, FIN and PSH only on the last frame,
// CWR only on the first. Over IPv4 with options and TCP options, and IPv6.
TEST(NetOffload, SegmentationPacketIsCutIntoWireFrames)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const size_t payload = 2500, size = 948;
        Packet p = make_packet(6, payload, v6 ? 0 : 1, 8, v6);
        p.frame[p.transport + 13] = 0x80 | 0x18 | 0x01;  // CWR PSH ACK FIN
        size_t headers = p.transport + 32;
        NetOffloadWork work = left_for_card(p);
        work.segmentation = v6 ? NetOffloadWork::TCP_IPV6 : NetOffloadWork::TCP_IPV4;
        work.segment_size = size;
        std::vector<Bytes> out = finish(p.frame, work);
        ASSERT_EQ(out.size(), 3u);
        Bytes joined;
        for (size_t i = 0; i < out.size(); i++) {
            SCOPED_TRACE(i);
            Packet s = p;
            s.frame = out[i];
            size_t expected = i < 2 ? size : payload - 2 * size;
            ASSERT_EQ(s.frame.size(), headers + expected);
            EXPECT_TRUE(std::equal(s.frame.begin(), s.frame.begin() + ETH, p.frame.begin()));
            if (v6) {
                EXPECT_EQ(get16(s.frame, ETH + 4), s.frame.size() - ETH - 40);
            } else {
                EXPECT_EQ(get16(s.frame, ETH + 2), s.frame.size() - ETH);
                EXPECT_EQ(get16(s.frame, ETH + 4), 0x1234 + i);
                EXPECT_TRUE(s.ip_ok());
            }
            EXPECT_EQ(get32(s.frame, s.transport + 4), 0x89ABCDEFu + i * size);
            uint8_t flags = s.frame[s.transport + 13];
            EXPECT_EQ(flags, i == 0 ? 0x90 : i == 1 ? 0x10 : 0x19);
            EXPECT_TRUE(s.transport_ok());
            joined.insert(joined.end(), s.frame.begin() + headers, s.frame.end());
        }
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), p.frame.begin() + headers));
    }
}
