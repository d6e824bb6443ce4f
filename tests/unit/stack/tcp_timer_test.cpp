// The once-a-second timer pass: retransmissions, time-outs and probes,
// counted in passes.
#include "tcp_fixture.h"

namespace {

// Runs timer passes until the predicate holds; answers the pass (from 1)
// on which it first held, or 0 when it did not within `limit` passes.
template <typename Predicate>
int pass_when(TcpTest &t, int limit, Predicate predicate)
{
    // The predicate is tested after each pass, so a condition that already holds at the call is
    // reported as pass 1, and 0 can only mean that it never held.
    for (int pass = 1; pass <= limit; pass++) {
        t.timer_passes(1);
        if (predicate())
            return pass;
    }
    return 0;
}

}  // namespace

TEST_F(TcpTest, UnansweredSynIsSentEightTimesBeforeTheAbort)
{
    uint8_t s = server();
    tcp_close(s);
    ASSERT_EQ(tcp_connect(s, peer_ip.data(), 25, 5000, 0), s);
    EXPECT_EQ(take_one().flags, TCP_SYN);
    // The 0 stands for the SYN that tcp_connect sent itself and take_one has already consumed; the
    // loop adds the repeats.
    std::vector<int> syn_passes = {0};
    int abort_pass = 0;
    // The reset ends the loop; the bound of 40 turns a missing abort into a failed expectation
    // instead of an endless loop.
    for (int pass = 1; pass <= 40 && !abort_pass; pass++) {
        timer_passes(1);
        for (const Segment &seg : take_sent()) {
            if (seg.flags == TCP_SYN)
                syn_passes.push_back(pass);
            else if (seg.flags == TCP_RST)
                abort_pass = pass;
        }
    }
    // The first repeat comes after 4 passes, the others 3 apart. With the SYN of pass 0 that makes
    // eight, and the reset follows 3 passes after the last one: 22 + 3 = 25.
    EXPECT_EQ(syn_passes, (std::vector<int>{0, 4, 7, 10, 13, 16, 19, 22}));
    EXPECT_EQ(abort_pass, 25);
    EXPECT_EQ(events(), std::vector<uint8_t>{TCP_EVENT_ABORT});
    EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSED);
}

TEST_F(TcpTest, SynAckIsRetransmittedUntilTheRetriesAreSpent)
{
    uint8_t s = server();
    peer(TCP_SYN, peer_iss, 0);
    Segment first = take_one();
    std::vector<int> passes;
    // Leaving SYN_RCVD ends the loop, so the pass of the abort is the last one recorded.
    for (int pass = 1; pass <= 40 && ref(s)->state == TCP_STATE_SYN_RCVD; pass++) {
        timer_passes(1);
        for (const Segment &seg : take_sent()) {
            if (seg.flags == (TCP_SYN | TCP_ACK)) {
                // A repeat must carry the original sequence number; a new one would open a
                // different sequence space for the peer.
                EXPECT_EQ(seg.seq, first.seq);
                passes.push_back(pass);
            } else {
                EXPECT_EQ(seg.flags, TCP_RST);
                // A negative pass marks a reset, so one vector shows both the times and the kind
                // of segment.
                passes.push_back(-pass);
            }
        }
    }
    // Seven repeats at steps of 4 passes, then the reset one step later, at 32.
    EXPECT_EQ(passes, (std::vector<int>{4, 8, 12, 16, 20, 24, 28, -32}));
    EXPECT_EQ(events().back(), TCP_EVENT_ABORT);
}

TEST_F(TcpTest, TimeWaitEndsOnTheFifthPass)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    tcp_close(s);
    // The acknowledgement number ours + 1 covers the FIN sent by tcp_close, so this one segment
    // takes the connection to TIME_WAIT without a stay in FIN_WAIT_2.
    peer(TCP_FIN | TCP_ACK, peer_iss + 1, ours + 1);
    ASSERT_EQ(ref(s)->state, TCP_STATE_TIME_WAIT);
    EXPECT_EQ(events().back(), TCP_EVENT_CLOSED);  // at once
    EXPECT_EQ(pass_when(*this, 10, [&] { return ref(s)->state == TCP_STATE_CLOSED; }), 5);
    // The event came on entering TIME_WAIT; the end of the wait must not report it a second time.
    EXPECT_EQ(count(TCP_EVENT_CLOSED), 1);
}

