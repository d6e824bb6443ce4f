// Buffered send: the ring, its chunks in flight, their release by
// acknowledgements and their retransmission.
#include "kernel/messages.h"
#include "tcp_fixture.h"

namespace {

uint8_t doubling_on(uint8_t)
{
    return 1;
}

class BufferedTest : public TcpTest {
public:
    uint8_t s = 0;
    uint32_t ours = 0;
    uint32_t peer_next = peer_iss + 1;

    void SetUp() override
    {
        TcpTest::SetUp();
        tcp_doubles_ff = nullptr;
        // A byte-stream listener as the Telnet server is one.
        answer = [](uint8_t socket, uint8_t event, uint8_t *, uint16_t value) -> uint16_t {
            switch (event) {
            case TCP_EVENT_ACK:
                return tcp_buffered_send(socket, nullptr, 0, TCP_BUF_ACKED) ? TCP_RESULT_SENT : 0;
            case TCP_EVENT_PARTIAL_ACK:
                return tcp_buffered_send(socket, nullptr, value, TCP_BUF_ACKED) ? TCP_RESULT_SENT
                                                                                 : 0;
            case TCP_EVENT_REGENERATE:
                if (tcp_buffered_send(socket, nullptr, 0, TCP_BUF_REGENERATE))
                    tcp_buffered_send(socket, nullptr, 0, TCP_BUF_ACKED | TCP_BUF_SKIP_ACK);
                return 1;
            default:
                return 0;
            }
        };
        s = server();
        ours = establish(s);
    }
    void TearDown() override
    {
        tcp_doubles_ff = nullptr;
        TcpTest::TearDown();
    }

    uint16_t write(const Bytes &data, uint8_t mode = TCP_BUF_SEND)
    {
        return tcp_buffered_send(s, data.data(), (uint16_t)data.size(), mode);
    }
    uint16_t room()
    {
        const uint8_t nobody = 0;
        return tcp_buffered_send(s, &nobody, 0, TCP_BUF_QUERY);
    }
    void ack(uint32_t up_to, uint16_t window = 8192)
    {
        peer(TCP_ACK, peer_next, up_to, {}, window);
    }
    TcpSendBuffer *buffer() { return ref(s)->send_buffer; }
};

Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

}  // namespace

TEST_F(BufferedTest, OnlyForEstablishedSockets)
{
    uint8_t idle = server(81);
    const uint8_t byte = 'x';
    EXPECT_EQ(tcp_buffered_send(idle, &byte, 1, TCP_BUF_SEND), 0);
    EXPECT_EQ(tcp_buffered_send(TCP_SOCKET_COUNT, &byte, 1, TCP_BUF_SEND), 0);
    EXPECT_EQ(ref(idle)->send_buffer, nullptr);
    EXPECT_EQ(room(), TCP_RING_SIZE);
}

TEST_F(BufferedTest, FullRingTakesNothingMoreAndWakesTheWaitingWriter)
{
    Bytes data = counting(450);
    EXPECT_EQ(write(data), 450);
    Segment seg = take_one();
    EXPECT_EQ(seg.seq, ours);
    EXPECT_EQ(seg.flags, TCP_ACK | TCP_PSH);
    EXPECT_EQ(seg.data, data);

    EXPECT_EQ(write(text_bytes("more")), 0);
    EXPECT_EQ(write(text_bytes("more"), TCP_BUF_SEND | TCP_BUF_COUNT_QUEUED), 0);
    EXPECT_TRUE(take_sent().empty());
    const uint8_t writer = 'm';
    EXPECT_EQ(tcp_buffered_send(s, &writer, 66, TCP_BUF_QUERY), 0);
    EXPECT_EQ(buffer()->waiting_task, 'm');

    ack(ours + 450);
    EXPECT_EQ(next_message('m'), (Bytes{0, 0, 'm', MSG_SRC_INTERRUPT, 0xDF}));
    EXPECT_EQ(room(), TCP_RING_SIZE);
    EXPECT_EQ(buffer()->waiting_task, 0);
}

