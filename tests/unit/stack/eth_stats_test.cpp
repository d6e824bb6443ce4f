/*
 * Checks that counting an event raises its own counter and the matching receive or transmit total,
 * that reset clears everything, and that an index past the end is ignored.
 */
#include <gtest/gtest.h>

#include "stack/eth_stats.h"

TEST(EthStats, CountsCascadeIntoTheTotals)
{
    for (uint8_t index = 0; index < ETH_STATS_COUNT; index++) {
        eth_stats_reset();
        eth_stats_count(index);
        uint32_t total_rx =
            (index <= ETH_STATS_FOREIGN_TCP && index != ETH_STATS_RX_CHECKSUM_ERRORS) ? 1 : 0;
        uint32_t total_tx = (index >= ETH_STATS_TOTAL_TX && index <= ETH_STATS_TCP_SENT) ? 1 : 0;
        EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_RX), total_rx) << (int)index;
        EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_TX), total_tx) << (int)index;
        EXPECT_EQ(eth_stats_get(index), 1u) << (int)index;
        // The sum over all counters shows that nothing else moved: 2 for a kind with a total, 1
        // for a kind without one or for a total counted directly.
        uint32_t sum = 0;
        for (uint8_t i = 0; i < ETH_STATS_COUNT; i++)
            sum += eth_stats_get(i);
        EXPECT_EQ(sum, 1u + (index != ETH_STATS_TOTAL_RX && total_rx) +
                           (index != ETH_STATS_TOTAL_TX && total_tx))
            << (int)index;
    }
}

TEST(EthStats, ResetClearsAndOutOfRangeIsIgnored)
{
    eth_stats_count(ETH_STATS_RX_TCP);
    eth_stats_count(ETH_STATS_RX_TCP);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_TCP), 2u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_RX), 2u);
    // ETH_STATS_COUNT is the first index past the table.
    eth_stats_count(ETH_STATS_COUNT);
    EXPECT_EQ(eth_stats_get(ETH_STATS_COUNT), 0u);
    eth_stats_reset();
    for (uint8_t i = 0; i < ETH_STATS_COUNT; i++)
        EXPECT_EQ(eth_stats_get(i), 0u) << (int)i;
}
