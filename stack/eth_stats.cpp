// The Ethernet statistics counters.
#include "stack/eth_stats.h"

uint8_t eth_handle;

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
