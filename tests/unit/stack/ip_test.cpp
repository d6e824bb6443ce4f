/*
 * Drives the IPv4 layer from both sides: ip_send and icmp_ping are checked against the frames the
 * test driver recorded, while hand-built frames go in through receive and are judged by the
 * replies, counters, queued messages or listener calls that follow. Expected checksums come from
 * reference_sum, so the stack's own ip_checksum is not measured against itself. An IP answer needs
 * the peer's MAC address first, from learn_peer or an ARP reply. Frames pile up in sent(), so
 * tests clear it before they count or index afresh.
 */
#include <algorithm>
#include <cstring>

#include "kernel/messages.h"
#include "stack/arp.h"
#include "stack/ip.h"
#include "stack/tcp.h"
#include "stack/udp.h"
#include "stack_fixture.h"

class Ip4 : public StackTest {};

// The same 26 bytes that icmp_ping sends as its data, which lets the ping test compare whole
// messages.
static Bytes letters()
{
    Bytes b;
    for (char c = 'a'; c <= 'z'; c++)
        b.push_back((uint8_t)c);
    return b;
}

TEST(IpChecksum, SumsBigEndianWordsWithEndAroundCarry)
{
    // The example of RFC 1071: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
    const uint8_t words[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(ip_checksum(0, words, sizeof words), 0xDDF2);
    // An odd last byte is the high byte of a word; the initial sum chains.
    const uint8_t odd[] = {0xFF, 0xFF, 0x01};
    // 0x00FF + 0xFFFF + 0x0100 is 0x101FE; adding the carry back in gives 0x01FF.
    EXPECT_EQ(ip_checksum(0x00FF, odd, 3), 0x01FF);
    EXPECT_EQ(ip_checksum(0, odd, 0), 0);
}

TEST(IpBroadcast, HostPartAllOnesWhateverTheNetwork)
{
    const uint8_t mask24[4] = {255, 255, 255, 0};
    // Under the 24-bit mask only the last byte is the host part: 255 in a and b is all ones, 254
    // in c leaves one bit clear.
    const uint8_t a[4] = {10, 0, 0, 255}, b[4] = {255, 255, 255, 255}, c[4] = {10, 0, 0, 254};
    EXPECT_TRUE(ip_is_broadcast(a, mask24, 4));
    EXPECT_TRUE(ip_is_broadcast(b, mask24, 4));
    EXPECT_FALSE(ip_is_broadcast(c, mask24, 4));
}

TEST_F(Ip4, SentHeaderAndIdentification)
{
    learn_peer();
    const uint8_t payload[3] = {7, 8, 9};
    // 14 + 20 + 3 bytes make 37; the result is 60 because the test driver pads the frame and
    // returns the padded length.
    EXPECT_EQ(ip_send(peer_ip.data(), 99, 0x10, 33, payload, 3, 0, 0), 60);
    EXPECT_EQ(ip_send(peer_ip.data(), 99, 0x10, 33, payload, 3, 0, 0), 60);
    ASSERT_EQ(sent().size(), 2u);
    // ip_frame fills in the peer's style of header (identification 0x1234, don't fragment, time to
    // live 64), so each field the device sets differently is overwritten below.
    Bytes expected = ip_frame(device_ip, peer_ip, 99, {7, 8, 9}, peer_mac, device_mac);
    expected[15] = 0x10;       // type of service
    put16(expected, 18, 0);    // identification
    expected[20] = 0;          // no flags
    expected[22] = 33;         // time to live
    // The checksum field must be zero while the header is summed, or the old value would be
    // counted in.
    put16(expected, 24, 0);
    put16(expected, 24, (uint16_t)~reference_sum(expected.data() + 14, 20));
    // The padding comes after the checksum and is not covered by the total length in the header.
    expected.resize(60, 0);
    EXPECT_EQ(sent()[0], expected);
    EXPECT_EQ(get16(sent()[1], 18), 1);
    EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_TX), 2u);  // another protocol: total only

    // The counter is 16 bits and wraps.
    for (int i = 2; i < 0x10000; i++)
        ip_send(peer_ip.data(), 17, 0, 128, payload, 3, 0, 0);
    // Identifications 0 and 1 were used above and 2 to 0xFFFF in the loop, so the next frame is
    // the first after the wrap. Clearing makes it element 0.
    sent().clear();
    ip_send(peer_ip.data(), 17, 0, 128, payload, 3, 0, 0);
    EXPECT_EQ(get16(sent()[0], 18), 0);
    // A header summed together with its correct checksum gives 0xFFFF.
    EXPECT_EQ(reference_sum(sent()[0].data() + 14, 20), 0xFFFF);
}

