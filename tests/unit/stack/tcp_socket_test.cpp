// Sockets and the connection state machine, one segment at a time.
#include "kernel/driver.h"
#include "kernel/messages.h"
#include "stack/arp.h"
#include "stack/eth_stats.h"
#include "tcp_fixture.h"

namespace {

// For sockets whose events a test does not look at. tcp_socket_get refuses a null listener, so
// some function has to be given.
uint16_t no_listener_needed(uint8_t, uint8_t, uint8_t *, uint16_t)
{
    return 0;
}

}  // namespace

TEST_F(TcpTest, SocketTableHasEightSockets)
{
    // The refused request must not use up a socket: the loop below expects numbering to start at
    // 0.
    EXPECT_EQ(tcp_socket_get(0, 0, nullptr), TCP_ERR_NO_LISTENER);
    for (uint8_t i = 0; i < TCP_SOCKET_COUNT; i++)
        EXPECT_EQ(tcp_socket_get(16, 30, no_listener_needed), i);
    EXPECT_EQ(tcp_socket_get(0, 30, no_listener_needed), TCP_ERR_NO_SOCKET);
    EXPECT_EQ(ref(3)->state, TCP_STATE_RESERVED);
    EXPECT_EQ(ref(3)->tos, 16);
    EXPECT_EQ(ref(3)->idle_timeout, 30);
    // The reset socket can be looked up like the others, although tcp_socket_get ran out of
    // sockets without handing it out.
    EXPECT_EQ(ref(TCP_RESET_SOCKET)->number, TCP_RESET_SOCKET);
    EXPECT_EQ(ref(9), nullptr);

    EXPECT_EQ(tcp_socket_release(3), 3);
    EXPECT_EQ(ref(3)->state, TCP_STATE_FREE);
    // Releasing the reset socket is refused with 0, and that 0 does not mean socket 0 was freed:
    // the next request gets 3, the only one given back.
    EXPECT_EQ(tcp_socket_release(TCP_RESET_SOCKET), 0);
    EXPECT_EQ(tcp_socket_get(0, 0, no_listener_needed), 3);

}

TEST_F(TcpTest, ListenAndConnectCheckTheState)
{
    uint8_t s = server();
    EXPECT_EQ(tcp_listen(s, 81, 0), s);  // listening again is allowed
    EXPECT_EQ(ref(s)->send_next, 0xFFFFFFFFu);
    // A window of 0 passed to tcp_listen selects the default window.
    EXPECT_EQ(ref(s)->receive_window, TCP_DEFAULT_WINDOW);
    // The refusals differ: tcp_listen answers 0 for a number outside the table but 0xFF for a
    // socket in the wrong state, while tcp_close answers 0xFF for both.
    EXPECT_EQ(tcp_listen(TCP_SOCKET_COUNT, 80, 0), 0);
    // Back to port 80, because establish sends its SYN to server_port and the socket was last
    // listening on 81.
    EXPECT_EQ(tcp_listen(s, 80, 0), s);
    establish(s);
    EXPECT_EQ(tcp_listen(s, 80, 0), 0xFF);
    EXPECT_EQ(tcp_connect(s, peer_ip.data(), 80, 0, 0), 0xFF);
    EXPECT_EQ(tcp_close(TCP_SOCKET_COUNT), 0xFF);
    // A socket that was reserved but never listened or connected has nothing to close, so
    // tcp_close refuses it.
    uint8_t reserved = tcp_socket_get(0, 0, no_listener_needed);
    EXPECT_EQ(tcp_close(reserved), 0xFF);
}

// Follows one passive open from the SYN to the first data. The SYN carries two NOPs and an MSS
// option with 0x05B4 = 1460, which must end up in peer_mss; the device offers 0x03B4 = 948 in
// return, the same figure as its window.
TEST_F(TcpTest, PassiveOpenAnswersWithSynAckAndItsMss)
{
    uint8_t s = server();
    // Set directly on the socket to see it arrive in the IP header of the answer below.
    ref(s)->tos = 16;
    deliver(tcp_segment(peer_port, server_port, peer_iss, 0, TCP_SYN, {}, 5000,
                        {1, 1, 2, 4, 0x05, 0xB4}));
    // Only the request is reported at this point; TCP_EVENT_CONNECTED has to wait for the ACK that
    // ends the handshake.
    EXPECT_EQ(events(), std::vector<uint8_t>{TCP_EVENT_CONREQ});
    EXPECT_EQ(calls[0].bytes, Bytes(peer_ip.begin(), peer_ip.end()));
    EXPECT_EQ(calls[0].value, peer_port);
    Segment a = take_one();
    EXPECT_EQ(a.flags, TCP_SYN | TCP_ACK);
    // Six words of header: 20 fixed bytes and the 4 of the MSS option.
    EXPECT_EQ(a.offset, 0x60);
    EXPECT_EQ(a.options, (Bytes{2, 4, 0x03, 0xB4}));
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(a.ack, peer_iss + 1);
    EXPECT_EQ(a.source_port, server_port);
    EXPECT_EQ(a.dest_port, peer_port);
    EXPECT_EQ(a.window, 948);
    EXPECT_TRUE(a.checksum_ok);
    EXPECT_EQ(a.tos, 16);
    EXPECT_EQ(a.ttl, 128);
    EXPECT_EQ(a.destination, peer_ip);
    EXPECT_EQ(ref(s)->state, TCP_STATE_SYN_RCVD);
    EXPECT_EQ(ref(s)->peer_mss, 1460);
    EXPECT_EQ(ref(s)->peer_window, 5000);

    // An ACK with another sequence number does not complete the handshake.
    peer(TCP_ACK, peer_iss + 7, a.seq + 1);
    // The socket keeps waiting instead of giving up, so the correct ACK that follows can still
    // complete the handshake.
    EXPECT_EQ(ref(s)->state, TCP_STATE_SYN_RCVD);
    peer(TCP_ACK, peer_iss + 1, a.seq + 1);
    EXPECT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);
    EXPECT_EQ(events().back(), TCP_EVENT_CONNECTED);
    EXPECT_TRUE(take_sent().empty());

    // Data goes out from the send base with ACK and the caller's PSH.
    EXPECT_GE(send_data(s, 10), 60);
    Segment d = take_one();
    EXPECT_EQ(d.seq, a.seq + 1);
    EXPECT_EQ(d.flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(d.offset, 0x50);
    EXPECT_EQ(d.data, Bytes(10, 'x'));
    EXPECT_TRUE(d.checksum_ok);
    // One number for the SYN and ten for the data: a.seq + 1 + 10.
    EXPECT_EQ(ref(s)->send_next, a.seq + 11);
    EXPECT_EQ(tcp_send(TCP_SOCKET_COUNT, nullptr, 0, 0), 0xFFFF);
}