TEST_F(TcpTest, IdleTimeoutClosesWithFinAndTellsTheListener)
{
    uint8_t s = server(server_port, 120);
    uint32_t ours = establish(s);
    // Half of the 120-pass limit goes by first. If the segment below did not restart the idle
    // time, the FIN would come about 60 passes earlier than expected.
    timer_passes(60);
    // A received segment starts the idle time again.
    peer(TCP_ACK | TCP_PSH, peer_iss + 1, ours, text_bytes("hi"));
    // Drops whatever answered the "hi", since the predicate below takes the first segment in
    // sent() for the FIN.
    take_sent();
    int fin_pass = pass_when(*this, 200, [&] { return !sent().empty(); });
    // The limit has to be exceeded, not just reached: 120 idle passes are allowed and the next one
    // closes.
    EXPECT_EQ(fin_pass, 121);
    Segment fin = take_one();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.seq, ours);
    EXPECT_EQ(ref(s)->state, TCP_STATE_FIN_WAIT_1);
    EXPECT_EQ(events().back(), TCP_EVENT_CLOSE);

    // Another listening port and another peer port keep this connection apart from the one now
    // closing.
    uint8_t forever = server(81, TCP_IDLE_NEVER);
    establish(forever, peer_port + 1, 81);
    timer_passes(3000);
    EXPECT_EQ(ref(forever)->state, TCP_STATE_ESTABLISHED);
}

TEST_F(TcpTest, CloseWithDataOutstandingSendsTheFinOnceAllIsAcknowledged)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    send_data(s, 10);
    take_sent();
    EXPECT_EQ(tcp_close(s), s);
    // Two passes stay below the four after which unacknowledged data is asked for again, so any
    // segment seen here would be a FIN sent too early.
    timer_passes(2);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);

    peer(TCP_ACK, peer_iss + 1, ours + 10);
    // The acknowledgement alone releases nothing: the pending close is carried out by the next
    // timer pass.
    EXPECT_TRUE(take_sent().empty());
    timer_passes(1);
    Segment fin = take_one();
    EXPECT_EQ(fin.flags, TCP_FIN | TCP_ACK);
    EXPECT_EQ(fin.seq, ours + 10);
    EXPECT_EQ(ref(s)->state, TCP_STATE_FIN_WAIT_1);
    EXPECT_EQ(ref(s)->control & TCP_CONTROL_CLOSE_PENDING, 0);
}

TEST_F(TcpTest, ZeroWindowIsProbedOnTheBackOffSchedule)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    send_data(s, 10);
    take_sent();
    // All ten bytes are acknowledged but the window is 0, so nothing is left to retransmit and the
    // probe timer alone is at work.
    peer(TCP_ACK, peer_iss + 1, ours + 10, {}, 0);
    std::vector<int> probes;
    for (int pass = 1; pass <= 200; pass++) {
        timer_passes(1);
        // The vector's size is the number of probes already noted, so a higher count means that
        // this pass produced a new one.
        if (count(TCP_EVENT_WINDOW_PROBE) > (int)probes.size())
            probes.push_back(pass);
    }
    // The gaps are 5, 5, 6, 12, 24, 28, 60 and 60 passes; the last two show the interval levelling
    // off.
    EXPECT_EQ(probes, (std::vector<int>{5, 10, 16, 28, 52, 80, 140, 200}));
    EXPECT_EQ(ref(s)->state, TCP_STATE_ESTABLISHED);  // probing does not idle out

    // An acknowledgement with an open window stops the probes.
    peer(TCP_ACK, peer_iss + 1, ours + 10, {}, 4000);
    // 100 passes are longer than the widest gap of 60, so a probe timer still running would show
    // itself.
    timer_passes(100);
    EXPECT_EQ(count(TCP_EVENT_WINDOW_PROBE), 8);
}

TEST_F(TcpTest, ListenerStartsTheProbesOfAShutWindowAndKeepsTheirSchedule)
{
    uint8_t s = server();
    uint32_t ours = establish(s, peer_port, server_port, 0);
    // Nothing in flight, so TCP itself starts no probes.
    timer_passes(10);
    EXPECT_EQ(count(TCP_EVENT_WINDOW_PROBE), 0);
    tcp_probe_start(s);
    timer_passes(4);
    EXPECT_EQ(count(TCP_EVENT_WINDOW_PROBE), 0);
    // Had this call restarted the timer, the first probe would be due at pass 9 instead of 5.
    tcp_probe_start(s);  // under way: the first probe stays due
    timer_passes(1);
    EXPECT_EQ(count(TCP_EVENT_WINDOW_PROBE), 1);
    tcp_probe_start(s);  // and so does the back-off
    timer_passes(5);
    EXPECT_EQ(count(TCP_EVENT_WINDOW_PROBE), 2);

    peer(TCP_ACK, peer_iss + 1, ours, {}, 4000);
    timer_passes(100);
    EXPECT_EQ(count(TCP_EVENT_WINDOW_PROBE), 2);
}