TEST_F(Ip4, SendWithoutAMacAddressOrWithABusyTransmitter)
{
    uint8_t payload[1] = {0};
    EXPECT_EQ(ip_send(peer_ip.data(), 17, 0, 128, payload, 1, 'T', 5), IP_SEND_RESOLVING);
    EXPECT_EQ(sent().size(), 1u);  // the ARP request
    learn_peer();
    transmitter_busy(true);
    // The busy test driver takes no first chunk of a new frame, so the result is 0 and sent()
    // still holds just the ARP request.
    EXPECT_EQ(ip_send(peer_ip.data(), 17, 0, 128, payload, 1, 'T', 5), 0);
    EXPECT_EQ(sent().size(), 1u);
    // One for both calls together: the attempt that ended in address resolution added nothing.
    EXPECT_EQ(eth_stats_get(ETH_STATS_UDP_SENT), 1u);  // counted when built
}

// Checks on received datagrams, each a variation of one echo request to the
// device; "answered" means an echo reply left.
TEST_F(Ip4, ReceiveChecks)
{
    learn_peer();
    const Bytes echo = icmp_echo(8, 0x1234, 1, letters());
    auto request = [&] { return ip_frame(peer_ip, device_ip, 1, echo); };
    auto fix_checksum = [](Bytes &f) {
        // Uses the header length the changed frame claims, so nibble 4 is summed over 16 bytes.
        // The checksum is then right for that claim, and only the check under test can reject the
        // frame.
        size_t h = (f[14] & 0x0F) * 4;
        put16(f, 24, 0);
        put16(f, 24, (uint16_t)~reference_sum(f.data() + 14, h));
    };
    // fix recomputes the header checksum after the change. It stays false where a wrong checksum
    // is the point, where the header is untouched, and where the header cannot be summed: 0x4F
    // claims 60 bytes, but the 40-byte frame has 26 after the Ethernet header. The unchanged frame
    // has 68 bytes, so "beyond the frame" claims 55 where 54 are present. The ICMP case flips a
    // bit of the sequence number, which leaves the ICMP checksum stale.
    struct Case {
        const char *name;
        void (*change)(Bytes &);
        bool fix;
        bool answered;
    } cases[] = {
        {"whole", [](Bytes &) {}, false, true},
        {"type byte 13 not 0", [](Bytes &f) { f[13] = 0x01; }, false, false},
        {"version 6", [](Bytes &f) { f[14] = 0x65; }, true, false},
        {"total length beyond the frame", [](Bytes &f) { put16(f, 16, (uint16_t)(f.size() - 13)); }, true, false},
        {"total length shorter than the header", [](Bytes &f) { put16(f, 16, 12); }, true, false},
        {"header length nibble 4", [](Bytes &f) { f[14] = 0x44; }, true, false},
        {"options longer than the frame", [](Bytes &f) { f[14] = 0x4F; f.resize(40); put16(f, 16, 26); }, false, false},
        {"bad header checksum", [](Bytes &f) { f[24] ^= 1; }, false, false},
        {"more fragments", [](Bytes &f) { f[20] |= 0x20; }, true, false},
        {"last fragment", [](Bytes &f) { f[20] = 0x00; f[21] = 0x10; }, true, true},
        {"bad ICMP checksum", [](Bytes &f) { f[40] ^= 1; }, false, false},
        {"frame shorter than a header", [](Bytes &f) { f.resize(33); }, false, false},
    };
    for (const Case &c : cases) {
        sent().clear();
        // A fresh frame for each case, so that changes do not add up.
        Bytes f = request();
        c.change(f);
        if (c.fix)
            fix_checksum(f);
        // There are two receive buffers and more cases than that, so the stack must release
        // rejected frames too; otherwise inject would return false and receive would fail.
        receive(f);
        EXPECT_EQ(sent().size(), c.answered ? 1u : 0u) << c.name;
    }
}