// Runs without the fixture, since tcp_parse_mss works on the bytes alone. The scan steps over NOPs
// one byte at a time and over other known options by their length byte: in {1, 1, 3, 3, 7, 2, 4,
// 0x05, 0xB4} it passes two NOPs and three bytes of window scale, then reads 0x05B4 = 1460. When
// it ends without a complete MSS option, 512 is the result, even if a valid one stands behind the
// point where it stopped.
TEST(TcpOptions, PeerMssFromTheOptions)
{
    struct Case {
        Bytes options;
        uint16_t mss;
    } cases[] = {
        {{}, 512},
        {{2, 4, 0x02, 0x18}, 536},
        {{1, 1, 3, 3, 7, 2, 4, 0x05, 0xB4}, 1460},           // NOPs and window scale first
        {{4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 2, 4, 0x01, 0x00}, 256},  // SACK, time stamps
        {{0, 2, 4, 0x05, 0xB4}, 512},                         // end of options
        {{30, 4, 0, 0, 2, 4, 0x05, 0xB4}, 512},               // unknown kind ends the scan
        {{3, 0, 2, 4, 0x05, 0xB4}, 512},                      // a length of 0 ends it too
        {{2, 4, 0x05}, 512},                                  // cut short
    };
    for (const Case &c : cases)
        EXPECT_EQ(tcp_parse_mss(c.options.data(), (uint16_t)c.options.size()), c.mss)
            << ::testing::PrintToString(c.options);
}

// The listener's answer to TCP_EVENT_CONREQ decides what the peer sees: a refusal sends a reset,
// ignoring sends nothing. In both cases the socket goes on listening for the next request.
TEST_F(TcpTest, ConnectionRequestRefusedOrIgnored)
{
    uint8_t s = server();
    answer = [](uint8_t, uint8_t event, uint8_t *, uint16_t) -> uint16_t {
        return event == TCP_EVENT_CONREQ ? TCP_RESULT_REFUSE : 0;
    };
    peer(TCP_SYN, peer_iss, 0);
    Segment r = take_one();
    EXPECT_EQ(r.flags, TCP_RST | TCP_ACK);
    // The reset acknowledges the SYN, which counts as one number: 1000 + 1.
    EXPECT_EQ(r.ack, peer_iss + 1);
    EXPECT_EQ(ref(s)->state, TCP_STATE_LISTEN);

    answer = [](uint8_t, uint8_t event, uint8_t *, uint16_t) -> uint16_t {
        return event == TCP_EVENT_CONREQ ? TCP_RESULT_IGNORE : 0;
    };
    peer(TCP_SYN, peer_iss, 0);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(ref(s)->state, TCP_STATE_LISTEN);
}

// The reset is built from the segment that caused it. Without an ACK flag it starts at sequence 0
// and acknowledges one past the SYN (500 gives 501), with ACK set. With an ACK flag it takes that
// acknowledgement as its own sequence number (7777) and carries RST alone; its ack field then
// merely repeats the received sequence number. A reset gets no answer, or two ends could go on
// resetting each other.
TEST_F(TcpTest, SegmentsForNoConnectionGetTheResetSocketsAnswer)
{
    uint8_t s = server();
    struct Case {
        const char *what;
        uint16_t port;
        uint8_t flags;
        uint32_t seq, ack;
        bool answered;
        uint8_t reset_flags;
        uint32_t reset_seq, reset_ack;
    } cases[] = {
        {"SYN to a closed port", 81, TCP_SYN, 500, 0, true, TCP_RST | TCP_ACK, 0, 501},
        {"ACK to a closed port", 81, TCP_ACK, 500, 7777, true, TCP_RST, 7777, 500},
        {"data without a connection", 80, TCP_ACK | TCP_PSH, 500, 7777, true, TCP_RST, 7777, 500},
        {"a reset", 81, TCP_RST | TCP_ACK, 500, 7777, false, 0, 0, 0},
        {"FIN to a listening port", 80, TCP_FIN | TCP_ACK, 500, 9, true, TCP_RST, 9, 500},
    };
    for (const Case &c : cases) {
        peer(c.flags, c.seq, c.ack, {}, 8192, peer_port, c.port);
        std::vector<Segment> out = take_sent();
        // ASSERT, because the checks below index out[0].
        ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.what;
        if (!c.answered)
            continue;
        EXPECT_EQ(out[0].flags, c.reset_flags) << c.what;
        EXPECT_EQ(out[0].seq, c.reset_seq) << c.what;
        EXPECT_EQ(out[0].ack, c.reset_ack) << c.what;
        EXPECT_EQ(out[0].source_port, c.port) << c.what;
        EXPECT_EQ(out[0].dest_port, peer_port) << c.what;
        EXPECT_EQ(out[0].window, 0) << c.what;
        EXPECT_TRUE(out[0].checksum_ok) << c.what;
    }
    EXPECT_EQ(ref(s)->state, TCP_STATE_LISTEN);
    // Port 80 has a listening socket, yet it hears nothing of segments that are not a SYN. Checked
    // before establish, which clears the calls.
    EXPECT_TRUE(calls.empty());

    // A closed socket that still holds the peer's address answers with a reset.
    establish(s);
    // The state is written directly, so the peer's address and ports from the handshake stay in
    // the socket.
    ref(s)->state = TCP_STATE_CLOSED;
    peer(TCP_ACK, peer_iss + 1, 1);
    EXPECT_EQ(take_one().flags, TCP_RST);
}

