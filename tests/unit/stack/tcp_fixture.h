// TCP at segment level: segments built here go straight into tcp_receive,
// and what TCP sends is read back from the frames of the test Ethernet
// driver. One recording listener serves every socket; a test decides what it
// answers.
#ifndef TESTS_UNIT_STACK_TCP_FIXTURE_H
#define TESTS_UNIT_STACK_TCP_FIXTURE_H

#include <functional>
#include <string>

#include "stack/ip.h"
#include "stack/tcp_private.h"  // the tests of TCP itself read the socket records
#include "stack_fixture.h"

// A segment as the device sent it.
struct Segment {
    uint16_t source_port = 0;
    uint16_t dest_port = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t offset = 0;  // the data offset byte
    uint8_t flags = 0;
    uint16_t window = 0;
    bool checksum_ok = false;
    uint8_t tos = 0;
    uint8_t ttl = 0;
    Ip destination{};
    Bytes options;
    Bytes data;
};

struct ListenerCall {
    uint8_t socket;
    uint8_t event;
    uint16_t value;
    Bytes bytes;  // the data of TCP_EVENT_DATA, the address of the others
};

// A segment as a peer sends it: header (with the options, padded to words),
// data, and a checksum over the pseudo-header from `from` to the device.
Bytes tcp_segment(uint16_t source_port, uint16_t dest_port, uint32_t seq, uint32_t ack,
                  uint8_t flags, const Bytes &data = {}, uint16_t window = 8192,
                  const Bytes &options = {}, const Ip &from = peer_ip);

class TcpTest : public StackTest {
public:
    static constexpr uint16_t peer_port = 40000;
    static constexpr uint16_t server_port = 80;
    static constexpr uint32_t peer_iss = 1000;

    void SetUp() override;
    void TearDown() override;

    // Hands a segment to tcp_receive behind an IPv4 header from `from`.
    void deliver(const Bytes &segment, const Ip &from = peer_ip);
    // The peer's segment on the usual ports.
    void peer(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes &data = {},
              uint16_t window = 8192, uint16_t from_port = peer_port,
              uint16_t to_port = server_port);

    // What the listener answers; every call is recorded first.
    std::function<uint16_t(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)>
        answer;
    std::vector<ListenerCall> calls;
    // The events given so far, in order.
    std::vector<uint8_t> events() const;
    // How many times the event was given.
    int count(uint8_t event) const;

    // Segments sent since the last call, oldest first.
    std::vector<Segment> take_sent();
    // The one segment sent since the last call (fails the test otherwise).
    Segment take_one();

    uint8_t server(uint16_t port = server_port, uint16_t idle = 120, uint16_t window = 0);
    // A passive open completed with the peer; answers the device's initial
    // sequence number + 1, the next sequence number it sends.
    uint32_t establish(uint8_t socket, uint16_t from_port = peer_port,
                       uint16_t to_port = server_port, uint16_t peer_window = 8192);
    // Sends `length` bytes of data on the socket with PSH.
    uint16_t send_data(uint8_t socket, uint16_t length, uint8_t fill = 'x');
    TcpSocket *ref(uint8_t socket) { return tcp_socket_ref(socket); }
    void timer_passes(int count);
};

Bytes text_bytes(const std::string &text);

#endif