TEST_F(Ip4, EchoRequestIsAnsweredFromTheReceivedBytes)
{
    learn_peer();
    // 27 data bytes after the 8-byte ICMP header make 35, so the checksum ends on half a word.
    Bytes data = letters();
    data.push_back('!');  // odd length
    receive(ip_frame(peer_ip, device_ip, 1, icmp_echo(8, 0xABCD, 0x0102, data)));
    ASSERT_EQ(sent().size(), 1u);
    const Bytes &reply = sent()[0];
    Bytes icmp = icmp_echo(0, 0xABCD, 0x0102, data);
    Bytes expected = ip_frame(device_ip, peer_ip, 1, icmp, peer_mac, device_mac);
    // The reply is compared in parts because identification, flags and time to live differ from
    // what ip_frame writes.
    EXPECT_EQ(Bytes(reply.begin() + 34, reply.begin() + 34 + icmp.size()), icmp);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 14), Bytes(expected.begin(), expected.begin() + 14));
    EXPECT_EQ(reply[22], 128);
    EXPECT_EQ(reply[15], 0);
    EXPECT_EQ(reference_sum(reply.data() + 14, 20), 0xFFFF);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ICMP), 1u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_ICMP_SENT), 1u);
}

TEST_F(Ip4, AddressClassification)
{
    learn_peer();
    const Bytes echo = icmp_echo(8, 1, 1, {});
    struct Case {
        const char *name;
        Ip destination;
        Mac destination_mac;
        uint8_t protocol;
        int counter;
        bool answered;
    } cases[] = {
        {"own address", device_ip, device_mac, 1, ETH_STATS_RX_ICMP, true},
        {"subnet broadcast", {192, 168, 1, 255}, broadcast_mac, 1, ETH_STATS_RX_ICMP, true},
        {"all ones", {255, 255, 255, 255}, broadcast_mac, 1, ETH_STATS_RX_ICMP, true},
        {"another address to the device's MAC", {192, 168, 0, 77}, device_mac, 1,
         ETH_STATS_FOREIGN_ICMP, true},
        {"another address, broadcast MAC", {192, 168, 0, 77}, broadcast_mac, 1,
         ETH_STATS_FOREIGN_ICMP, false},
        {"foreign TCP", {192, 168, 0, 77}, device_mac, 6, ETH_STATS_FOREIGN_TCP, false},
        {"foreign UDP", {192, 168, 0, 77}, device_mac, 17, ETH_STATS_FOREIGN_UDP, false},
        {"other protocol", device_ip, device_mac, 47, ETH_STATS_RX_OTHER, false},
    };
    for (const Case &c : cases) {
        sent().clear();
        eth_stats_reset();
        // Protocols other than ICMP get 20 zero bytes, as only their counters matter here.
        Bytes payload = c.protocol == 1 ? echo : Bytes(20, 0);
        receive(ip_frame(peer_ip, c.destination, c.protocol, payload, c.destination_mac));
        EXPECT_EQ(eth_stats_get((uint8_t)c.counter), 1u) << c.name;
        EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_RX), 1u) << c.name;
        // Fatal on a mismatch, because element 0 is read next.
        ASSERT_EQ(sent().size(), c.answered ? 1u : 0u) << c.name;
        if (c.answered) {
            // Bytes 26 to 29 are the source address: the device answers as itself even when the
            // request named a broadcast or another address.
            EXPECT_EQ(Bytes(sent()[0].begin() + 26, sent()[0].begin() + 30),
                      Bytes(device_ip.begin(), device_ip.end()))
                << c.name;
        }
    }
}

