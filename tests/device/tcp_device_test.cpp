// TCP in the whole firmware: segments as Ethernet frames through the
// simulation entry, the device's frames from a test network behind the
// bridge, the TCP task's timer on the kernel's ticks and ARP's results
// through the TCP task's queue.
#include "kernel/kernel.h"
#include "stack/eth_stats.h"
#include "test_network.h"

namespace {

using namespace test_network;

class TcpDevice : public NetworkDevice {
protected:
    void SetUp() override
    {
        NetworkDevice::SetUp();
        ASSERT_EQ(tick(), 0);  // the Ethernet task opens the driver and the network
        ASSERT_TRUE(pcap_bridge_is_open());
        ASSERT_TRUE(take().empty());
    }
};

uint8_t events_seen[32];
uint8_t event_count;

uint16_t recording_listener(uint8_t socket, uint8_t event, uint8_t *, uint16_t)
{
    if (event_count < sizeof events_seen)
        events_seen[event_count++] = event;
    if (event == TCP_EVENT_CLOSED || event == TCP_EVENT_ABORT)
        tcp_listen(socket, 80, 0);
    return 0;
}

}  // namespace

TEST_F(TcpDevice, TheTcpTaskRunsAfterTheEthernetTask)
{
    const char *order[] = {"Wdog", "ARP", "Eth", "TCP"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(task_list[i].name, order[i]);
    EXPECT_EQ(task_list[3].queue_size, 69);
}

TEST_F(TcpDevice, ActiveOpenSendsItsSynOnceArpHasResolvedThePeer)
{
    event_count = 0;
    uint8_t s = tcp_socket_get(0, 120, recording_listener);
    ASSERT_EQ(tcp_connect(s, peer_ip, 25, 5000, 0), s);
    std::vector<Sent> out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].arp);  // no address yet: a request, no SYN

    arp_reply();  // the ARP task tells the TCP task, which sends the SYN
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].arp);
    EXPECT_EQ(out[0].flags, TCP_SYN);
    EXPECT_EQ(out[0].dest_port, 25);

    segment(25, 5000, 7000, out[0].seq + 1, TCP_SYN | TCP_ACK);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[0].ack, 7001u);
    ASSERT_EQ(event_count, 1);
    EXPECT_EQ(events_seen[0], TCP_EVENT_CONNECTED);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_TCP), 1u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_TCP_SENT), 2u);
}

TEST_F(TcpDevice, TimerPassesComeEverySecondOfTicks)
{
    event_count = 0;
    uint8_t s = tcp_socket_get(0, 120, recording_listener);
    uint32_t start = tick_count;  // the first pass is due a second from here
    ASSERT_EQ(tcp_connect(s, peer_ip, 25, 5000, 0), s);
    arp_reply();
    take();
    // The SYN goes again on passes 4, 7, ... 22; pass 25 gives up.
    std::vector<uint32_t> syn_ticks, reset_ticks;
    for (int i = 0; i < 30 * TICKS_PER_SECOND; i++) {
        ASSERT_EQ(tick(), 0);
        for (const Sent &seg : take()) {
            if (seg.flags == TCP_SYN)
                syn_ticks.push_back(tick_count - start);
            else if (seg.flags == TCP_RST)
                reset_ticks.push_back(tick_count - start);
        }
    }
    std::vector<uint32_t> want;
    for (uint32_t pass = 4; pass <= 22; pass += 3)
        want.push_back(pass * TICKS_PER_SECOND);
    EXPECT_EQ(syn_ticks, want);
    EXPECT_EQ(reset_ticks, std::vector<uint32_t>{25 * TICKS_PER_SECOND});
    ASSERT_EQ(event_count, 1);
    EXPECT_EQ(events_seen[0], TCP_EVENT_ABORT);
}

TEST_F(TcpDevice, ListeningPortAnswersAndOthersAreReset)
{
    uint8_t s = tcp_socket_get(0, 120, recording_listener);
    ASSERT_EQ(tcp_listen(s, 80, 0), s);
    segment(40000, 80, 1000, 0, TCP_SYN);
    std::vector<Sent> out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].ack, 1001u);
    EXPECT_EQ(out[0].dest_port, 40000);

    segment(40001, 81, 5000, 0, TCP_SYN);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].ack, 5001u);
    EXPECT_EQ(out[0].source_port, 81);
}
