/*
 * Exercises an allocator that hands out zero-filled blocks one behind the other from an area given
 * to heap_init. The size comes from the first entry for the device in a configuration list; the
 * fixture uses a 64-byte heap inside a larger area filled with 0xAA, so that stray writes show.
 * Two tests use the built-in area instead, where the bytes behind the heap serve as the stack
 * measure.
 */
#include "kernel/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kernel/kernel.h"

namespace {

// A small heap of the device's configuration, placed after another one's
// entry so that the search has to pass it; a later entry of the device's
// configuration is not taken.
const HeapConfig small_config[] = {
    {DEVICE_CONFIGURATION + 1, 200},
    {DEVICE_CONFIGURATION, 64},
    {DEVICE_CONFIGURATION, 32},
    {0, 0},
};

struct HeapTest : ::testing::Test {
    alignas(8) uint8_t area[256];

    void SetUp() override
    {
        std::memset(area, 0xAA, sizeof area);
        heap_init(small_config, area);
    }
};

TEST_F(HeapTest, InitTakesTheDeviceEntry)
{
    EXPECT_EQ(heap_size(), 64);
    EXPECT_EQ(heap_free_space(), 64);
    EXPECT_EQ(heap_used, 0);
}

TEST(Heap, EndEntryStopsTheSearch)
{
    // The entry with configuration 0 ends the list, so the matching one behind it is not seen and
    // the heap has size 0. Even a request for 0 bytes then fails, because a request must be
    // smaller than the free space.
    const HeapConfig config[] = {
        {DEVICE_CONFIGURATION + 1, 100},
        {0, 0},
        {DEVICE_CONFIGURATION, 100},
    };
    alignas(8) uint8_t area[128];
    heap_init(config, area);
    EXPECT_EQ(heap_size(), 0);
    EXPECT_EQ(heap_alloc(0), nullptr);
    EXPECT_EQ(heap_alloc(1), nullptr);
}

TEST_F(HeapTest, ExactlyTheFreeSpaceFailsOneLessSucceeds)
{
    EXPECT_EQ(heap_alloc(64), nullptr);
    EXPECT_EQ(heap_used, 0);
    // 63 is below the 64 free bytes and passes; rounding up to a multiple of 8 then uses up all
    // 64.
    EXPECT_EQ(heap_alloc(63), area);
    EXPECT_EQ(heap_free_space(), 0);
    EXPECT_EQ(heap_alloc(0), nullptr);
}

TEST_F(HeapTest, ExactFitFailsAfterEarlierBlocks)
{
    ASSERT_NE(heap_alloc(16), nullptr);
    EXPECT_EQ(heap_free_space(), 48);
    EXPECT_EQ(heap_alloc(48), nullptr);
    EXPECT_EQ(heap_free_space(), 48);
    EXPECT_EQ(heap_alloc(47), area + 16);
}

TEST_F(HeapTest, BlocksAreAlignedAndZeroFilled)
{
    uint8_t *a = static_cast<uint8_t *>(heap_alloc(3));
    uint8_t *b = static_cast<uint8_t *>(heap_alloc(5));
    uint8_t *c = static_cast<uint8_t *>(heap_alloc(8));
    EXPECT_EQ(a, area);
    EXPECT_EQ(b, area + 8);
    EXPECT_EQ(c, area + 16);
    // 3, 5 and 8 bytes take 8 each.
    EXPECT_EQ(heap_used, 24);
    for (uint8_t *block : {a, b, c}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(a[i], 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(b[i], 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(c[i], 0);
}

TEST_F(HeapTest, FailedAllocationChangesNothing)
{
    ASSERT_NE(heap_alloc(10), nullptr);
    uint16_t used = heap_used;
    EXPECT_EQ(heap_alloc(60), nullptr);
    // 16 + 65535 would wrap to 15 in 16 bits and look as if it fitted.
    EXPECT_EQ(heap_alloc(65535), nullptr);
    EXPECT_EQ(heap_used, used);
    for (size_t i = 16; i < sizeof area; i++) {
        ASSERT_EQ(area[i], 0xAA) << "byte " << i << " written by a failed allocation";
    }
}

TEST(Heap, PaddingNeverPassesAnUnalignedEnd)
{
    const HeapConfig config[] = {{DEVICE_CONFIGURATION, 20}, {0, 0}};
    alignas(8) uint8_t area[32];
    heap_init(config, area);
    // 17 rounds up to 24, past the size of 20, so the used count has to stop at the end of the
    // heap.
    ASSERT_NE(heap_alloc(17), nullptr);
    EXPECT_LE(heap_used, heap_size());
    EXPECT_EQ(heap_free_space(), 0);
    EXPECT_EQ(heap_alloc(0), nullptr);
}

TEST(Heap, BuiltInConfiguration)
{
    heap_init(heap_config, heap_area);
    EXPECT_EQ(heap_size(), HEAP_AREA_SIZE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_area) % 8, 0u);
    EXPECT_EQ(heap_alloc(HEAP_AREA_SIZE), nullptr);
    EXPECT_EQ(heap_alloc(HEAP_AREA_SIZE - 1), heap_area);
    // The heap fills the whole area: there is nothing of ours beyond it.
    EXPECT_EQ(stack_untouched(), 0);
}

TEST(Heap, StackUntouchedCountsOnlyInsideTheArea)
{
    heap_init(small_config, heap_area);
    std::memset(heap_area + 64, 0x55, 10);
    // The count starts right behind the 64-byte heap and ends at the first byte that is not 0x55.
    heap_area[74] = 0;
    EXPECT_EQ(stack_untouched(), 10);

    std::memset(heap_area + 64, 0x55, HEAP_AREA_SIZE - 64);
    EXPECT_EQ(stack_untouched(), HEAP_AREA_SIZE - 64);

    // An area of the caller's: its extent is unknown, nothing is counted.
    alignas(8) uint8_t area[128];
    std::memset(area, 0x55, sizeof area);
    heap_init(small_config, area);
    EXPECT_EQ(stack_untouched(), 0);
}

}  // namespace