// The table is short of listeners on purpose: with four connections on ports 40000 to 40003 none
// is left for a fifth peer. Only a socket in FIN_WAIT_2, where the device is done and merely waits
// for the peer's FIN, may be given up for a new request.
TEST_F(TcpTest, FourListenersTakeFourConnectionsAndAFinWait2SocketIsTakenOver)
{
    uint8_t sockets[4];
    for (uint8_t &s : sockets)
        s = server();
    // Each connection needs its own peer port, as address and ports are what tell the connections
    // apart.
    for (int i = 0; i < 4; i++)
        establish(sockets[i], (uint16_t)(peer_port + i));
    peer(TCP_SYN, peer_iss, 0, {}, 8192, peer_port + 4);
    // All four are established at this point, so none may be sacrificed and the request is reset.
    EXPECT_EQ(take_one().flags, TCP_RST | TCP_ACK);

    // The device closes the second connection; the peer acknowledges the
    // FIN but never sends its own.
    uint8_t closing = sockets[1];
    EXPECT_EQ(tcp_close(closing), closing);
    Segment fin = take_one();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    peer(TCP_ACK, peer_iss + 1, fin.seq + 1, {}, 8192, peer_port + 1);
    EXPECT_EQ(ref(closing)->state, TCP_STATE_FIN_WAIT_2);

    // The next request takes it over; a server listens again when told.
    answer = [](uint8_t socket, uint8_t event, uint8_t *, uint16_t) -> uint16_t {
        if (event == TCP_EVENT_CLOSED)
            tcp_listen(socket, server_port, 0);
        return 0;
    };
    // From here calls[0] is the first event of the takeover.
    calls.clear();
    peer(TCP_SYN, peer_iss, 0, {}, 8192, peer_port + 4);
    ASSERT_GE(calls.size(), 2u);
    // The order matters: the old connection is reported closed first, the listener calls
    // tcp_listen inside that event, and the same SYN then finds a listening socket and raises the
    // request.
    EXPECT_EQ(calls[0].event, TCP_EVENT_CLOSED);
    EXPECT_EQ(calls[0].socket, closing);
    EXPECT_EQ(calls[0].value, 0);
    EXPECT_EQ(calls[1].event, TCP_EVENT_CONREQ);
    EXPECT_EQ(calls[1].value, peer_port + 4);
    // The SYN that caused the takeover is answered at once; the peer does not have to send it
    // again.
    Segment a = take_one();
    EXPECT_EQ(a.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(a.dest_port, peer_port + 4);
    EXPECT_EQ(ref(closing)->state, TCP_STATE_SYN_RCVD);

    // Without a listener that listens again, the taken-over socket resets.
    uint8_t other = sockets[2];
    tcp_close(other);
    fin = take_one();
    peer(TCP_ACK, peer_iss + 1, fin.seq + 1, {}, 8192, peer_port + 2);
    // With no answer set the recording listener returns 0 and does not call tcp_listen, so the
    // socket is closed when the SYN looks for a listener.
    answer = nullptr;
    peer(TCP_SYN, peer_iss, 0, {}, 8192, peer_port + 5);
    EXPECT_EQ(take_one().flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(ref(other)->state, TCP_STATE_CLOSED);
}

TEST_F(TcpTest, ActiveOpen)
{
    uint8_t s = server();  // a socket with the recording listener, reused for the client
    ASSERT_EQ(tcp_close(s), s);
    // Local port 0 lets the stack choose one, here 0xC000 or above; 500 is the window to offer.
    ASSERT_EQ(tcp_connect(s, peer_ip.data(), 25, 0, 500), s);
    Segment syn = take_one();
    EXPECT_EQ(syn.flags, TCP_SYN);
    EXPECT_EQ(syn.options, (Bytes{2, 4, 0x03, 0xB4}));
    EXPECT_EQ(syn.dest_port, 25);
    EXPECT_GE(syn.source_port, 0xC000);
    EXPECT_EQ(syn.window, 500);
    EXPECT_EQ(ref(s)->state, TCP_STATE_SYN_SENT);
    // The SYN counts as one number, so the only acknowledgement that fits is syn.seq + 1.
    EXPECT_EQ(ref(s)->send_next, syn.seq + 1);

    // A SYN+ACK that acknowledges something else, and a lone SYN, are ignored.
    deliver(tcp_segment(25, syn.source_port, 7000, syn.seq + 2, TCP_SYN | TCP_ACK));
    deliver(tcp_segment(25, syn.source_port, 7000, 0, TCP_SYN));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(ref(s)->state, TCP_STATE_SYN_SENT);

    deliver(tcp_segment(25, syn.source_port, 7000, syn.seq + 1, TCP_SYN | TCP_ACK, {}, 4000));
    Segment ack = take_one();
    EXPECT_EQ(ack.flags, TCP_ACK);
    // The peer's SYN at 7000 takes one number, so 7001 is expected next.
    EXPECT_EQ(ack.ack, 7001u);
    EXPECT_EQ(ack.seq, syn.seq + 1);
    EXPECT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);
    // The SYN+ACK carried no options, which leaves the default of 512.
    EXPECT_EQ(ref(s)->peer_mss, 512);
    EXPECT_EQ(events().back(), TCP_EVENT_CONNECTED);
    // The socket is in use now, so a second connect is refused and must not disturb the
    // connection.
    EXPECT_EQ(tcp_connect(s, peer_ip.data(), 25, 0, 0), 0xFF);

    // A repeated SYN+ACK is acknowledged again.
    deliver(tcp_segment(25, syn.source_port, 7000, syn.seq + 1, TCP_SYN | TCP_ACK));
    // The peer repeats its SYN+ACK when the device's ACK got lost; without a second ACK it could
    // not finish the handshake.
    EXPECT_EQ(take_one().ack, 7001u);
}

// The acknowledgement number is the right one, but the SYN is missing, so the peer must be holding
// some other connection. The device resets it, closes the socket and reports TCP_EVENT_ABORT to
// the listener.
TEST_F(TcpTest, AckWithoutSynAbortsAnActiveOpen)
{
    uint8_t s = server();
    tcp_close(s);
    // A fixed local port of 5000 lets the segments below be addressed without reading it from the
    // SYN.
    ASSERT_EQ(tcp_connect(s, peer_ip.data(), 25, 5000, 0), s);
    Segment syn = take_one();
    deliver(tcp_segment(25, 5000, 7000, syn.seq + 1, TCP_ACK));
    Segment r = take_one();
    EXPECT_EQ(r.flags, TCP_RST);
    EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(events().back(), TCP_EVENT_ABORT);
}

// Each call to tcp_next_local_port moves on from the last port given out and passes over those
// held by a socket. If the first call gives 0xC000, then 0xC001 and 0xC002 are taken by the two
// listeners and the second call must give 0xC003.
TEST_F(TcpTest, LocalPortsForActiveOpensSkipThoseInUse)
{
    uint8_t a = server(), b = server();
    uint16_t first = tcp_next_local_port();
    EXPECT_GE(first, 0xC000);
    tcp_listen(a, (uint16_t)(first + 1), 0);
    tcp_listen(b, (uint16_t)(first + 2), 0);
    uint16_t next = tcp_next_local_port();
    EXPECT_EQ(next, first == 0xFFFF - 3 ? 0xFFFF : first + 3);
}

// The cases share one connection, so the expected sequence number carries over: 1001 at first,
// 1006 after the first case, still 1006 through the next three, and 1011 at the end. Their order
// therefore matters.
TEST_F(TcpTest, ReceivedDataInOrderOnly)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    uint32_t next = peer_iss + 1;
    // Captured by reference, so the loop can change the listener's answer without installing a new
    // one.
    uint16_t result = 0;
    answer = [&result](uint8_t, uint8_t event, uint8_t *, uint16_t) -> uint16_t {
        return event == TCP_EVENT_DATA ? result : 0;
    };
    struct Case {
        const char *what;
        int32_t seq_offset;  // from the next expected sequence number
        uint16_t result;     // the listener's answer to the data
        bool delivered;
        bool acked;  // an ACK segment follows
        bool taken;  // the next receive sequence moves on
    } cases[] = {
        {"in order", 0, 0, true, true, true},
        {"already received", -3, 0, false, true, false},
        {"ahead of a gap", 100, 0, false, true, false},
        {"rejected by the listener", 0, TCP_RESULT_REJECT, true, false, false},
        {"answered by the listener", 0, TCP_RESULT_SENT, true, false, true},
    };
    for (const Case &c : cases) {
        calls.clear();
        result = c.result;
        // A negative offset wraps to the intended number: with 1006 expected, -3 gives 1003. That
        // segment covers 1003 to 1007, so its last two bytes would be new, but it is dropped whole
        // rather than trimmed.
        peer(TCP_ACK | TCP_PSH, next + (uint32_t)c.seq_offset, ours, text_bytes("hello"));
        EXPECT_EQ(count(TCP_EVENT_DATA), c.delivered ? 1 : 0) << c.what;
        if (c.delivered) {
            EXPECT_EQ(calls.back().bytes, text_bytes("hello")) << c.what;
        }
        if (c.taken)
            next += 5;
        // A rejected segment was shown to the listener but does not count as received, so the peer
        // has to send it again.
        EXPECT_EQ(ref(s)->receive_next, next) << c.what;
        std::vector<Segment> out = take_sent();
        // No separate ACK follows TCP_RESULT_SENT, as the listener thereby says that a segment of
        // its own has gone out, and that one carries the acknowledgement. After a rejection
        // silence is what makes the peer repeat the data.
        ASSERT_EQ(out.size(), c.acked ? 1u : 0u) << c.what;
        if (c.acked) {
            EXPECT_EQ(out[0].flags, TCP_ACK) << c.what;
            EXPECT_EQ(out[0].ack, next) << c.what;
            EXPECT_TRUE(out[0].data.empty()) << c.what;
        }
    }
    // A pure ACK in order needs no answer.
    peer(TCP_ACK, next, ours);
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(TcpTest, MalformedSegmentsAreDroppedWithoutAnAnswer)
{
    // With a listener on the port, a segment taken by mistake would show up as a connection
    // request.
    server();
    Bytes short_offset = tcp_segment(peer_port, server_port, 1, 0, TCP_SYN);
    // Four words are 16 bytes, less than the 20 of the smallest TCP header.
    short_offset[12] = 0x40;
    Bytes long_offset = tcp_segment(peer_port, server_port, 1, 0, TCP_SYN);
    long_offset[12] = 0x60;  // 24 bytes of header in 20
    // Twelve bytes end just before the data offset byte at index 12, so the length has to be
    // checked before that byte is read.
    Bytes truncated(short_offset.begin(), short_offset.begin() + 12);
    for (const Bytes &segment : {short_offset, long_offset, truncated})
        deliver(segment);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(calls.empty());
}

// No answer is set, so the listener returns 0 to TCP_EVENT_CLOSE and the device closes its side at
// once. Its FIN and the acknowledgement of the peer's FIN travel in one segment.
TEST_F(TcpTest, PeerCloseIsAnsweredWithOneFinAck)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    peer(TCP_FIN | TCP_ACK, peer_iss + 1, ours);
    EXPECT_EQ(events().back(), TCP_EVENT_CLOSE);
    Segment fin = take_one();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.seq, ours);
    // The peer's FIN at 1001 takes one number, so 1002 is acknowledged.
    EXPECT_EQ(fin.ack, peer_iss + 2);
    EXPECT_EQ(ref(s)->state, TCP_STATE_LAST_ACK);

    // A repeated FIN gets the own FIN again; the ACK of it ends the connection.
    peer(TCP_FIN, peer_iss + 1, 0);
    EXPECT_EQ(take_one().flags, TCP_FIN | TCP_ACK);
    // ours + 1 covers the device's FIN. Only this brings TCP_EVENT_CLOSED; TCP_EVENT_CLOSE above
    // merely said that the peer had finished sending.
    peer(TCP_ACK, peer_iss + 2, ours + 1);
    EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(events().back(), TCP_EVENT_CLOSED);
}

