// The Ethernet statistics counters.
#include "stack/eth_stats.h"

#include "stack/ip.h"

// Keeps one counter per event and derives the totals as it counts. The two by-protocol functions
// turn an IPv4 protocol number into a counter index and pass it to eth_stats_count, which also
// raises the receive or send total by index range. Those ranges and the foreign offset rest on the
// order of the indexes in eth_stats.h.
static uint32_t eth_stats[ETH_STATS_COUNT];

void eth_stats_count(uint8_t index)
{
    if (index >= ETH_STATS_COUNT)
        return;
    eth_stats[index]++;
    // A frame with a bad checksum was counted by its protocol already.
    if (index == ETH_STATS_RX_CHECKSUM_ERRORS)
        return;
    if (index >= ETH_STATS_RX_OVERRUNS && index <= ETH_STATS_FOREIGN_TCP)
        eth_stats[ETH_STATS_TOTAL_RX]++;
    else if (index >= ETH_STATS_ARP_SENT && index <= ETH_STATS_TCP_SENT)
        eth_stats[ETH_STATS_TOTAL_TX]++;
}

uint32_t eth_stats_get(uint8_t index)
{
    return index < ETH_STATS_COUNT ? eth_stats[index] : 0;
}

void eth_stats_reset(void)
{
    for (uint8_t i = 0; i < ETH_STATS_COUNT; i++)
        eth_stats[i] = 0;
}

void eth_stats_count_rx(uint8_t protocol)
{
    // The foreign counters follow the device's own ones at a fixed distance.
    uint8_t foreign = (protocol & ETH_RX_FOREIGN) ? ETH_STATS_FOREIGN_ICMP - ETH_STATS_RX_ICMP : 0;
    // The mask drops the foreign flag: 0x91 is UDP (17) with an offset of 6, so counter 4 + 6 = 10
    // goes up.
    switch (protocol & 0x7F) {
    case IP_PROTO_ICMP:
        eth_stats_count((uint8_t)(ETH_STATS_RX_ICMP + foreign));
        break;
    case IP_PROTO_UDP:
        eth_stats_count((uint8_t)(ETH_STATS_RX_UDP + foreign));
        break;
    case IP_PROTO_TCP:
        eth_stats_count((uint8_t)(ETH_STATS_RX_TCP + foreign));
        break;
    default:
        eth_stats_count(ETH_STATS_RX_OTHER);
        break;
    }
}

void eth_stats_count_tx(uint8_t protocol)
{
    switch (protocol) {
    case IP_PROTO_ICMP:
        eth_stats_count(ETH_STATS_ICMP_SENT);
        break;
    case IP_PROTO_UDP:
        eth_stats_count(ETH_STATS_UDP_SENT);
        break;
    case IP_PROTO_TCP:
        eth_stats_count(ETH_STATS_TCP_SENT);
        break;
    // The total's own index lies outside both ranges, so it goes up once.
    default:
        eth_stats_count(ETH_STATS_TOTAL_TX);
        break;
    }
}
