#include "kernel/driver.h"
#include "kernel/messages.h"
#include "stack_fixture.h"

class Eth : public StackTest {
protected:
    Bytes arp_request(uint8_t host)
    {
        return arp_frame(1, Mac{2, 0, 0, 0, 0, host}, Ip{192, 168, 0, host}, {}, device_ip,
                         broadcast_mac);
    }
};

TEST_F(Eth, BurstFillingBothBuffersIsHandledInOneRun)
{
    ASSERT_TRUE(inject(arp_request(21)));
    ASSERT_TRUE(inject(arp_request(22)));
    pass();
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0][5], 21);
    EXPECT_EQ(sent()[1][5], 22);
    EXPECT_EQ(buffer_length(0), 0);
    EXPECT_EQ(buffer_length(1), 0);
    // The second event finds buffer B empty and is done at once; the next
    // frame goes to A again.
    receive(arp_request(23));
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ARP), 3u);
}

// A third frame before the task ran lands in buffer A over the first one:
// the task sees its bytes with the first frame's length. A frame no longer
// than that is taken whole (its IP length says where it ends); a longer one
// is cut short and dropped. Either way each buffer is handled once and
// released, and the next frame is received as usual.
TEST_F(Eth, ThirdFrameOverwritesBufferABeforeTheTaskRuns)
{
    learn_peer();
    const Bytes ping = ip_frame(peer_ip, device_ip, 1, icmp_echo(8, 7, 1, Bytes(40, 'p')));
    const struct {
        const char *name;
        Bytes first, third;
        bool a_answered;  // with the ARP reply to host 23
    } cases[] = {
        {"shorter frame over a longer one", ping, arp_request(23), true},
        {"longer frame over a shorter one", arp_request(21), ping, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent().clear();
        ASSERT_TRUE(inject(c.first));
        ASSERT_TRUE(inject(arp_request(22)));
        EXPECT_FALSE(inject(c.third));  // buffer A is still held
        pass();
        std::vector<Bytes> out = sent();
        ASSERT_EQ(out.size(), c.a_answered ? 2u : 1u);
        if (c.a_answered) {
            EXPECT_EQ(out[0][5], 23);  // the reply's destination MAC
        }
        EXPECT_EQ(out.back()[5], 22);
        EXPECT_EQ(buffer_length(0), 0);
        EXPECT_EQ(buffer_length(1), 0);
        tick();
        EXPECT_EQ(sent().size(), out.size());  // nothing is handled twice

        ASSERT_TRUE(inject(arp_request(24)));  // the controller has moved on to B
        pass();
        ASSERT_EQ(sent().size(), out.size() + 1);
        EXPECT_EQ(sent().back()[5], 24);
    }
}

TEST_F(Eth, FramesNeitherArpNorIpv4AreDroppedUncountedAndReleased)
{
    Bytes ipv6 = ip_frame(peer_ip, device_ip, 1, {});
    ipv6[12] = 0x86;
    ipv6[13] = 0xDD;
    receive(ipv6);
    // ARP with an unknown operation goes on to IP, which refuses it too.
    Bytes odd = arp_request(21);
    odd[21] = 9;
    receive(odd);
    receive(Bytes(10, 0x08));  // a runt
    EXPECT_TRUE(sent().empty());
    for (uint8_t i = 0; i < ETH_STATS_COUNT; i++)
        EXPECT_EQ(eth_stats_get(i), 0u) << (int)i;
    EXPECT_EQ(buffer_length(0), 0);
    EXPECT_EQ(buffer_length(1), 0);
}

TEST_F(Eth, OtherMessagesAreSkippedWithTheirPayload)
{
    const uint8_t from_task[8] = {0, 0, 'E', 'T', 3, ETH_EVENT_RX_A, ETH_EVENT_RX_A, 0};
    ASSERT_EQ(driver_write(MSG_ROUTE_HANDLE, from_task, sizeof from_task), sizeof from_task);
    msg_post_event('E', 0xFB);  // a controller event: counted, no frame
    ASSERT_TRUE(inject(arp_request(21)));
    pass();
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_OTHER_EVENTS), 1u);
    EXPECT_EQ(driver_rx_count(task_find('E')->queue_handle), 0);
}
