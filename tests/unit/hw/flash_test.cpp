// The flash driver on the model's flash array and flash registers.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/flash.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

class Flash : public ::testing::Test {
protected:
    // The tests share one array of 64 KB, indexed by the 16-bit address itself, so it goes back to
    // erased before each of them.
    void SetUp() override { memset(sim_flash, 0xFF, sizeof sim_flash); }
};

TEST_F(Flash, ProgramsAWordHighByteFirstAndOnlyOverErasedOrEqual)
{
    EXPECT_EQ(flash_write_word(0x8400, 0x1234), 0);
    EXPECT_EQ(sim_flash[0x8400], 0x12);
    EXPECT_EQ(sim_flash[0x8401], 0x34);
    EXPECT_EQ(flash_write_word(0x8400, 0x1234), 0);  // the value it holds: harmless
    // 0x1200 only clears bits of 0x1234, but the driver still refuses it: a word must be erased or
    // already equal.
    EXPECT_EQ(flash_write_word(0x8400, 0x1200), 1);  // would need an erase
    EXPECT_EQ(sim_flash[0x8401], 0x34);
}

TEST_F(Flash, WriteProgramsPairsAndPadsAnOddByte)
{
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(flash_write(0x9000, bytes, 3), 0);
    const uint8_t expected[] = {1, 2, 3, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(&sim_flash[0x9000], expected, sizeof expected), 0);

    sim_flash[0x9102] = 0x00;  // the second word is not erased
    const uint8_t more[] = {5, 6, 7, 8, 9, 10};
    // The words go out in order and nothing is rolled back: 5 and 6 stay, 7 and 8 fail, 9 and 10
    // are not tried.
    EXPECT_EQ(flash_write(0x9100, more, 6), 1);
    EXPECT_EQ(sim_flash[0x9100], 5);
    EXPECT_EQ(sim_flash[0x9104], 0xFF);  // stopped at the failing word
}

TEST_F(Flash, EraseCoversTheSectorsOfTheSpan)
{
    // The first sector is the one that holds the address. The number of sectors comes from n
    // alone, rounded up and at least one: 513 bytes take two, and 512 bytes at 0x8410 take sector
    // 2 only.
    struct {
        uint16_t address, n;
        int first_sector, sectors;
    } cases[] = {
        {0x8400, 0, 2, 1},    {0x8410, 512, 2, 1},  {0x85FF, 1, 2, 1},
        {0x8400, 513, 2, 2},  {0x8410, 1024, 2, 2}, {0x8400, 1025, 2, 3},
    };
    for (const auto &c : cases) {
        memset(sim_flash, 0x00, sizeof sim_flash);
        EXPECT_EQ(flash_erase(c.address, c.n), 0);
        for (int sector = 0; sector < 32; sector++) {
            bool erased = sector >= c.first_sector && sector < c.first_sector + c.sectors;
            uint16_t base = (uint16_t)(0x8000 + sector * 512);
            EXPECT_EQ(sim_flash[base], erased ? 0xFF : 0x00) << c.address << "+" << c.n;
            EXPECT_EQ(sim_flash[base + 511], erased ? 0xFF : 0x00) << c.address << "+" << c.n;
        }
    }
}

TEST_F(Flash, CommandsOutsideThePageOrMisalignedFailAndChangeNothing)
{
    memset(sim_flash, 0xFF, sizeof sim_flash);
    // The words just below and just above 0x8000 to 0xBFFF, the last word of the address space,
    // and an odd address inside the window.
    for (uint16_t address : {0x7FFE, 0xC000, 0xFFFE, 0x8001}) {
        EXPECT_EQ(flash_write_word(address, 0), 1) << address;
        EXPECT_TRUE(FSTAT & FSTAT_ACCERR);
    }
    EXPECT_EQ(flash_write_word(0xFFFF, 0), 1);  // would reach past the array
    // Zeros outside the window would turn to 0xFF if a refused erase ran after all.
    sim_flash[0x7E00] = sim_flash[0xC000] = 0;
    EXPECT_EQ(flash_erase(0x7E00, 512), 1);
    EXPECT_EQ(flash_erase(0xBE00, 1024), 1);  // the second sector lies outside
    EXPECT_EQ(sim_flash[0x7E00], 0);
    EXPECT_EQ(sim_flash[0xC000], 0);
    for (int i = 0; i < 0x10000; i++) {
        if (i != 0x7E00 && i != 0xC000) {
            ASSERT_EQ(sim_flash[i], 0xFF) << i;
        }
    }
    // A good command clears the old error.
    EXPECT_EQ(flash_write_word(0x8000, 0x5555), 0);
    EXPECT_FALSE(FSTAT & (FSTAT_ACCERR | FSTAT_PVIOL));
}

TEST_F(Flash, RegistersAfterACommand)
{
    PPAGE = 0x3E;
    // The page set above belongs to the caller, so the driver has to put it back after a command.
    EXPECT_EQ(flash_erase_sector(0x8200), 0);
    EXPECT_EQ(FCLKDIV, FCLKDIV_FDIVLD | 0x50);
    EXPECT_EQ(FCMD, 0x40);
    EXPECT_EQ(FSTAT & (FSTAT_CBEIF | FSTAT_CCIF), FSTAT_CBEIF | FSTAT_CCIF);
    EXPECT_EQ(PPAGE, 0x3E);  // restored
    EXPECT_EQ(flash_write_word(0x8200, 0x0102), 0);
    EXPECT_EQ(FCMD, 0x20);
}

TEST_F(Flash, ReadWrapsAtTheEndOfTheAddressSpace)
{
    sim_flash[0xFFFF] = 0x11;
    sim_flash[0x0000] = 0x22;
    uint8_t bytes[2];
    // The address is 16 bits wide, so the byte after 0xFFFF comes from 0x0000.
    flash_read(0xFFFF, bytes, 2);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[1], 0x22);
}
