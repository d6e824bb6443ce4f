/*
 * Checks the UDP layer through its socket calls and through whole Ethernet frames: what it sends,
 * what it hands to a listener and what it refuses. Sockets are taken with record as their
 * listener, which appends each callback to the shared deliveries vector; SetUp empties it before
 * every test. Outgoing frames are read from sent(), incoming ones go in through receive(), and
 * both use datagrams built by udp_datagram. Tests that expect a frame on the wire call
 * learn_peer() first, because udp_send to an unresolved address answers 0xFFFF instead of sending.
 */
#include <cstring>

#include "stack/ip.h"
#include "stack/udp.h"
#include "stack_fixture.h"

namespace {

// One listener call. Address and payload are copies, so they can be examined after the callback
// has returned.
struct Delivery {
    uint8_t socket, event;
    Bytes remote_ip;
    uint16_t remote_port;
    Bytes data;
};
std::vector<Delivery> deliveries;

int16_t record(uint8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
               const uint8_t *data, uint16_t length)
{
    // Four address bytes are read without a test, so remote_ip must not be null; null data is
    // recorded as an empty payload.
    deliveries.push_back({socket, event, Bytes(remote_ip, remote_ip + 4), remote_port,
                          data ? Bytes(data, data + length) : Bytes()});
    return 0;
}

}  // namespace

class Udp : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        deliveries.clear();
    }
    // The bind is checked with EXPECT_EQ because a googletest ASSERT cannot be used in a function
    // that returns a value.
    uint8_t bound_socket(uint16_t port, uint8_t options = 3)
    {
        uint8_t s = udp_socket_get(record, options);
        EXPECT_EQ(udp_bind(s, port), s);
        return s;
    }
};

TEST_F(Udp, SocketTableResultCodes)
{
    EXPECT_EQ(udp_find_socket(53), UDP_ERR_NO_TABLE);
    EXPECT_EQ(udp_bind(0, 53), UDP_ERR_INVALID_SOCKET);  // no table yet
    EXPECT_EQ(udp_socket_get(nullptr, 3), UDP_ERR_NO_LISTENER);
    // The table has four rows, handed out from the lowest; the fifth request finds none free.
    for (uint8_t i = 0; i < 4; i++)
        EXPECT_EQ(udp_socket_get(record, 3), i);
    EXPECT_EQ(udp_socket_get(record, 3), UDP_ERR_NO_SOCKET);
    // The rows are taken but not yet bound, which gives a different code from the missing table
    // above.
    EXPECT_EQ(udp_find_socket(53), UDP_ERR_NOT_LISTENING);
    EXPECT_EQ(udp_bind(4, 53), UDP_ERR_INVALID_SOCKET);
    EXPECT_EQ(udp_bind(1, 0), UDP_ERR_INVALID_PORT);
    EXPECT_EQ(udp_bind(2, 53), 2);
    // Two sockets may be bound to one port; releasing the first lets the second be found.
    EXPECT_EQ(udp_bind(3, 53), 3);
    EXPECT_EQ(udp_find_socket(53), 2);  // the first bound row wins
    EXPECT_EQ(udp_socket_release(2), 2);
    EXPECT_EQ(udp_find_socket(53), 3);
    EXPECT_EQ(udp_socket_release(9), UDP_ERR_INVALID_SOCKET);
    EXPECT_EQ(udp_socket_get(record, 3), 2);  // the released row is free again
}

