/*
 * Builds TCP segments as raw bytes, hands them to the stack, and turns the frames the stack sends
 * into Segment values that a test can compare field by field. A segment goes in through
 * tcp_segment and deliver; replies collect in sent() until take_sent or take_one parses them and
 * empties it. Events come back through recording_listener, which finds the running test through
 * the current pointer, so SetUp must have run before the stack calls it. Checksums in both
 * directions come from reference_sum.
 */
#include "tcp_fixture.h"

#include <algorithm>

namespace {

// A listener is a plain function without a context argument, so the running test is found through
// this pointer; TearDown sets it back to null.
TcpTest *current;

uint16_t recording_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    ListenerCall call{socket, event, value, {}};
    if (event == TCP_EVENT_DATA)
        call.bytes.assign(pointer, pointer + value);
    else if (pointer)
        call.bytes.assign(pointer, pointer + 4);
    // Recorded before the answer runs, because the answer may call back into TCP; a nested event
    // then stands behind the one that caused it.
    current->calls.push_back(call);
    return current->answer ? current->answer(socket, event, pointer, value) : 0;
}

Segment parse_segment(const Bytes &frame)
{
    Segment s;
    size_t ip = ETH_HEADER_SIZE;
    EXPECT_EQ(get16(frame, ETH_TYPE), 0x0800);
    EXPECT_EQ(frame.at(ip + IP_PROTOCOL), IP_PROTO_TCP);
    // The length comes from the IP header, not from the frame size, so padding behind a short
    // segment reaches neither the data nor the checksum.
    uint16_t total = get16(frame, ip + IP_TOTAL_LENGTH);
    size_t tcp = ip + IP_HEADER_SIZE;
    size_t length = total - IP_HEADER_SIZE;
    s.tos = frame.at(ip + IP_TOS);
    s.ttl = frame.at(ip + IP_TTL);
    std::copy_n(frame.begin() + ip + IP_DESTINATION, 4, s.destination.begin());
    s.source_port = get16(frame, tcp);
    s.dest_port = get16(frame, tcp + 2);
    s.seq = (uint32_t)get16(frame, tcp + 4) << 16 | get16(frame, tcp + 6);
    s.ack = (uint32_t)get16(frame, tcp + 8) << 16 | get16(frame, tcp + 10);
    s.offset = frame.at(tcp + 12);
    s.flags = frame.at(tcp + 13);
    s.window = get16(frame, tcp + 14);
    // The high four bits count 32-bit words: 0x60 gives 6 * 4 = 24 bytes, 20 fixed and 4 of
    // options.
    size_t header = (s.offset >> 4) * 4u;
    s.options.assign(frame.begin() + tcp + 20, frame.begin() + tcp + header);
    s.data.assign(frame.begin() + tcp + header, frame.begin() + tcp + length);
    Bytes pseudo(frame.begin() + ip + IP_SOURCE, frame.begin() + ip + IP_SOURCE + 8);
    pseudo.push_back(0);
    pseudo.push_back(IP_PROTO_TCP);
    pseudo.push_back((uint8_t)(length >> 8));
    pseudo.push_back((uint8_t)length);
    uint16_t sum = reference_sum(pseudo.data(), pseudo.size());
    // Summed with the checksum field in place, an intact segment gives all ones.
    s.checksum_ok = reference_sum(frame.data() + tcp, length, sum) == 0xFFFF;
    return s;
}

}  // namespace

Bytes text_bytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes tcp_segment(uint16_t source_port, uint16_t dest_port, uint32_t seq, uint32_t ack,
                  uint8_t flags, const Bytes &data, uint16_t window, const Bytes &options,
                  const Ip &from)
{
    Bytes padded = options;
    while (padded.size() % 4)
        padded.push_back(0);
    Bytes s(20);
    put16(s, 0, source_port);
    put16(s, 2, dest_port);
    put16(s, 4, (uint16_t)(seq >> 16));
    put16(s, 6, (uint16_t)seq);
    put16(s, 8, (uint16_t)(ack >> 16));
    put16(s, 10, (uint16_t)ack);
    // Five words of fixed header plus the padded options: 6 option bytes become 8, so 5 + 2 = 7
    // words and the byte is 0x70.
    s[12] = (uint8_t)((5 + padded.size() / 4) << 4);
    s[13] = flags;
    put16(s, 14, window);
    s.insert(s.end(), padded.begin(), padded.end());
    s.insert(s.end(), data.begin(), data.end());
    Bytes pseudo(from.begin(), from.end());
    pseudo.insert(pseudo.end(), device_ip.begin(), device_ip.end());
    pseudo.push_back(0);
    pseudo.push_back(IP_PROTO_TCP);
    pseudo.push_back((uint8_t)(s.size() >> 8));
    pseudo.push_back((uint8_t)s.size());
    uint16_t sum = reference_sum(pseudo.data(), pseudo.size());
    // Computed last, while the field itself is still zero; a later change to the bytes needs a new
    // checksum.
    put16(s, 16, (uint16_t)~reference_sum(s.data(), s.size(), sum));
    return s;
}

