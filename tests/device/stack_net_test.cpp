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

namespace {

const uint8_t device_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const uint8_t peer_ip[4] = {192, 168, 0, 10};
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
        std::vector<uint8_t> f(60, 0);
        memcpy(&f[0], net_params.mac, 6);
        memcpy(&f[6], peer_mac, 6);
        const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
        memcpy(&f[12], head, sizeof head);
        memcpy(&f[22], peer_mac, 6);
        memcpy(&f[28], peer_ip, 4);
        memcpy(&f[32], net_params.mac, 6);
        memcpy(&f[38], net_params.ip, 4);
        uint16_t length = (uint16_t)f.size();
        SimEventData data = {{&length, f.data(), nullptr}};
        ASSERT_EQ(sim_event(SIM_ETH_RX, &data), 0);
        ASSERT_NE(data.word[2], nullptr);  // the controller took it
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

std::vector<uint8_t> frame_from_player(uint16_t type)
{
    static const uint8_t player_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    std::vector<uint8_t> f(14);
    memset(&f[0], 0xFF, 6);
    memcpy(&f[6], player_mac, 6);
    f[12] = (uint8_t)(type >> 8);
    f[13] = (uint8_t)type;
    return f;
}

uint16_t sum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++)
        s += (i & 1) ? p[i] : p[i] << 8;
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return (uint16_t)s;
}

// A capture file as a client would record it: ARP requests for the device,
// then echo requests to it, 0.1 s apart.
void write_capture(const std::string &path, int arp_requests, int echo_requests)
{
    const uint8_t player_ip[4] = {192, 168, 0, 42};
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < arp_requests; i++) {
        std::vector<uint8_t> f = frame_from_player(0x0806);
        const uint8_t arp[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
        f.insert(f.end(), arp, arp + 8);
        f.insert(f.end(), f.begin() + 6, f.begin() + 12);
        f.insert(f.end(), player_ip, player_ip + 4);
        f.insert(f.end(), 6, 0);
        f.insert(f.end(), factory_net_params.ip, factory_net_params.ip + 4);
        frames.push_back(f);
    }
    for (int i = 1; i <= echo_requests; i++) {
        std::vector<uint8_t> f = frame_from_player(0x0800);
        memcpy(&f[0], device_mac, 6);
        uint8_t ip[20] = {0x45, 0, 0, 20 + 16, 0, (uint8_t)i, 0, 0, 64, 1};
        memcpy(ip + 12, player_ip, 4);
        memcpy(ip + 16, factory_net_params.ip, 4);
        uint16_t c = (uint16_t)~sum(ip, 20);
        ip[10] = (uint8_t)(c >> 8);
        ip[11] = (uint8_t)c;
        uint8_t icmp[16] = {8, 0, 0, 0, 0x42, 0x42, 0, (uint8_t)i, 'p', 'l', 'a', 'y', 'b', 'a', 'c', 'k'};
        c = (uint16_t)~sum(icmp, 16);
        icmp[2] = (uint8_t)(c >> 8);
        icmp[3] = (uint8_t)c;
        f.insert(f.end(), ip, ip + 20);
        f.insert(f.end(), icmp, icmp + 16);
        frames.push_back(f);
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
    EXPECT_EQ(sum(last + 34, 16), 0xFFFF);
}