TEST_F(BufferedTest, SecondChunkWaitsForTheFirstAcknowledgementAndFourAtMost)
{
    EXPECT_EQ(write(counting(100)), 100);
    EXPECT_EQ(write(counting(100, 100)), 0);  // queued behind the first chunk
    EXPECT_EQ(write(counting(5, 200), TCP_BUF_SEND | TCP_BUF_COUNT_QUEUED), 105);
    EXPECT_EQ(take_sent().size(), 1u);
    EXPECT_EQ(room(), 450 - 205);

    ack(ours + 100);  // the acknowledgement sends what was queued
    Segment second = take_one();
    EXPECT_EQ(second.seq, ours + 100);
    EXPECT_EQ(second.data, counting(105, 100));
    EXPECT_EQ(buffer()->allowed_chunks, 1);

    // Allowed chunks grow with acknowledgements up to three, so four chunks
    // at most are in flight.
    ack(ours + 205);
    buffer()->allowed_chunks = TCP_MAX_ALLOWED_CHUNKS;
    for (int i = 0; i < 5; i++)
        write(counting(10, (uint8_t)(10 * i)));
    std::vector<Segment> out = take_sent();
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(out[i].seq, ours + 205 + 10 * i);
    EXPECT_EQ(buffer()->chunks, 4);
    EXPECT_EQ(buffer()->queued, 10);
}

TEST_F(BufferedTest, PartialAcknowledgementReleasesTheChunksItCovers)
{
    write(counting(100));
    ack(ours + 100);
    write(counting(60, 100));
    write(counting(40, 160));
    ASSERT_EQ(take_sent().size(), 3u);  // the first, the second, and the third one

    // 100 + 60 + 40 in flight in three chunks; the acknowledgement covers
    // the second chunk and half of the third.
    EXPECT_EQ(room(), 450 - 100);
    ack(ours + 100 + 60 + 20);
    EXPECT_EQ(calls.back().event, TCP_EVENT_PARTIAL_ACK);
    EXPECT_EQ(calls.back().value, 20);
    EXPECT_EQ(ref(s)->send_base, ours + 160);
    EXPECT_EQ(room(), 450 - 40);
    EXPECT_EQ(buffer()->chunks, 1);

    // New data follows the data in flight.
    write(counting(5, 200));
    Segment next = take_one();
    EXPECT_EQ(next.seq, ours + 200);
    ack(ours + 205);
    EXPECT_EQ(room(), TCP_RING_SIZE);
}

TEST_F(BufferedTest, AcknowledgementsOutsideTheDataInFlightReleaseNothing)
{
    write(counting(100));
    ack(ours + 100);
    write(counting(60, 100));
    write(counting(40, 160));
    ASSERT_EQ(take_sent().size(), 3u);
    uint32_t base = ours + 100, next = ours + 200;
    ASSERT_EQ(ref(s)->send_next, next);

    struct Case {
        const char *what;
        uint32_t ack;
        bool answered;  // with the acknowledgement that is due
    } const cases[] = {
        // Right in the low 16 bits: a 16-bit difference would release the first chunk.
        {"64 KiB behind", base + 60 - 0x10000, false},
        {"64 KiB ahead", base + 60 + 0x10000, true},
        {"one behind the oldest byte", base - 1, false},
        {"one past the data sent", next + 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        ack(c.ack);
        EXPECT_EQ(ref(s)->send_base, base);
        EXPECT_EQ(buffer()->chunks, 2);
        EXPECT_EQ(room(), 450 - 100);
        EXPECT_EQ(count(TCP_EVENT_ACK) + count(TCP_EVENT_PARTIAL_ACK), 0);
        std::vector<Segment> out = take_sent();
        if (c.answered) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].flags, TCP_ACK);
            EXPECT_EQ(out[0].seq, next);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }

    // The true acknowledgement of the first chunk still releases it, and
    // nothing is sent from the wrong place.
    ack(base + 60);
    EXPECT_EQ(ref(s)->send_base, base + 60);
    EXPECT_EQ(buffer()->chunks, 1);
    ack(next);
    EXPECT_EQ(room(), TCP_RING_SIZE);
}

TEST_F(BufferedTest, RegenerationSendsAllUnacknowledgedDataFromTheOldestByte)
{
    write(counting(100));
    ack(ours + 100);
    write(counting(60, 100));
    write(counting(40, 160));
    buffer()->allowed_chunks = 1;
    write(counting(30, 200));  // waits: two chunks in flight
    take_sent();
    ack(ours + 100);  // acknowledges nothing new; the allowed chunks grow and
    take_sent();      // the 30 bytes go out

    // The chunk timers run out: everything from the send base goes out as
    // one segment.
    calls.clear();
    timer_passes(3);
    EXPECT_EQ(count(TCP_EVENT_REGENERATE), 1);
    std::vector<Segment> out = take_sent();
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].seq, ours + 100);
    EXPECT_EQ(out[0].data, counting(130, 100));
    EXPECT_EQ(ref(s)->send_next, ours + 230);
    ack(ours + 230);
    EXPECT_EQ(room(), TCP_RING_SIZE);
}