// A listener that answers TCP_EVENT_CLOSE with 1 keeps the device's side open: the FIN is
// acknowledged but no FIN of its own goes out.
TEST_F(TcpTest, ListenerKeepingTheConnectionHalfOpen)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    answer = [](uint8_t, uint8_t event, uint8_t *, uint16_t) -> uint16_t {
        return event == TCP_EVENT_CLOSE ? 1 : 0;
    };
    peer(TCP_FIN | TCP_ACK, peer_iss + 1, ours, text_bytes("bye"));
    Segment a = take_one();
    EXPECT_EQ(a.flags, TCP_ACK);
    // Three bytes from 1001 on and the FIN behind them: 1001 + 3 + 1 = 1005.
    EXPECT_EQ(a.ack, peer_iss + 5);
    EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSE_WAIT);
}

// The peer's numbers are 1001 to 1010 for the first segment, 1011 to 1014 for "tail" and 1015 for
// the FIN. The FIN has to be held back twice, first because of the gap in front of it and then
// because the device's own data is unacknowledged.
TEST_F(TcpTest, FinIsTakenOnlyBehindAllDataAndAfterOurDataIsAcknowledged)
{
    uint8_t s = server();
    uint32_t ours = establish(s);

    // The peer's first segment is lost; its last one, with the FIN, comes:
    // neither its data nor the FIN is taken.
    peer(TCP_FIN | TCP_ACK | TCP_PSH, peer_iss + 11, ours, text_bytes("tail"));
    Segment a = take_one();
    EXPECT_EQ(a.flags, TCP_ACK);
    // Still 1001: the answer names the gap, so the peer knows where to start again.
    EXPECT_EQ(a.ack, peer_iss + 1);
    EXPECT_EQ(count(TCP_EVENT_DATA), 0);

    // The first segment again; the listener answers it with data of its own.
    int replies = 0;
    answer = [&replies](uint8_t socket, uint8_t event, uint8_t *, uint16_t) -> uint16_t {
        // The counter moves only on data events, as the left side is tested first. The first data
        // gets a reply, the second gets 0 and so a plain ACK from the stack.
        if (event != TCP_EVENT_DATA || replies++)
            return 0;
        uint8_t frame[TCP_HEADER_SIZE + 3] = {};
        tcp_send(socket, frame, 3, TCP_PSH);
        return TCP_RESULT_SENT;
    };
    peer(TCP_ACK | TCP_PSH, peer_iss + 1, ours, text_bytes("0123456789"));
    // Exactly one segment: the reply itself stands for the acknowledgement.
    EXPECT_EQ(take_one().data.size(), 3u);

    // The last segment again: its data is taken, its FIN waits while our
    // data is outstanding.
    peer(TCP_FIN | TCP_ACK | TCP_PSH, peer_iss + 11, ours, text_bytes("tail"));
    EXPECT_EQ(count(TCP_EVENT_DATA), 2);
    a = take_one();
    EXPECT_EQ(a.flags, TCP_ACK);
    // 1015 covers "tail" but not the FIN, which tells the peer to send the FIN once more.
    EXPECT_EQ(a.ack, peer_iss + 15);
    EXPECT_EQ(count(TCP_EVENT_CLOSE), 0);
    EXPECT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);

    // Our data acknowledged; the peer's sequence number already counts its FIN.
    peer(TCP_ACK, peer_iss + 16, ours + 3);
    // The segment is one number ahead of what the device expects, yet its acknowledgement counts
    // and frees the three bytes.
    EXPECT_EQ(count(TCP_EVENT_ACK), 1);
    // The answer repeats 1015, and the peer learns from it that its FIN is still wanted.
    EXPECT_EQ(take_one().ack, peer_iss + 15);

    // The FIN sent again is taken now, and our FIN follows our data.
    peer(TCP_FIN | TCP_ACK, peer_iss + 15, ours + 3);
    EXPECT_EQ(count(TCP_EVENT_CLOSE), 1);
    Segment fin = take_one();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    // Behind the three bytes of the reply, which took ours to ours + 2.
    EXPECT_EQ(fin.seq, ours + 3);
    EXPECT_EQ(fin.ack, peer_iss + 16);
    EXPECT_EQ(ref(s)->state, TCP_STATE_LAST_ACK);
}

