// The whole firmware: the Ethernet task's start, and what the command line
// will use of ARP and ICMP, with frames injected through the simulation
// entry. A queue that no task reads stands in for the command-line task and
// collects its notifications.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/params.h"
#include "device_fixture.h"
#include "hw/emac.h"
#include "hw/param_block.h"
#include "kernel/driver.h"
#include "kernel/messages.h"
#include "sim/files.h"
#include "sim/net_bridge.h"
#include "stack/arp.h"
#include "stack/eth_stats.h"
#include "stack/ip.h"
#include "sim/registers.h"
#include "test_network.h"

namespace {

using test_network::device_mac;
using test_network::Frame;
using test_network::peer_ip;
using test_network::peer_mac;
const char observer = 'z';

class StackDevice : public Device {
protected:
    void SetUp() override
    {
        Device::SetUp();
        // A stored parameter set with the device's MAC address.
        NetParameters record = factory_net_params;
        memcpy(record.mac, device_mac, 6);
        ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &record, sizeof record), 0);
        ASSERT_EQ(param_control(PARAM_VALIDATE), 0);
        ASSERT_EQ(tick(), 0);  // the ARP and Ethernet tasks' first run
        ASSERT_NE(eth_handle, 0);
        DriverSizes sizes = {32, 0};
        queue = driver_open(sizes, observer, queue_driver_entry, sizeof(QueueBuffer));
        ASSERT_NE(queue, 0);
    }

    // An ARP reply from the peer to the device.
    void peer_replies()
    {
        test_network::inject(
            test_network::arp_reply_frame(net_params.mac, net_params.ip, peer_mac, peer_ip));
    }

    std::vector<uint8_t> next_message()
    {
        std::vector<uint8_t> m(7);
        m.resize(driver_read(queue, m.data(), 7));
        return m;
    }

    const std::vector<uint8_t> resolved = {0, 0, observer, 'A', 2, ARP_RESOLVED, 0xFF};
    const std::vector<uint8_t> failed = {0, 0, observer, 'A', 2, ARP_RESOLUTION_FAILED, 0xFF};
    uint8_t queue = 0;
};

bool listed(const uint8_t *ip)
{
    for (uint8_t n = 1; n < ARP_TABLE_SIZE; n++)
        if (memcmp(arp_entry_get(n, 1), ip, 4) == 0)
            return true;
    return false;
}

}  // namespace

TEST_F(StackDevice, EthernetTaskOpensTheDriverWithTheStoredRecord)
{
    EXPECT_EQ(memcmp(MACAD, device_mac, 6), 0);
    EXPECT_EQ(ETCTL, 0x06);            // ARP and IPv4 frames only
    EXPECT_EQ(BUFCFG & 0x07FF, 1024);  // receive buffer size
}

TEST_F(StackDevice, PingBeforeResolutionThenTheOwnerIsTold)
{
    EXPECT_EQ(icmp_ping(peer_ip, 128, observer, 0xFF), -1);
    EXPECT_TRUE(next_message().empty());
    peer_replies();
    EXPECT_EQ(next_message(), resolved);
    EXPECT_TRUE(listed(peer_ip));
    EXPECT_EQ(icmp_ping(peer_ip, 128, observer, 0xFF), 34 + 34);
}

TEST_F(StackDevice, ResolutionFailsAfterItsRetries)
{
    EXPECT_EQ(icmp_ping(peer_ip, 128, observer, 0xFF), -1);
    for (int i = 0; i < 4 * ARP_RETRY_PERIOD - 1; i++)
        ASSERT_EQ(tick(), 0);
    EXPECT_TRUE(next_message().empty());
    ASSERT_EQ(tick(), 0);
    EXPECT_EQ(next_message(), failed);
    EXPECT_FALSE(listed(peer_ip));
}

TEST_F(StackDevice, AgeingRemovesAnEntryAfterTwentyMinutes)
{
    peer_replies();  // unsolicited: it creates no row
    EXPECT_FALSE(listed(peer_ip));
    icmp_ping(peer_ip, 128, 0, 0);
    peer_replies();
    ASSERT_TRUE(listed(peer_ip));
    // The resolution's retry pass comes first; the once-a-minute ageing
    // passes follow it.
    for (int i = 0; i < ARP_RETRY_PERIOD + 20 * ARP_AGE_PERIOD - 1; i++)
        ASSERT_EQ(tick(), 0);
    EXPECT_TRUE(listed(peer_ip));
    ASSERT_EQ(tick(), 0);
    EXPECT_FALSE(listed(peer_ip));
}

namespace {

// A capture file as a client would record it: ARP requests for the device,
// then echo requests to it, 0.1 s apart.
void write_capture(const std::string &path, int arp_requests, int echo_requests)
{
    const uint8_t player_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    const uint8_t player_ip[4] = {192, 168, 0, 42};
    const uint8_t broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t unknown_mac[6] = {};
    std::vector<Frame> frames;
    for (int i = 0; i < arp_requests; i++)
        frames.push_back(test_network::arp_frame(1, broadcast_mac, player_mac, player_ip,
                                                 unknown_mac, factory_net_params.ip));
    for (int i = 1; i <= echo_requests; i++) {
        Frame icmp = {8, 0, 0, 0, 0x42, 0x42, 0, (uint8_t)i, 'p', 'l', 'a', 'y', 'b', 'a', 'c', 'k'};
        test_network::put16(icmp, 2, (uint16_t)~test_network::sum(icmp.data(), icmp.size()));
        frames.push_back(test_network::ip_frame(device_mac, player_mac, 1, player_ip,
                                                factory_net_params.ip, icmp));
    }
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const uint32_t header[6] = {0xA1B2C3D4, 2 | 4 << 16, 0, 0, 65535, 1};
    fwrite(header, sizeof header, 1, out);
    for (size_t n = 0; n < frames.size(); n++) {
        const uint32_t record[4] = {1700000000, (uint32_t)(n * 100000), (uint32_t)frames[n].size(),
                                    (uint32_t)frames[n].size()};
        fwrite(record, sizeof record, 1, out);
        fwrite(frames[n].data(), frames[n].size(), 1, out);
    }
    fclose(out);
}

}  // namespace

// The live network is closed while a capture plays; what the device sends
// is seen in its statistics and its transmit buffer.
TEST_F(StackDevice, PlayedRequestsAreAnswered)
{
    write_capture(sim_file_path("ethernet.eth"), 3, 4);
    pcap_bridge_suspend();
    capture_play_step(true);
    for (int pass = 0; capture_play_running(); pass++) {
        ASSERT_LT(pass, 200);
        ASSERT_EQ(tick(), 0);
        capture_play_step(false);
    }
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ARP), 3u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_ARP_SENT), 3u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ICMP), 4u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_ICMP_SENT), 4u);
    // The last frame sent: the echo reply to the fourth request.
    const uint8_t *last = ((const EthTxBuffer *)driver_row(eth_handle)->tx)->start;
    EXPECT_EQ(last[5], 0x42);      // to the player
    EXPECT_EQ(last[34], 0);        // echo reply
    EXPECT_EQ(last[34 + 7], 4);    // sequence number
    EXPECT_EQ(test_network::sum(last + 34, 16), 0xFFFF);
}