TEST_F(Udp, SendErrorsInOrder)
{
    uint8_t buffer[16] = {};
    const uint8_t zero[4] = {};
    EXPECT_EQ(udp_send(0, peer_ip.data(), 53, buffer, 8, 'd'), 0xFFF3);  // no table yet
    uint8_t s = udp_socket_get(record, 3);
    EXPECT_EQ(udp_send(4, peer_ip.data(), 53, buffer, 8, 'd'), 0xFFF3);
    // Socket, address, port and binding are put right one at a time. The socket stays unbound
    // throughout, so the last code shows that binding is checked after the destination.
    EXPECT_EQ(udp_send(s, zero, 53, buffer, 8, 'd'), UDP_ERR_INVALID_DEST);
    EXPECT_EQ(udp_send(s, peer_ip.data(), 0, buffer, 8, 'd'), UDP_ERR_INVALID_DEST_PORT);
    EXPECT_EQ(udp_send(s, peer_ip.data(), 53, buffer, 8, 'd'), UDP_ERR_NOT_BOUND);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Udp, SentDatagramHeaderChecksumAndLengthLimit)
{
    learn_peer();
    uint8_t s = bound_socket(5353);
    // The first 8 bytes are room for the UDP header, which the payload must follow directly in the
    // caller's buffer.
    Bytes buffer(8 + 1500);
    for (size_t i = 8; i < buffer.size(); i++)
        buffer[i] = (uint8_t)(i * 7);
    // The 1500 bytes asked for are cut: 1472 is the UDP length with its 8 header bytes, so 1464
    // payload bytes go out, in a frame of 14 + 20 + 1472 = 1506 bytes.
    EXPECT_EQ(udp_send(s, peer_ip.data(), 53, buffer.data(), 1500, 'd'), 14 + 20 + 1472);
    ASSERT_EQ(sent().size(), 1u);
    const Bytes &f = sent()[0];
    ASSERT_EQ(f.size(), 14u + 20 + 1472);
    // Offset 23 is the protocol field, 14 Ethernet bytes plus 9 into the IP header; 17 is UDP. The
    // IP total length is at 14 + 2.
    EXPECT_EQ(f[23], 17);
    EXPECT_EQ(get16(f, 16), 20 + 1472);
    Bytes expected = udp_datagram(device_ip, peer_ip, 5353, 53, Bytes(buffer.begin() + 8, buffer.begin() + 1472));
    EXPECT_EQ(Bytes(f.begin() + 34, f.end()), expected);

    // Without the checksum option the field is 0.
    uint8_t plain = bound_socket(5354, 0);
    sent().clear();
    udp_send(plain, peer_ip.data(), 53, buffer.data(), 4, 'd');
    EXPECT_EQ(get16(sent()[0], 34 + 6), 0);
}

TEST_F(Udp, ChecksumThatComputesToZeroIsSentAsAllOnes)
{
    learn_peer();
    uint8_t s = bound_socket(1000);
    // Choose the last payload word so that the whole sum is 0xFFFF.
    Bytes payload = {1, 2, 0, 0};
    Bytes d = udp_datagram(device_ip, peer_ip, 1000, 2000, payload);
    put16(d, 6, 0);
    Bytes pseudo(device_ip.begin(), device_ip.end());
    pseudo.insert(pseudo.end(), peer_ip.begin(), peer_ip.end());
    // The rest of the pseudo header: a zero, protocol 17 and the UDP length 8 + 4 = 12.
    pseudo.insert(pseudo.end(), {0, 17, 0, 12});
    uint16_t sum = reference_sum(d.data(), d.size(), reference_sum(pseudo.data(), pseudo.size()));
    // Adding the complement brings the sum to 0xFFFF: a sum of 0x1234 gets 0xEDCB. The checksum,
    // the complement of that total, is then 0.
    put16(payload, 2, (uint16_t)~sum);
    Bytes buffer(8);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    udp_send(s, peer_ip.data(), 2000, buffer.data(), 4, 'd');
    ASSERT_EQ(sent().size(), 1u);
    // A 0 in this field would tell the receiver that no checksum was sent, so 0xFFFF goes out in
    // its place.
    EXPECT_EQ(get16(sent()[0], 34 + 6), 0xFFFF);
}

TEST_F(Udp, SendBeforeResolutionTellsTheOwnerWithTheSocket)
{
    uint8_t s = bound_socket(68);
    // The first socket only occupies row 0, so that the send goes through row 1.
    s = bound_socket(69);  // socket 1
    uint8_t buffer[8 + 1] = {};
    EXPECT_EQ(udp_send(s, peer_ip.data(), 53, buffer, 1, 'T'), 0xFFFF);
    // An ARP reply (operation 2) from the peer resolves the address the send was waiting for.
    receive(arp_frame(2, peer_mac, peer_ip, device_mac, device_ip, device_mac));
    EXPECT_EQ(next_message('T'), (Bytes{0, 0, 'T', 'A', 2, 4, 1}));
}