void TcpTest::SetUp()
{
    StackTest::SetUp();
    current = this;
    learn_peer();
    sent().clear();
}

void TcpTest::TearDown()
{
    current = nullptr;
}

void TcpTest::deliver(const Bytes &segment, const Ip &from)
{
    // The IPv4 header in front, as the Ethernet task hands it over.
    Bytes datagram(IP_HEADER_SIZE);
    datagram[0] = 0x45;
    put16(datagram, IP_TOTAL_LENGTH, (uint16_t)(IP_HEADER_SIZE + segment.size()));
    datagram[IP_PROTOCOL] = IP_PROTO_TCP;
    std::copy(from.begin(), from.end(), datagram.begin() + IP_SOURCE);
    std::copy(device_ip.begin(), device_ip.end(), datagram.begin() + IP_DESTINATION);
    datagram.insert(datagram.end(), segment.begin(), segment.end());
    tcp_receive(datagram.data() + IP_HEADER_SIZE, datagram.data(), (uint16_t)segment.size());
}

void TcpTest::peer(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes &data, uint16_t window,
                   uint16_t from_port, uint16_t to_port)
{
    deliver(tcp_segment(from_port, to_port, seq, ack, flags, data, window));
}

std::vector<uint8_t> TcpTest::events() const
{
    std::vector<uint8_t> e;
    for (const ListenerCall &c : calls)
        e.push_back(c.event);
    return e;
}

int TcpTest::count(uint8_t event) const
{
    return (int)std::count_if(calls.begin(), calls.end(),
                              [event](const ListenerCall &c) { return c.event == event; });
}

std::vector<Segment> TcpTest::take_sent()
{
    std::vector<Segment> segments;
    for (const Bytes &frame : sent())
        segments.push_back(parse_segment(frame));
    sent().clear();
    return segments;
}

Segment TcpTest::take_one()
{
    std::vector<Segment> segments = take_sent();
    EXPECT_EQ(segments.size(), 1u);
    // An empty Segment instead of back() on an empty vector: EXPECT lets the test run on, and its
    // own comparisons then report the missing segment.
    return segments.empty() ? Segment{} : segments.back();
}

uint8_t TcpTest::server(uint16_t port, uint16_t idle, uint16_t window)
{
    uint8_t socket = tcp_socket_get(0, idle, recording_listener);
    EXPECT_LT(socket, TCP_SOCKET_COUNT);
    EXPECT_EQ(tcp_listen(socket, port, window), socket);
    return socket;
}

uint32_t TcpTest::establish(uint8_t socket, uint16_t from_port, uint16_t to_port,
                            uint16_t peer_window)
{
    peer(TCP_SYN, peer_iss, 0, {}, peer_window, from_port, to_port);
    Segment syn_ack = take_one();
    EXPECT_EQ(syn_ack.flags, TCP_SYN | TCP_ACK);
    peer(TCP_ACK, peer_iss + 1, syn_ack.seq + 1, {}, peer_window, from_port, to_port);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(ref(socket)->state, TCP_STATE_ESTABLISHED);
    // The handshake's own events are dropped, so a test counts only what follows.
    calls.clear();
    return syn_ack.seq + 1;
}

uint16_t TcpTest::send_data(uint8_t socket, uint16_t length, uint8_t fill)
{
    // The buffer passed to tcp_send is TCP_HEADER_SIZE bytes longer than the data; length counts
    // the data alone.
    Bytes buffer(TCP_HEADER_SIZE + length, fill);
    return tcp_send(socket, buffer.data(), length, TCP_PSH);
}

void TcpTest::timer_passes(int count)
{
    for (int i = 0; i < count; i++)
        tcp_timer();
}