TEST_F(TcpTest, DeviceCloseThroughFinWait)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    EXPECT_EQ(tcp_close(s), s);
    Segment fin = take_one();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.seq, ours);
    EXPECT_EQ(ref(s)->state, TCP_STATE_FIN_WAIT_1);
    EXPECT_EQ(tcp_close(s), s);  // already closing: nothing more
    EXPECT_TRUE(take_sent().empty());

    // ours + 1 acknowledges the FIN. The device's side is finished, and the peer may still send
    // until its own FIN comes.
    peer(TCP_ACK, peer_iss + 1, ours + 1);
    EXPECT_EQ(ref(s)->state, TCP_STATE_FIN_WAIT_2);
    // A FIN out of sequence (stale, or forged by a guess) closes nothing.
    for (uint32_t seq : {peer_iss + 2, peer_iss + 1000, peer_iss - 5000})
        peer(TCP_FIN | TCP_ACK, seq, ours + 1);
    // Not even an ACK goes out for them. The last one wraps below zero, 1000 - 5000 = 0xFFFFF060,
    // and must count as old rather than as far ahead.
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(ref(s)->state, TCP_STATE_FIN_WAIT_2);
    peer(TCP_FIN | TCP_ACK, peer_iss + 1, ours + 1);
    Segment a = take_one();
    EXPECT_EQ(a.flags, TCP_ACK);
    EXPECT_EQ(a.ack, peer_iss + 2);
    EXPECT_EQ(ref(s)->state, TCP_STATE_TIME_WAIT);
    // The listener hears of the end when TIME_WAIT begins, not when it runs out.
    EXPECT_EQ(events().back(), TCP_EVENT_CLOSED);

    // A repeated FIN in TIME_WAIT is acknowledged again.
    peer(TCP_FIN | TCP_ACK, peer_iss + 1, ours + 1);
    // The peer repeats its FIN when it missed the ACK; TIME_WAIT exists to answer it.
    EXPECT_EQ(take_one().ack, peer_iss + 2);
}