TEST_F(Udp, ReceivedDatagramsReachTheListener)
{
    learn_peer();
    uint8_t s = bound_socket(137);
    Bytes d = udp_datagram(peer_ip, device_ip, 4321, 137, {'h', 'i', '!'});
    receive(ip_frame(peer_ip, device_ip, 17, d));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].socket, s);
    EXPECT_EQ(deliveries[0].event, UDP_EVENT_RXDATA);
    EXPECT_EQ(deliveries[0].remote_ip, Bytes(peer_ip.begin(), peer_ip.end()));
    EXPECT_EQ(deliveries[0].remote_port, 4321);
    EXPECT_EQ(deliveries[0].data, (Bytes{'h', 'i', '!'}));
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_UDP), 1u);

    // The first two cases damage the same payload byte; a checksum field of 0 switches the check
    // off, so the second is delivered. The datagram has 8 + 3 = 11 bytes, so length 7 is shorter
    // than the header and 12 is one too many. Both length cases clear the checksum, leaving the
    // length as the sole reason to drop.
    struct Case {
        const char *name;
        void (*change)(Bytes &);
        bool delivered;
    } cases[] = {
        {"bad checksum", [](Bytes &d) { d[8] ^= 1; }, false},
        {"no checksum", [](Bytes &d) { d[8] ^= 1; put16(d, 6, 0); }, true},
        {"length below 8", [](Bytes &d) { put16(d, 4, 7); put16(d, 6, 0); }, false},
        {"length past the datagram", [](Bytes &d) { put16(d, 4, 12); put16(d, 6, 0); }, false},
    };
    for (const Case &c : cases) {
        deliveries.clear();
        Bytes changed = d;
        c.change(changed);
        receive(ip_frame(peer_ip, device_ip, 17, changed));
        EXPECT_EQ(deliveries.size(), c.delivered ? 1u : 0u) << c.name;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(Udp, UnboundPortIsAnsweredWithPortUnreachableExceptForBroadcasts)
{
    learn_peer();
    bound_socket(137);
    Bytes d = udp_datagram(peer_ip, device_ip, 4321, 9999, Bytes(30, 'x'));
    Bytes request = ip_frame(peer_ip, device_ip, 17, d);
    receive(request);
    ASSERT_EQ(sent().size(), 1u);
    const Bytes &f = sent()[0];
    EXPECT_EQ(f[23], 1);
    // IP header 20, ICMP header 8, then the quoted IP header 20 and the first 8 bytes of its
    // payload: 56.
    EXPECT_EQ(get16(f, 16), 20 + 8 + 20 + 8);
    Bytes icmp(f.begin() + 34, f.begin() + 34 + 36);
    // Summing a message together with its correct checksum gives 0xFFFF.
    EXPECT_EQ(reference_sum(icmp.data(), icmp.size()), 0xFFFF);
    // Type 3, destination unreachable, with code 3, port unreachable.
    EXPECT_EQ(icmp[0], 3);
    EXPECT_EQ(icmp[1], 3);
    EXPECT_EQ(Bytes(icmp.begin() + 4, icmp.begin() + 8), Bytes(4, 0));
    // The quote starts after the 14 Ethernet bytes of the request and holds its IP and UDP
    // headers; the 30 payload bytes are left out.
    EXPECT_EQ(Bytes(icmp.begin() + 8, icmp.end()), Bytes(request.begin() + 14, request.begin() + 14 + 28));
    EXPECT_EQ(Bytes(f.begin() + 30, f.begin() + 34), Bytes(peer_ip.begin(), peer_ip.end()));

    sent().clear();
    receive(ip_frame(peer_ip, Ip{192, 168, 1, 255}, 17,
                     udp_datagram(peer_ip, Ip{192, 168, 1, 255}, 4321, 9999, {1}), broadcast_mac));
    EXPECT_TRUE(sent().empty());
}