TEST_F(Ip4, BroadcastWithAnotherNetworksMask)
{
    set_addresses(device_mac, device_ip, Ip{255, 255, 255, 0}, device_gateway);
    learn_peer();
    receive(ip_frame(peer_ip, Ip{10, 0, 0, 255}, 1, icmp_echo(8, 1, 1, {}), broadcast_mac));
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ICMP), 1u);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Ip4, PingBeforeResolutionThenAgainAfterIt)
{
    // The peer is unknown, so no echo request leaves yet; the ARP reply below resolves it.
    EXPECT_EQ(icmp_ping(peer_ip.data(), 128, 'm', 0xFF), -1);
    receive(arp_frame(2, peer_mac, peer_ip, device_mac, device_ip, device_mac));
    // Five header bytes, of which the last is the payload length 2, then the event and the 0xFF
    // given to icmp_ping.
    EXPECT_EQ(next_message('m'), (Bytes{0, 0, 'm', 'A', 2, ARP_RESOLVED, 0xFF}));
    sent().clear();
    EXPECT_EQ(icmp_ping(peer_ip.data(), 128, 'm', 0xFF), 34 + 34);
    ASSERT_EQ(sent().size(), 1u);
    // The task letter is the high byte of the identifier and the 0xFF that of the sequence number.
    // At 68 bytes the frame has no padding, so its end is the end of the message.
    EXPECT_EQ(Bytes(sent()[0].begin() + 34, sent()[0].end()), icmp_echo(8, 'm' << 8, 0xFF00, letters()));

    // The reply goes to the task named by the identifier.
    receive(ip_frame(peer_ip, device_ip, 1, icmp_echo(0, 'm' << 8, 0xFF00, letters())));
    EXPECT_EQ(next_message('m'), (Bytes{0, 0, 'm', 'i', 2, PING_RESULT, 0xFF}));
}

// Kept outside the listener because a plain function pointer cannot carry state.
static int unreachable_calls;
static uint16_t unreachable_port;
static int16_t unreachable_listener(uint8_t, uint8_t event, const uint8_t *, uint16_t port,
                                    const uint8_t *data, uint16_t length)
{
    // The event must come with null data and zero length; anything else is not counted.
    if (event == UDP_EVENT_PORT_UNREACHABLE && !data && !length) {
        unreachable_calls++;
        unreachable_port = port;
    }
    return 0;
}

TEST_F(Ip4, PortUnreachableReachesTheSocketThatSent)
{
    uint8_t s = udp_socket_get(unreachable_listener, 3);
    udp_bind(s, 5000);
    Bytes quoted = ip_frame(device_ip, peer_ip, 17, udp_datagram(device_ip, peer_ip, 5000, 53, {1}));
    // Takes the 20-byte IP header and 8-byte UDP header of the quoted datagram, plus the 8 bytes
    // before them, which are cleared to become the ICMP header: 36 bytes in all.
    Bytes message(quoted.begin() + 14 - 8, quoted.begin() + 14 + 28);
    std::fill(message.begin(), message.begin() + 8, 0);
    // Type 3, code 3: destination unreachable, port unreachable.
    message[0] = 3;
    message[1] = 3;
    put16(message, 2, (uint16_t)~reference_sum(message.data(), message.size()));
    receive(ip_frame(peer_ip, device_ip, 1, message));
    EXPECT_EQ(unreachable_calls, 1);
    // The socket is found by the quoted source port 5000; the listener is given the quoted
    // destination port.
    EXPECT_EQ(unreachable_port, 53);

    // Cut short so that the quoted ports are not inside it: ignored.
    Bytes cut(message.begin(), message.end() - 6);
    // The 30 bytes left end right after the quoted source port. The checksum is made right again
    // so that the length alone decides.
    put16(cut, 2, 0);
    put16(cut, 2, (uint16_t)~reference_sum(cut.data(), cut.size()));
    receive(ip_frame(peer_ip, device_ip, 1, cut));
    EXPECT_EQ(unreachable_calls, 1);
}