// The peer's FIN arrives while the device's own is on its way. If it also acknowledges the
// device's FIN, both directions are done and TIME_WAIT follows directly. If the two crossed, the
// socket waits in CLOSING for that acknowledgement.
TEST_F(TcpTest, SimultaneousClose)
{
    struct Case {
        const char *what;
        bool acks_our_fin;
        uint8_t state;
    } cases[] = {
        {"FIN that acknowledges ours", true, TCP_STATE_TIME_WAIT},
        {"FIN that crossed ours", false, TCP_STATE_CLOSING},
    };
    uint16_t port = peer_port;
    for (const Case &c : cases) {
        uint8_t s = server();
        // A new socket and peer port for each case, because the socket of the case before is still
        // in TIME_WAIT.
        uint32_t ours = establish(s, ++port);
        tcp_close(s);
        // Removes the device's FIN, so that take_one below sees only the answer to the peer's.
        take_sent();
        peer(TCP_FIN | TCP_ACK, peer_iss + 1, c.acks_our_fin ? ours + 1 : ours, {}, 8192, port);
        Segment a = take_one();
        EXPECT_EQ(a.ack, peer_iss + 2) << c.what;
        EXPECT_EQ(ref(s)->state, c.state) << c.what;
        if (c.state == TCP_STATE_CLOSING) {
            peer(TCP_ACK, peer_iss + 2, ours + 1, {}, 8192, port);
            EXPECT_EQ(ref(s)->state, TCP_STATE_TIME_WAIT);
        }
    }
}

// A reset counts only from the next expected number up to, but not including, that number plus the
// window. With 1001 expected, 1001 is taken, and so is 1000 + TCP_DEFAULT_WINDOW, while 1001 +
// TCP_DEFAULT_WINDOW and 1000 are not.
TEST_F(TcpTest, ResetIsTakenOnlyInsideTheReceiveWindow)
{
    struct Case {
        const char *what;
        // 64 bits wide, as 0x80000000 does not fit a signed 32-bit field; the cast at the use
        // brings the sum back into sequence space.
        int64_t seq_offset;  // from the next expected sequence number
        bool aborts;
    } const cases[] = {
        {"at the next sequence number", 0, true},
        {"inside the window", 500, true},
        {"on the last byte of the window", TCP_DEFAULT_WINDOW - 1, true},
        {"just past the window", TCP_DEFAULT_WINDOW, false},
        {"one behind", -1, false},
        {"half the sequence space away", 0x80000000LL, false},
    };
    uint16_t from_port = peer_port;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t s = server();
        // A fresh port each time, since a case whose reset is ignored leaves its connection open.
        establish(s, ++from_port);
        calls.clear();
        peer(TCP_RST, (uint32_t)(peer_iss + 1 + c.seq_offset), 0, {}, 8192, from_port);
        EXPECT_EQ(ref(s)->state, c.aborts ? TCP_STATE_CLOSED : TCP_STATE_ESTABLISHED);
        EXPECT_EQ(count(TCP_EVENT_ABORT), c.aborts ? 1 : 0);
        EXPECT_TRUE(take_sent().empty());  // a reset is never answered
    }
}

// In SYN_SENT the peer's sequence numbers are not known yet, so there is no window to check
// against. What shows that a reset belongs to this attempt is that it acknowledges the SYN, and
// its own sequence number does not matter.
TEST_F(TcpTest, ResetOfAnActiveOpenMustAcknowledgeTheSyn)
{
    uint8_t s = server();
    tcp_close(s);
    ASSERT_EQ(tcp_connect(s, peer_ip.data(), 25, 5000, 0), s);
    Segment syn = take_one();
    deliver(tcp_segment(25, 5000, 7000, 0, TCP_RST));
    deliver(tcp_segment(25, 5000, 7000, syn.seq + 2, TCP_RST | TCP_ACK));
    deliver(tcp_segment(25, 5000, 7000, syn.seq, TCP_RST | TCP_ACK));
    // None of the three was taken: one had no ACK flag, one acknowledged a number too many, and
    // one acknowledged syn.seq itself, which is one short.
    EXPECT_EQ(ref(s)->state, TCP_STATE_SYN_SENT);
    EXPECT_TRUE(calls.empty());
    deliver(tcp_segment(25, 5000, 0, syn.seq + 1, TCP_RST | TCP_ACK));
    EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(events(), std::vector<uint8_t>{TCP_EVENT_ABORT});
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(TcpTest, SynOnALiveConnectionOpensNoSecondOne)
{
    // The live connection sits on a later socket than a free listener.
    uint8_t listener = tcp_socket_get(0, 120, no_listener_needed);
    // Takes a later socket than the listener, so a search in table order would meet the listener
    // first. The exact match of address and ports has to win over it.
    uint8_t live = server();
    uint32_t ours = establish(live);
    // Only now, after the handshake: listening earlier, this socket could have taken the
    // connection meant for the live one.
    ASSERT_EQ(tcp_listen(listener, server_port, 0), listener);
    ASSERT_LT(listener, live);
    // A sequence number far from the 1001 that the connection expects, as from a peer that has
    // restarted.
    peer(TCP_SYN, 123456789, 0);
    Segment answer = take_one();
    EXPECT_EQ(answer.flags, TCP_ACK);  // the ACK that is due, nothing more
    EXPECT_EQ(answer.seq, ours);
    // The number the connection is really waiting for, untouched by the SYN.
    EXPECT_EQ(answer.ack, peer_iss + 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ref(listener)->state, TCP_STATE_LISTEN);

    // The connection goes on.
    peer(TCP_ACK | TCP_PSH, peer_iss + 1, ours, text_bytes("on"));
    ASSERT_EQ(events().back(), TCP_EVENT_DATA);
    EXPECT_EQ(calls.back().socket, live);
}

TEST_F(TcpTest, SegmentWithAWrongChecksumIsDroppedAndCounted)
{
    uint8_t s = server();
    establish(s);
    calls.clear();
    // Compared as a difference below, so errors counted earlier do not matter.
    uint32_t errors = eth_stats_get(ETH_STATS_RX_CHECKSUM_ERRORS);
    Bytes good = tcp_segment(peer_port, server_port, peer_iss + 1, ref(s)->send_next,
                             TCP_ACK | TCP_PSH, text_bytes("data"));
    for (size_t at : {size_t(16), size_t(4), good.size() - 1}) {  // checksum, sequence, data
        Bytes bad = good;
        // One flipped bit changes the sum wherever it sits, in the checksum itself, in the header
        // or in the data.
        bad[at] ^= 0x20;
        deliver(bad);
    }
    // A reset with a wrong checksum is not taken either.
    Bytes reset = tcp_segment(peer_port, server_port, peer_iss + 1, 0, TCP_RST);
    reset[17] ^= 1;
    deliver(reset);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);
    // Three damaged data segments and the reset.
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_CHECKSUM_ERRORS), errors + 4);

    // The same bytes undamaged are accepted, which shows that the checksum alone kept the others
    // out and that the connection did not move in between.
    deliver(good);
    ASSERT_EQ(events().back(), TCP_EVENT_DATA);
    EXPECT_EQ(calls.back().bytes, text_bytes("data"));
}

