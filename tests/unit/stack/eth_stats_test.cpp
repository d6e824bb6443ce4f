/*
 * Checks how single events move the Ethernet statistics. A table pairs one call of a counting
 * function with the counters it must leave; a loop resets the statistics, makes the call and reads
 * back indexes 0 to 17. The calls share one set of counters, so the reset ahead of each row keeps
 * one row's count out of the next. A second test makes several counts in a row, then checks the
 * sums and the reset.
 */
#include <gtest/gtest.h>

#include <map>

#include "stack/eth_stats.h"

namespace {

struct CountCase {
    const char *call;
    // One pointer type fits all three functions: the argument is a counter index for
    // eth_stats_count, and an IP protocol number, in some receive rows with 0x80 set, for the
    // other two.
    void (*count)(uint8_t);
    uint8_t argument;
    std::map<int, uint32_t> counters;  // every counter not named reads 0
};

// One count from a fresh start, and all eighteen counters it leaves.
TEST(EthStats, EachCountAndTheTotalsItFeeds)
{
    const CountCase cases[] = {
        {"count", eth_stats_count, 0, {{0, 1}}},
        {"count", eth_stats_count, 1, {{0, 1}, {1, 1}}},
        {"count", eth_stats_count, 2, {{0, 1}, {2, 1}}},
        {"count", eth_stats_count, 3, {{0, 1}, {3, 1}}},
        {"count", eth_stats_count, 4, {{0, 1}, {4, 1}}},
        {"count", eth_stats_count, 5, {{0, 1}, {5, 1}}},
        // The TCP segment with the bad checksum is in "Rx TCP" already.
        {"count", eth_stats_count, 6, {{6, 1}}},
        {"count", eth_stats_count, 7, {{0, 1}, {7, 1}}},
        {"count", eth_stats_count, 8, {{0, 1}, {8, 1}}},
        {"count", eth_stats_count, 9, {{0, 1}, {9, 1}}},
        {"count", eth_stats_count, 10, {{0, 1}, {10, 1}}},
        {"count", eth_stats_count, 11, {{0, 1}, {11, 1}}},
        {"count", eth_stats_count, 12, {{12, 1}}},
        {"count", eth_stats_count, 13, {{12, 1}, {13, 1}}},
        {"count", eth_stats_count, 14, {{12, 1}, {14, 1}}},
        {"count", eth_stats_count, 15, {{12, 1}, {15, 1}}},
        {"count", eth_stats_count, 16, {{12, 1}, {16, 1}}},
        {"count", eth_stats_count, 17, {{17, 1}}},
        {"count", eth_stats_count, 18, {}},  // no such counter
        {"count", eth_stats_count, 255, {}},
        {"count_rx", eth_stats_count_rx, 1, {{0, 1}, {3, 1}}},
        {"count_rx", eth_stats_count_rx, 17, {{0, 1}, {4, 1}}},
        {"count_rx", eth_stats_count_rx, 6, {{0, 1}, {5, 1}}},
        {"count_rx", eth_stats_count_rx, 2, {{0, 1}, {7, 1}}},
        {"count_rx", eth_stats_count_rx, 0x80 | 1, {{0, 1}, {9, 1}}},
        {"count_rx", eth_stats_count_rx, 0x80 | 17, {{0, 1}, {10, 1}}},
        {"count_rx", eth_stats_count_rx, 0x80 | 6, {{0, 1}, {11, 1}}},
        {"count_rx", eth_stats_count_rx, 0x80 | 2, {{0, 1}, {7, 1}}},
        {"count_tx", eth_stats_count_tx, 1, {{12, 1}, {14, 1}}},
        {"count_tx", eth_stats_count_tx, 17, {{12, 1}, {15, 1}}},
        {"count_tx", eth_stats_count_tx, 6, {{12, 1}, {16, 1}}},
        {"count_tx", eth_stats_count_tx, 2, {{12, 1}}},
    };
    for (const CountCase &c : cases) {
        eth_stats_reset();
        c.count(c.argument);
        for (int i = 0; i < 18; i++) {
            // A counter the row leaves out must read 0, so a count that feeds one counter too many
            // fails as surely as a missing one.
            auto expected = c.counters.find(i);
            EXPECT_EQ(eth_stats_get((uint8_t)i), expected == c.counters.end() ? 0 : expected->second)
                << "eth_stats_" << c.call << "(" << (int)c.argument << "): counter " << i;
        }
    }
}

TEST(EthStats, CountsAddUpUntilTheReset)
{
    eth_stats_count(5);
    eth_stats_count(5);
    eth_stats_count(13);
    EXPECT_EQ(eth_stats_get(5), 2u);
    EXPECT_EQ(eth_stats_get(0), 2u);
    EXPECT_EQ(eth_stats_get(12), 1u);
    EXPECT_EQ(eth_stats_get(18), 0u);  // past the last counter
    eth_stats_reset();
    // The index is cast for the failure message because a uint8_t would be streamed as a
    // character.
    for (uint8_t i = 0; i < 18; i++)
        EXPECT_EQ(eth_stats_get(i), 0u) << (int)i;
}

}  // namespace
