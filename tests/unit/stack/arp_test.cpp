#include <cstring>

#include "kernel/messages.h"
#include "stack/arp.h"
#include "stack_fixture.h"

class Arp : public StackTest {
protected:
    ArpEntry *row_of(const Ip &ip)
    {
        for (int i = 0; i < ARP_TABLE_SIZE; i++)
            if (arp_table[i].flags && memcmp(arp_table[i].ip, ip.data(), 4) == 0)
                return &arp_table[i];
        return nullptr;
    }
    // The request the device sends when it resolves this address.
    static Bytes request_for(const Ip &ip)
    {
        Bytes f = arp_frame(1, device_mac, device_ip, {}, ip, broadcast_mac);
        f.resize(60, 0);
        return f;
    }
    void expect_event(char owner, uint8_t event, uint8_t reference)
    {
        Bytes m = next_message(owner);
        EXPECT_EQ(m, (Bytes{0, 0, (uint8_t)owner, 'A', 2, event, reference}));
    }
};

TEST_F(Arp, RequestForOwnAddressIsAnsweredAndTheSenderLearned)
{
    receive(arp_frame(1, peer_mac, peer_ip, {}, device_ip, broadcast_mac));
    ASSERT_EQ(sent().size(), 1u);
    Bytes reply = arp_frame(2, device_mac, device_ip, peer_mac, peer_ip, peer_mac);
    reply.resize(60, 0);
    EXPECT_EQ(sent()[0], reply);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ARP), 1u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_ARP_SENT), 1u);
    ArpEntry *row = row_of(peer_ip);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->flags, ARP_LEARNED | ARP_VALID);
    EXPECT_EQ(memcmp(row->mac, peer_mac.data(), 6), 0);
    EXPECT_EQ(row->lifetime, ARP_LIFETIME);
}

TEST_F(Arp, RequestsThatAreNotForTheDevice)
{
    // For another address: learned and counted as foreign, not answered.
    receive(arp_frame(1, peer_mac, peer_ip, {}, Ip{192, 168, 0, 99}, broadcast_mac));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(eth_stats_get(ETH_STATS_FOREIGN_ARP), 1u);
    EXPECT_NE(row_of(peer_ip), nullptr);

    // From a host that claims the device's own address: ignored entirely.
    receive(arp_frame(1, peer_mac, device_ip, {}, device_ip, broadcast_mac));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_RX), 1u);
    EXPECT_EQ(row_of(device_ip), nullptr);

    // A truncated request (the ARP packet does not fit the frame) is not ARP.
    Bytes cut = arp_frame(1, peer_mac, Ip{192, 168, 0, 11}, {}, device_ip, broadcast_mac);
    cut.resize(41);
    receive(cut);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(row_of(Ip{192, 168, 0, 11}), nullptr);
}

TEST_F(Arp, ResolutionSendsARequestAndAReplyNotifiesTheOwner)
{
    EXPECT_EQ(arp_resolve(peer_ip.data(), 'T', 2), nullptr);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], request_for(peer_ip));
    // A second caller neither sends again nor takes over the resolution.
    EXPECT_EQ(arp_resolve(peer_ip.data(), 'm', 7), nullptr);
    EXPECT_EQ(sent().size(), 1u);

    receive(arp_frame(2, peer_mac, peer_ip, device_mac, device_ip, device_mac));
    expect_event('T', ARP_RESOLVED, 2);
    EXPECT_TRUE(next_message('m').empty());
    ArpEntry *row = arp_resolve(peer_ip.data(), 'T', 2);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->flags, ARP_LEARNED | ARP_VALID);
    EXPECT_EQ(memcmp(row->mac, peer_mac.data(), 6), 0);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ARP), 1u);
}

TEST_F(Arp, ResolutionFailsAfterFourRequests)
{
    arp_resolve(peer_ip.data(), 'T', 3);
    // Retry passes every 14 ticks: three more requests, failure on the fourth.
    tick(3 * ARP_RETRY_PERIOD);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_TRUE(next_message('T').empty());
    tick(ARP_RETRY_PERIOD);
    EXPECT_EQ(sent().size(), 4u);
    expect_event('T', ARP_RESOLUTION_FAILED, 3);
    EXPECT_EQ(row_of(peer_ip), nullptr);
    for (const Bytes &f : sent())
        EXPECT_EQ(f, request_for(peer_ip));
}

TEST_F(Arp, RoutingOffTheSubnet)
{
    const Ip far = {10, 1, 2, 3};
    // Through the gateway: its row is resolved (and fixed) on the far
    // address's behalf.
    EXPECT_EQ(arp_resolve(far.data(), 'T', 1), nullptr);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], request_for(device_gateway));
    ArpEntry *gateway = row_of(device_gateway);
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->flags, ARP_FIXED | ARP_RESOLVING);
    receive(arp_frame(2, peer_mac, device_gateway, device_mac, device_ip, device_mac));
    expect_event('T', ARP_RESOLVED, 1);
    EXPECT_EQ(arp_resolve(far.data(), 'T', 1), gateway);
    EXPECT_EQ(row_of(far), nullptr);

    // Without a gateway nothing is sent and nobody is told.
    set_addresses(device_mac, device_ip, device_mask, Ip{0, 0, 0, 0});
    arp_flush();
    EXPECT_EQ(arp_resolve(far.data(), 'T', 1), nullptr);
    tick(5 * ARP_RETRY_PERIOD);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(next_message('T').empty());
}