// A reset that would be accepted under the strictest rule (its sequence
// number is the next one expected; in SYN_SENT it acknowledges our SYN)
// closes the connection in every state of an opening or closing one, and is
// never answered.
TEST_F(TcpTest, ResetInTheOpeningAndClosingStates)
{
    // Ports are named from the device's side; they change places when the segment is built, as the
    // peer sends from remote_port.
    struct Reset {
        uint16_t local_port, remote_port;
        uint32_t seq, ack;
        uint8_t flags;
    };
    uint16_t port = peer_port;
    const struct {
        const char *state_name;
        uint8_t state;
        // Brings a fresh socket into the state and returns the reset that has to close it. Each
        // one also takes the segments sent on the way, so that the check for silence afterwards
        // sees only what the reset caused.
        std::function<Reset(uint8_t socket)> reach;
    } cases[] = {
        {"SYN_SENT", TCP_STATE_SYN_SENT,
         [&](uint8_t s) {
             tcp_close(s);
             tcp_connect(s, peer_ip.data(), 25, 5000, 0);
             Segment syn = take_one();
             // The sequence number is 0 on purpose: only the acknowledgement of the SYN counts
             // here.
             return Reset{5000, 25, 0, syn.seq + 1, TCP_RST | TCP_ACK};
         }},
        {"SYN_RCVD", TCP_STATE_SYN_RCVD,
         [&](uint8_t) {
             // The socket number is not needed, as the new server is the only one listening on the
             // port.
             peer(TCP_SYN, peer_iss, 0, {}, 8192, ++port);
             take_one();
             return Reset{server_port, port, peer_iss + 1, 0, TCP_RST};
         }},
        {"FIN_WAIT_1", TCP_STATE_FIN_WAIT_1,
         [&](uint8_t s) {
             establish(s, ++port);
             tcp_close(s);
             take_one();
             return Reset{server_port, port, peer_iss + 1, 0, TCP_RST};
         }},
        {"FIN_WAIT_2", TCP_STATE_FIN_WAIT_2,
         [&](uint8_t s) {
             uint32_t ours = establish(s, ++port);
             tcp_close(s);
             take_one();
             peer(TCP_ACK, peer_iss + 1, ours + 1, {}, 8192, port);
             return Reset{server_port, port, peer_iss + 1, 0, TCP_RST};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state_name);
        uint8_t s = server();
        Reset r = c.reach(s);
        // ASSERT, since a reset in some other state would prove nothing about this one.
        ASSERT_EQ(ref(s)->state, c.state);
        calls.clear();
        deliver(tcp_segment(r.remote_port, r.local_port, r.seq, r.ack, r.flags));
        EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSED);
        EXPECT_EQ(events(), std::vector<uint8_t>{TCP_EVENT_ABORT});
        EXPECT_TRUE(take_sent().empty());
        // Gives the socket back, so that the next case finds no leftover connection or listener.
        tcp_socket_release(s);
    }
}

// Sequence numbers are 32 bits wide and run on from 0xFFFFFFFF to 0, so they can only be compared
// by their difference. The handshake is done by hand, as establish has a fixed initial number for
// the peer.
TEST_F(TcpTest, SequenceNumbersWrapAround)
{
    uint8_t s = server();
    peer(TCP_SYN, 0xFFFFFFF0u, 0);
    Segment syn_ack = take_one();
    peer(TCP_ACK, 0xFFFFFFF1u, syn_ack.seq + 1);
    ASSERT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);

    // Our own numbers just before the wrap.
    ref(s)->send_base = ref(s)->send_next = 0xFFFFFFF8u;
    peer(TCP_ACK | TCP_PSH, 0xFFFFFFF1u, 0xFFFFFFF8u, Bytes(40, 'a'));
    // 0xFFFFFFF1 + 40 passes zero and gives 0x19.
    EXPECT_EQ(take_one().ack, 0x19u);
    send_data(s, 20);
    EXPECT_EQ(take_one().seq, 0xFFFFFFF8u);
    // 0xFFFFFFF8 + 20 gives 0x0C.
    EXPECT_EQ(ref(s)->send_next, 0x0Cu);
    calls.clear();
    // 0x0C is the smaller value but the later number, so it must count as acknowledging all 20
    // bytes.
    peer(TCP_ACK, 0x19, 0x0C);
    EXPECT_EQ(events(), std::vector<uint8_t>{TCP_EVENT_ACK});
    EXPECT_EQ(ref(s)->send_base, 0x0Cu);
}

TEST_F(TcpTest, PartialAcknowledgementWithTwoFramesInFlight)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    // The web server's way: a first frame, then a second one behind it.
    send_data(s, 100);
    tcp_send_behind(s, 100);
    send_data(s, 50);
    std::vector<Segment> out = take_sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].seq, ours);
    EXPECT_EQ(out[1].seq, ours + 100);
    EXPECT_EQ(ref(s)->send_next, ours + 150);

    // Only the first frame is acknowledged: 50 bytes are still outstanding.
    // The listener takes the second frame back, as the web server does.
    answer = [](uint8_t socket, uint8_t event, uint8_t *, uint16_t value) -> uint16_t {
        if (event == TCP_EVENT_PARTIAL_ACK && value == 50) {
            tcp_first_acknowledged(socket);
            tcp_rewind(socket);
        }
        return 0;
    };
    peer(TCP_ACK, peer_iss + 1, ours + 100);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].event, TCP_EVENT_PARTIAL_ACK);
    EXPECT_EQ(calls[0].value, 50);
    EXPECT_TRUE(take_sent().empty());  // a partial acknowledgement needs no answer
    EXPECT_EQ(ref(s)->send_base, ours + 100);
    EXPECT_EQ(ref(s)->send_next, ours + 100);

    // Sent again from there; the full acknowledgement is an ACK event.
    send_data(s, 50);
    EXPECT_EQ(take_one().seq, ours + 100);
    peer(TCP_ACK, peer_iss + 1, ours + 150);
    EXPECT_EQ(events().back(), TCP_EVENT_ACK);
    EXPECT_EQ(ref(s)->send_base, ours + 150);

    // Data outstanding and a segment without ACK: ignored entirely.
    send_data(s, 10);
    take_sent();
    calls.clear();
    peer(TCP_PSH, peer_iss + 1, 0, text_bytes("x"));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(TcpTest, NewConnectionKeepsNothingOfTheLastOnesSendingState)
{
    // The last connection of the socket ended with a second segment named
    // and a probe under way; neither may move the next connection's data.
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "connect" : "listen");
        uint8_t s = server();
        uint32_t ours = establish(s);
        tcp_send_behind(s, 100);
        tcp_probe_start(s);
        peer(TCP_RST, peer_iss + 1, 0);
        ASSERT_EQ(ref(s)->state, TCP_STATE_CLOSED);
        take_sent();

        if (active) {
            ASSERT_EQ(tcp_connect(s, peer_ip.data(), 25, 5000, 0), s);
            Segment syn = take_one();
            EXPECT_EQ(syn.ack, 0u);  // nothing of the last peer's stream
            deliver(tcp_segment(25, 5000, 7000, syn.seq + 1, TCP_SYN | TCP_ACK));
            take_sent();
            ours = syn.seq + 1;
        } else {
            tcp_listen(s, server_port, 0);
            ours = establish(s);
        }
        ASSERT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);
        calls.clear();
        timer_passes(6);
        EXPECT_EQ(count(TCP_EVENT_WINDOW_PROBE), 0);
        send_data(s, 10);
        EXPECT_EQ(take_one().seq, ours);
        tcp_socket_release(s);
    }
}