TEST_F(TcpTest, UnacknowledgedDataIsRegeneratedByTheListener)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    uint16_t result = 1;
    // The lambda holds result by reference, so the test can later turn the same listener into one
    // that cannot regenerate. A non-zero answer means the data was sent again.
    answer = [&result](uint8_t socket, uint8_t event, uint8_t *, uint16_t value) -> uint16_t {
        if (event != TCP_EVENT_REGENERATE)
            return 0;
        if (result) {
            // The buffer leaves TCP_HEADER_SIZE bytes free in front, while the length given to
            // tcp_send counts the data alone.
            Bytes frame(TCP_HEADER_SIZE + value, 'r');
            tcp_send(socket, frame.data(), value, TCP_PSH);
        }
        return result;
    };
    send_data(s, 30);
    take_sent();
    EXPECT_EQ(pass_when(*this, 10, [&] { return count(TCP_EVENT_REGENERATE) == 1; }), 4);
    EXPECT_EQ(calls.back().value, 30);
    Segment again = take_one();
    EXPECT_EQ(again.seq, ours);
    EXPECT_EQ(again.data, Bytes(30, 'r'));
    // Sending the 30 bytes again must not advance send_next a second time.
    EXPECT_EQ(ref(s)->send_next, ours + 30);

    // Every received segment restarts the retransmission timer.
    for (int i = 0; i < 10; i++) {
        timer_passes(1);
        peer(TCP_ACK, peer_iss + 1, ours);  // acknowledges nothing new
    }
    EXPECT_EQ(count(TCP_EVENT_REGENERATE), 1);

    // A listener that cannot regenerate gives up the connection.
    result = 0;
    // No segment arrives now, so the four passes run out and the refusal leads to the reset on
    // that same pass.
    EXPECT_EQ(pass_when(*this, 10, [&] { return count(TCP_EVENT_REGENERATE) == 2; }), 4);
    EXPECT_EQ(take_one().flags, TCP_RST);
    EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSED);
    EXPECT_EQ(events().back(), TCP_EVENT_ABORT);
}

TEST_F(TcpTest, ClosingStatesRetransmitTheFinOnceThenAbort)
{
    struct Case {
        const char *what;
        bool peer_closes;  // LAST_ACK; otherwise FIN_WAIT_1
    } cases[] = {{"FIN_WAIT_1", false}, {"LAST_ACK", true}};
    // Each case takes a new peer port, so the second connection cannot be confused with the first.
    uint16_t port = peer_port;
    for (const Case &c : cases) {
        uint8_t s = server();
        uint32_t ours = establish(s, ++port);
        if (c.peer_closes)
            peer(TCP_FIN | TCP_ACK, peer_iss + 1, ours, {}, 8192, port);
        else
            tcp_close(s);
        Segment fin = take_one();
        std::vector<int> passes;
        for (int pass = 1; pass <= 12; pass++) {
            timer_passes(1);
            for (const Segment &seg : take_sent()) {
                passes.push_back(seg.flags == TCP_RST ? -pass : pass);
                if (seg.flags != TCP_RST) {
                    EXPECT_EQ(seg.flags, TCP_FIN | TCP_ACK) << c.what;
                    EXPECT_EQ(seg.seq, fin.seq) << c.what;
                }
            }
        }
        // The FIN is repeated after 4 passes and the reset, negative here, follows after 4 more.
        EXPECT_EQ(passes, (std::vector<int>{4, -8})) << c.what;
        EXPECT_EQ(ref(s)->state, TCP_STATE_CLOSED) << c.what;
    }
}

TEST_F(TcpTest, FinWait2IsAbortedAfterAMinute)
{
    uint8_t s = server();
    uint32_t ours = establish(s);
    tcp_close(s);
    peer(TCP_ACK, peer_iss + 1, ours + 1);
    take_sent();
    ASSERT_EQ(ref(s)->state, TCP_STATE_FIN_WAIT_2);
    // As with the idle limit, 60 passes must be exceeded, so the abort falls on pass 61.
    EXPECT_EQ(pass_when(*this, 100, [&] { return ref(s)->state == TCP_STATE_CLOSED; }), 61);
    EXPECT_EQ(take_one().flags, TCP_RST);
    EXPECT_EQ(events().back(), TCP_EVENT_ABORT);
}