TEST_F(BufferedTest, DoubledBytesCountOnTheWireButOnceInTheRing)
{
    tcp_doubles_ff = doubling_on;
    EXPECT_EQ(write({0x41, 0xFF, 0x42}), 4);
    Segment seg = take_one();
    EXPECT_EQ(seg.data, (Bytes{0x41, 0xFF, 0xFF, 0x42}));
    EXPECT_EQ(ref(s)->send_next, ours + 4);
    ack(ours + 4);
    EXPECT_EQ(room(), TCP_RING_SIZE);

    // Raw output (Telnet commands) is not doubled.
    EXPECT_EQ(write({0xFF, 0xFB, 0x01}, TCP_BUF_SEND | TCP_BUF_RAW), 3);
    EXPECT_EQ(take_one().data, (Bytes{0xFF, 0xFB, 0x01}));
    ack(ours + 7);

    // A partial acknowledgement of doubled chunks gives back ring bytes and
    // moves the sequence by wire bytes.
    buffer()->allowed_chunks = 1;
    write({0x41, 0xFF, 0x42});  // 4 on the wire
    write({0xFF, 0xFF});        // 4 on the wire
    take_sent();
    EXPECT_EQ(room(), 450 - 5);
    ack(ours + 7 + 4);
    EXPECT_EQ(ref(s)->send_base, ours + 11);
    EXPECT_EQ(room(), 450 - 2);
    ack(ours + 15);
    EXPECT_EQ(room(), TCP_RING_SIZE);

    // A doubled byte that no longer fits the peer's window stays queued.
    ref(s)->peer_window = 5;
    ref(s)->peer_mss = 8;  // keeps the small-window hold out of the way
    write({0xFF, 0xFF, 0xFF});
    EXPECT_EQ(take_one().data, Bytes(4, 0xFF));
    EXPECT_EQ(buffer()->queued, 1);
}

TEST_F(BufferedTest, RawChunksAreRegeneratedOneByOneWithTheirOwnModes)
{
    tcp_doubles_ff = doubling_on;
    write({0xFF, 0xFB, 0x01}, TCP_BUF_SEND | TCP_BUF_RAW);  // IAC WILL ECHO
    ack(ours + 3);
    write({0xFF, 0xFD, 0x01}, TCP_BUF_SEND | TCP_BUF_RAW);  // IAC DO ECHO
    write({'a', 0xFF});                                      // doubled
    take_sent();
    ASSERT_EQ(buffer()->chunks, 2);

    // The peer lost both: regeneration sends the raw chunk as it was, and
    // the rest behind it doubled again.
    timer_passes(3);
    std::vector<Segment> out = take_sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].seq, ours + 3);
    EXPECT_EQ(out[0].data, (Bytes{0xFF, 0xFD, 0x01}));
    EXPECT_EQ(out[1].seq, ours + 6);
    EXPECT_EQ(out[1].data, (Bytes{'a', 0xFF, 0xFF}));
    ack(ours + 9);
    EXPECT_EQ(room(), TCP_RING_SIZE);
}

TEST_F(BufferedTest, SmallPeerWindowHoldsSendingUntilTheNextTimerPass)
{
    deliver(tcp_segment(peer_port, server_port, peer_next, ours, TCP_ACK, {}, 100));
    EXPECT_EQ(write(counting(50)), 0);
    EXPECT_TRUE(take_sent().empty());  // nothing, not even an empty segment, and no chunk
    EXPECT_EQ(ref(s)->send_buffer->chunks, 0);
    EXPECT_NE(ref(s)->control & TCP_CONTROL_SMALL_WINDOW, 0);
    EXPECT_EQ(ref(s)->retransmit_timer, 5);

    timer_passes(1);
    Segment held = take_one();
    EXPECT_EQ(held.seq, ours);
    EXPECT_EQ(held.data, counting(50));
    EXPECT_EQ(ref(s)->control & TCP_CONTROL_SMALL_WINDOW, 0);
}

TEST_F(BufferedTest, ChunkTimerRetransmitsWhileThePeerKeepsSending)
{
    write(counting(20));
    take_sent();
    // The peer's data restarts the retransmission timer every second, but
    // not the chunk's own timer.
    calls.clear();
    for (int pass = 1; pass <= 3; pass++) {
        timer_passes(1);
        if (count(TCP_EVENT_REGENERATE))
            break;
        peer(TCP_ACK | TCP_PSH, peer_next, ours, text_bytes("k"));
        peer_next++;
    }
    EXPECT_EQ(count(TCP_EVENT_REGENERATE), 1);
    bool resent = false;
    for (const Segment &seg : take_sent())
        resent |= seg.seq == ours && seg.data == counting(20);
    EXPECT_TRUE(resent);
}