TEST_F(TcpTest, VerbsIgnoreInvalidSocketNumbers)
{
    // Before the first socket is taken, and then for numbers beyond the
    // user sockets: nothing is sent, nothing answered, nothing crashes.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "with the socket table" : "before the socket table");
        if (round)
            server();
        for (uint8_t socket : {(uint8_t)TCP_SOCKET_COUNT, (uint8_t)TCP_RESET_SOCKET, (uint8_t)0xFF}) {
            SCOPED_TRACE(socket);
            tcp_abort(socket);
            tcp_send_behind(socket, 10);
            tcp_first_acknowledged(socket);
            tcp_rewind(socket);
            tcp_probe_start(socket);
            EXPECT_EQ(tcp_peer_mss(socket), 0);
            EXPECT_EQ(tcp_peer_window(socket), 0);
        }
        EXPECT_TRUE(take_sent().empty());
        EXPECT_TRUE(calls.empty());
    }
}

// When an address was unknown at the time of sending, the ARP result comes back later as a message
// naming the socket. What happens then depends on the state: control segments are repeated by the
// stack, data has to be produced again by the listener.
TEST_F(TcpTest, ArpResultsReachTheSockets)
{
    const Ip stranger = {192, 168, 1, 20};  // on the subnet, not yet resolved
    // Queues an ARP result for the TCP task and runs that task directly. The last two bytes of the
    // message are the event and the socket it concerns.
    auto arp_message = [](uint8_t event, uint8_t socket) {
        const uint8_t m[] = {0, 0, 'T', 'A', 2, event, socket};
        driver_write(MSG_ROUTE_HANDLE, m, sizeof m);
        task_tcp(task_find('T'));
    };

    // A SYN that could not go out is sent again once the address is known.
    uint8_t client = server();
    tcp_close(client);
    // The connect succeeds although no SYN has gone out yet; the socket just waits for the
    // address.
    ASSERT_EQ(tcp_connect(client, stranger.data(), 25, 5000, 0), client);
    // Read from sent() directly, because take_one would parse the ARP request as an IPv4 frame.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(get16(sent()[0], ETH_TYPE), 0x0806);  // ARP asks; no SYN yet
    sent().clear();
    // The answer for the stranger's address; any hardware address will do here.
    arp_learn(stranger.data(), peer_mac.data(), ARP_KIND_LEARNED);
    arp_message(ARP_RESOLVED, client);
    Segment syn = take_one();
    EXPECT_EQ(syn.flags, TCP_SYN);
    EXPECT_EQ(syn.destination, stranger);

    // An established socket is asked to regenerate what it had sent.
    uint8_t s = server();
    uint32_t ours = establish(s);
    send_data(s, 30);
    take_sent();
    calls.clear();
    arp_message(ARP_RESOLVED, s);
    ASSERT_EQ(events(), std::vector<uint8_t>{TCP_EVENT_REGENERATE});
    // All 30 bytes sent were unacknowledged.
    EXPECT_EQ(calls[0].value, 30);
    // Set back to the start of the lost data, so that whatever the listener sends next goes out
    // under the same numbers.
    EXPECT_EQ(ref(s)->send_next, ours);

    // A SYN+ACK is sent again as it was.
    uint8_t passive = server(81);
    // Port 81 keeps this handshake apart from the connection on port 80.
    peer(TCP_SYN, peer_iss, 0, {}, 8192, peer_port + 1, 81);
    Segment first = take_one();
    arp_message(ARP_RESOLVED, passive);
    Segment again = take_one();
    EXPECT_EQ(again.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(again.seq, first.seq);
    // Still one past the SYN: sending it twice must not count it twice.
    EXPECT_EQ(ref(passive)->send_next, first.seq + 1);

    // The reset socket sends its reset again.
    peer(TCP_SYN, 77, 0, {}, 8192, peer_port, 99);
    Segment reset = take_one();
    arp_message(ARP_RESOLVED, TCP_RESET_SOCKET);
    Segment reset_again = take_one();
    EXPECT_EQ(reset_again.flags, reset.flags);
    // The acknowledgement, 77 + 1, has to be remembered by the reset socket, as the SYN that
    // caused it is long gone.
    EXPECT_EQ(reset_again.ack, reset.ack);

    // A failed resolution is reported to the socket's listener.
    calls.clear();
    arp_message(ARP_RESOLUTION_FAILED, s);
    EXPECT_EQ(events(), std::vector<uint8_t>{TCP_EVENT_ARP_RESOLUTION_FAILED});
    arp_message(ARP_RESOLUTION_FAILED, TCP_RESET_SOCKET);
    // Still the one call from before: a failure for the reset socket is reported to nobody.
    EXPECT_EQ(calls.size(), 1u);
}
