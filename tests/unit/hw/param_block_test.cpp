// The parameter block pair, seen in the flash array.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/param_block.h"
#include "sim/sim_hooks.h"

namespace {

// What a block holds, by its two header words.
char block_state(uint16_t base)
{
    uint16_t marker = (uint16_t)(sim_flash[base] | sim_flash[base + 1] << 8);
    uint16_t state = (uint16_t)(sim_flash[base + 2] | sim_flash[base + 3] << 8);
    if (marker == 0xFFFF && state == 0xFFFF)
        return 'E';
    if (marker == 0x5555)
        return state == 0x5555 ? 'V' : state == 0xFFFF ? 'T' : '?';
    return '?';
}

bool block_erased(uint16_t base)
{
    for (int i = 0; i < 512; i++)
        if (sim_flash[base + i] != 0xFF)
            return false;
    return true;
}

std::string read_set(uint16_t flag)
{
    // The fourth byte stays 0 and ends the string, so the sets compared here are three characters
    // long.
    char text[4] = {};
    if (param_read(flag, text, 3) != 0)
        return "none";
    return text;
}

class ParamBlock : public ::testing::Test {
protected:
    void SetUp() override { memset(sim_flash, 0xFF, sizeof sim_flash); }
};

}  // namespace

TEST_F(ParamBlock, SwapPairTransitions)
{
    enum { SAVE_TEMP, VALIDATE, DELETE, DELETE_TEMP };
    // The steps run on one flash image, so each row starts from the blocks the row before left
    // behind. A temporary set goes to the block that is not valid: block 1 on erased flash, block
    // 2 while block 1 is valid, block 1 again after the swap. An operation that finds no set of
    // its kind answers -1 and changes nothing.
    struct {
        int operation;
        const char *bytes;
        int result;
        char block1, block2;
        const char *valid, *temporary;
    } steps[] = {
        {VALIDATE, nullptr, -1, 'E', 'E', "none", "none"},
        {DELETE, nullptr, -1, 'E', 'E', "none", "none"},
        {SAVE_TEMP, "AAA", 0, 'T', 'E', "none", "AAA"},
        {VALIDATE, nullptr, 0, 'V', 'E', "AAA", "none"},
        {SAVE_TEMP, "BBB", 0, 'V', 'T', "AAA", "BBB"},
        {VALIDATE, nullptr, 0, 'E', 'V', "BBB", "none"},
        {SAVE_TEMP, "CCC", 0, 'T', 'V', "BBB", "CCC"},
        {DELETE_TEMP, nullptr, 0, 'E', 'V', "BBB", "none"},
        {DELETE_TEMP, nullptr, -1, 'E', 'V', "BBB", "none"},
        {DELETE, nullptr, 0, 'E', 'E', "none", "none"},
    };
    int index = 0;
    for (const auto &s : steps) {
        int result = 0;
        switch (s.operation) {
        case SAVE_TEMP: result = param_save(PARAM_TEMPORARY, s.bytes, 3); break;
        case VALIDATE: result = param_control(PARAM_VALIDATE); break;
        case DELETE: result = param_control(PARAM_DELETE); break;
        case DELETE_TEMP: result = param_control(PARAM_DELETE_TEMP); break;
        }
        EXPECT_EQ(result, s.result) << "step " << index;
        EXPECT_EQ(block_state(PARAM_BLOCK_1), s.block1) << "step " << index;
        EXPECT_EQ(block_state(PARAM_BLOCK_2), s.block2) << "step " << index;
        EXPECT_EQ(read_set(0), s.valid) << "step " << index;
        EXPECT_EQ(read_set(PARAM_TEMPORARY), s.temporary) << "step " << index;
        index++;
    }
    EXPECT_TRUE(block_erased(PARAM_BLOCK_1));
    EXPECT_TRUE(block_erased(PARAM_BLOCK_2));
}

TEST_F(ParamBlock, ValidationErasesTheOldValidBlockWhole)
{
    param_save(0, "old", 3);
    param_save(PARAM_TEMPORARY, "new", 3);
    param_control(PARAM_VALIDATE);
    // Clearing the header alone would not do: the next temporary set goes into this block and
    // needs its data words erased.
    EXPECT_TRUE(block_erased(PARAM_BLOCK_1));
    EXPECT_EQ(read_set(0), "new");
}

TEST_F(ParamBlock, EachByteHasAWordOfItsOwn)
{
    // A byte lies at base + 4 + 2 * offset, behind the two header words: offset 4 gives 0x8000 + 4
    // + 8 = 0x800C, and offset 253 gives 0x81FE. The second half of its word stays 0xFF.
    struct {
        bool block1_valid;
        uint16_t offset;
        uint16_t address;
    } cases[] = {
        {false, 4, 0x800C},                    // erased flash: block 1
        {false, 4 | PARAM_TEMPORARY, 0x800C},  // erased flash: temporary block 1
        {true, 4, 0x800C},                     // into the valid block
        {true, 4 | PARAM_TEMPORARY, 0x820C},   // the spare block
        {true, 253, 0x81FE},                   // the last byte of a block
    };
    for (const auto &c : cases) {
        memset(sim_flash, 0xFF, sizeof sim_flash);
        // One byte at offset 0 makes block 1 valid and stays clear of the offsets under test.
        if (c.block1_valid)
            param_save(0, "", 1);
        uint8_t byte = 0x42;
        EXPECT_EQ(param_save(c.offset, &byte, 1), 0);
        EXPECT_EQ(sim_flash[c.address], 0x42) << std::hex << c.offset;
        EXPECT_EQ(sim_flash[c.address + 1], 0xFF) << std::hex << c.offset;
    }
}

TEST_F(ParamBlock, AWrittenByteKeepsItsValueUntilTheBlockIsErased)
{
    param_save(0, "abc", 3);
    param_save(0, "xbz", 3);
    // 'x' and 'z' do not replace 'a' and 'c', since a programmed word takes a new value only after
    // an erase.
    EXPECT_EQ(read_set(0), "abc");
}

TEST_F(ParamBlock, BytesBeyondTheBlockAreNotWritten)
{
    uint8_t bytes[300];
    memset(bytes, 0x11, sizeof bytes);
    // A block holds 254 bytes, offsets 0 to 253. Byte 254 would already land at 0x8200, on the
    // header of block 2.
    param_save(0, bytes, sizeof bytes);
    EXPECT_TRUE(block_erased(PARAM_BLOCK_2));
    EXPECT_EQ(sim_flash[0x81FE], 0x11);
}

TEST_F(ParamBlock, ATemporarySetIsWrittenInPiecesIntoAnErasedSpare)
{
    param_save(0, "old", 3);
    // The spare block holds bytes of unknown origin (an image from elsewhere).
    for (int i = 0; i < 512; i++)
        sim_flash[PARAM_BLOCK_2 + i] = (uint8_t)(i * 7);
    // The first piece has to erase the spare block, whose header is neither erased nor marked. The
    // second must not erase it again, or the "n" would be lost.
    param_save(PARAM_TEMPORARY, "n", 1);
    param_save(1 | PARAM_TEMPORARY, "ew", 2);
    EXPECT_EQ(block_state(PARAM_BLOCK_2), 'T');
    EXPECT_EQ(read_set(PARAM_TEMPORARY), "new");
    EXPECT_EQ(read_set(0), "old");
}