TEST_F(Arp, BroadcastRowSurvivesFlushAndIsNeverListed)
{
    learn_peer();
    EXPECT_EQ(memcmp(arp_entry_get(1, 1), peer_ip.data(), 4), 0);
    EXPECT_EQ(memcmp(arp_entry_get(1, 0), peer_mac.data(), 6), 0);
    const uint8_t zero[6] = {};
    EXPECT_EQ(memcmp(arp_entry_get(0, 1), zero, 4), 0);
    EXPECT_EQ(memcmp(arp_entry_get(2, 0), zero, 6), 0);
    arp_flush();
    EXPECT_EQ(memcmp(arp_entry_get(1, 1), zero, 4), 0);
    const uint8_t all[4] = {255, 255, 255, 255};
    ArpEntry *row = arp_resolve(all, 'T', 0);
    EXPECT_EQ(row, &arp_table[0]);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Arp, UnsolicitedRepliesAndLearnFilters)
{
    // A reply to the device that matches no row creates none.
    receive(arp_frame(2, peer_mac, peer_ip, device_mac, device_ip, device_mac));
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_ARP), 1u);
    EXPECT_EQ(row_of(peer_ip), nullptr);
    // A reply between two other hosts is learned as foreign.
    receive(arp_frame(2, peer_mac, peer_ip, broadcast_mac, Ip{192, 168, 0, 20}, broadcast_mac));
    EXPECT_EQ(eth_stats_get(ETH_STATS_FOREIGN_ARP), 1u);
    EXPECT_NE(row_of(peer_ip), nullptr);
    // Off the subnet, and the device's own address, are never learned; the
    // gateway is learned as a fixed row.
    arp_learn(Ip{10, 0, 0, 1}.data(), peer_mac.data(), ARP_KIND_LEARNED);
    arp_learn(device_ip.data(), peer_mac.data(), ARP_KIND_LEARNED);
    arp_learn(device_gateway.data(), peer_mac.data(), ARP_KIND_LEARNED);
    EXPECT_EQ(row_of(Ip{10, 0, 0, 1}), nullptr);
    EXPECT_EQ(row_of(device_ip), nullptr);
    ASSERT_NE(row_of(device_gateway), nullptr);
    EXPECT_EQ(row_of(device_gateway)->flags, ARP_FIXED | ARP_VALID);
}

TEST_F(Arp, FullTableEvictsTheRowWithLeastTimeLeft)
{
    for (uint8_t i = 1; i <= 7; i++) {
        Ip ip = {192, 168, 1, i};
        Mac mac = {2, 0, 0, 0, 1, i};
        arp_learn(ip.data(), mac.data(), ARP_KIND_LEARNED);
    }
    arp_table[3].lifetime = 5;
    arp_table[5].lifetime = 5;
    arp_table[6].lifetime = 9;
    const Ip fresh = {192, 168, 1, 100};
    arp_resolve(fresh.data(), 'T', 0);
    EXPECT_EQ(memcmp(arp_table[3].ip, fresh.data(), 4), 0);
    EXPECT_EQ(arp_table[3].flags, ARP_LEARNED | ARP_RESOLVING);
    EXPECT_EQ(arp_table[5].lifetime, 5);
}

TEST_F(Arp, EveryRowFixedFailsTheResolutionAtOnce)
{
    for (uint8_t i = 1; i <= 7; i++) {
        arp_table[i].flags = ARP_FIXED | ARP_VALID;
        arp_table[i].ip[0] = 10;
        arp_table[i].ip[3] = i;
    }
    EXPECT_EQ(arp_resolve(peer_ip.data(), 'T', 9), nullptr);
    expect_event('T', ARP_RESOLUTION_FAILED, 9);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Arp, LearnedEntryExpiresTwentyAgeingPassesAfterItsLastRefresh)
{
    tick(ARP_AGE_PERIOD - 2);  // the ageing timer runs from the first run
    learn_peer();
    tick(19 * ARP_AGE_PERIOD);
    ArpEntry *row = row_of(peer_ip);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->lifetime, 1);
    learn_peer();  // traffic refreshes it
    tick(19 * ARP_AGE_PERIOD);
    EXPECT_NE(row_of(peer_ip), nullptr);
    tick(ARP_AGE_PERIOD);
    EXPECT_EQ(row_of(peer_ip), nullptr);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Arp, ExpiredGatewayRowIsRefreshedWithThreeRequests)
{
    arp_learn(device_gateway.data(), peer_mac.data(), ARP_KIND_LEARNED);
    tick(20 * ARP_AGE_PERIOD);
    ArpEntry *gateway = row_of(device_gateway);
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->flags, ARP_FIXED | ARP_RESOLVING);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], request_for(device_gateway));
    tick(3 * ARP_RETRY_PERIOD);
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(row_of(device_gateway), nullptr);
    // Ageing resumes with a full period after the last retry pass.
    learn_peer();
    tick(20 * ARP_AGE_PERIOD - 1);
    EXPECT_NE(row_of(peer_ip), nullptr);
    tick(1);
    EXPECT_EQ(row_of(peer_ip), nullptr);
}