// A 24-byte header (one router-alert option): every protocol finds its
// header after the options, and the answers carry a plain 20-byte header.
TEST_F(Ip4, HeaderWithOptionsIsSkippedByEveryProtocol)
{
    learn_peer();
    const Bytes router_alert = {0x94, 0x04, 0x00, 0x00};
    const Bytes data = letters();

    receive(with_ip_options(ip_frame(peer_ip, device_ip, 1, icmp_echo(8, 0x0101, 7, data)),
                            router_alert));
    ASSERT_EQ(sent().size(), 1u);
    Bytes reply = sent()[0];
    EXPECT_EQ(reply[14], 0x45);
    EXPECT_EQ(Bytes(reply.begin() + 34, reply.begin() + 34 + 8 + data.size()),
              icmp_echo(0, 0x0101, 7, data));

    // Static, so that the lambda can reach it without a capture and still convert to a function
    // pointer.
    static Bytes received;
    received.clear();
    uint8_t s = udp_socket_get(
        [](uint8_t, uint8_t, const uint8_t *, uint16_t, const uint8_t *bytes, uint16_t length)
            -> int16_t {
            received.assign(bytes, bytes + length);
            return 0;
        },
        UDP_OPT_CHECKSUM_VERIFY);
    udp_bind(s, 7000);
    receive(with_ip_options(
        ip_frame(peer_ip, device_ip, 17, udp_datagram(peer_ip, device_ip, 53, 7000, data)),
        router_alert));
    EXPECT_EQ(received, data);

    // A SYN to a port nobody listens on is answered with a reset for it.
    Bytes syn(20, 0);
    put16(syn, 0, 40000);
    put16(syn, 2, 81);
    put16(syn, 4, 0x1234);
    put16(syn, 6, 0x5678);
    syn[12] = 0x50;
    syn[13] = 0x02;
    put16(syn, 14, 8192);
    // The length in the pseudo-header is that of the TCP segment, 20, and leaves out the IP
    // options.
    const uint8_t pseudo[12] = {peer_ip[0], peer_ip[1], peer_ip[2], peer_ip[3], device_ip[0],
                                device_ip[1], device_ip[2], device_ip[3], 0, 6, 0, 20};
    put16(syn, 16, (uint16_t)~reference_sum(syn.data(), syn.size(),
                                            reference_sum(pseudo, sizeof pseudo)));
    // The socket is not put into the listening state, so port 81 stays without a listener.
    tcp_socket_get(0, 0, [](uint8_t, uint8_t, uint8_t *, uint16_t) -> uint16_t { return 0; });
    sent().clear();
    receive(with_ip_options(ip_frame(peer_ip, device_ip, 6, syn), router_alert));
    ASSERT_EQ(sent().size(), 1u);
    const Bytes &rst = sent()[0];
    // Offsets from 34 hold only if the answer has a 20-byte IP header; the ports are those of the
    // SYN, swapped.
    EXPECT_EQ(get16(rst, 34), 81);
    EXPECT_EQ(get16(rst, 36), 40000);
    EXPECT_EQ(get16(rst, 42), 0x1234);  // acknowledges the SYN: its sequence + 1
    EXPECT_EQ(get16(rst, 44), 0x5679);
    EXPECT_EQ(rst[47], 0x14);           // RST+ACK
}
