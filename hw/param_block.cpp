// The parameter block pair.
#include "hw/param_block.h"

#include "hw/flash.h"

// Flags of the block byte given to param_block_write.
#define PARAM_SWAP 0x80        // temporary write, or validation when there are no bytes
#define PARAM_ERASE_BOTH 0x40  // erase both blocks first, then use block 1

#define PARAM_OFFSET_MASK 0x7FFFu

static uint16_t param_block_base(uint8_t block)
{
    return block == 1 ? PARAM_BLOCK_1 : PARAM_BLOCK_2;
}

static uint16_t param_word(uint16_t address)
{
    uint8_t bytes[2];
    flash_read(address, bytes, 2);
    return (uint16_t)(bytes[0] | bytes[1] << 8);
}

// 1 or 2: the block that holds a valid (or else a temporary) set; 0: none.
static uint8_t param_block_find(uint8_t want_valid)
{
    uint16_t state = want_valid ? PARAM_MARKER : 0xFFFF;
    for (uint8_t block = 1; block <= 2; block++) {
        uint16_t base = param_block_base(block);
        if (param_word(base) == PARAM_MARKER && param_word(base + 2) == state) {
            return block;
        }
    }
    return 0;
}

static void param_block_read(uint8_t block, uint16_t offset, uint8_t *destination, uint16_t n)
{
    uint16_t address = (uint16_t)(param_block_base(block) + 4 + 2 * offset);
    for (uint16_t i = 0; i < n; i++) {
        flash_read((uint16_t)(address + 2 * i), &destination[i], 1);
    }
}

static void param_block_write(uint8_t block, uint16_t offset, const uint8_t *bytes, uint16_t n)
{
    uint8_t swap = block & PARAM_SWAP;
    if (block & PARAM_ERASE_BOTH) {
        flash_erase_sector(PARAM_BLOCK_1);
        flash_erase_sector(PARAM_BLOCK_2);
        block = 1;
    }
    block &= 0x03;
    uint16_t base = param_block_base(block);
    if (n > 0) {
        // Bytes beyond the block's capacity would land in the next sector.
        for (uint16_t i = 0; i < n && (uint32_t)offset + i < PARAM_BLOCK_BYTES; i++) {
            uint16_t address = (uint16_t)(base + 4 + 2 * (offset + i));
            uint8_t old;
            flash_read(address, &old, 1);
            if (old == 0xFF && old != bytes[i]) {
                flash_write_word(address, (uint16_t)(bytes[i] << 8 | 0xFF));
            }
        }
    } else if (swap) {
        flash_erase_sector(param_block_base(3 - block));
    } else {
        flash_erase_sector(base);
        if (offset != 0) {
            return;
        }
    }
    flash_write_word(base, PARAM_MARKER);
    if (!(swap && n > 0)) {
        flash_write_word(base + 2, PARAM_MARKER);
    }
}

int8_t param_save(uint16_t offset, const void *bytes, uint16_t n)
{
    uint8_t target = param_block_find(1);
    if (target == 0) {
        uint8_t temporary = param_block_find(0);
        target = temporary ? (uint8_t)(3 - temporary) : (uint8_t)(PARAM_ERASE_BOTH | 1);
    }
    const uint8_t *data = (const uint8_t *)bytes;
    if (!(offset & PARAM_TEMPORARY)) {
        param_block_write(target, offset, data, n);
        return 0;
    }
    uint8_t spare = target;
    if (!(target & PARAM_ERASE_BOTH)) {
        spare = (uint8_t)(3 - target);
        // The spare block holds the temporary set being written, or nothing.
        // Anything else (a flash image from elsewhere) would keep its bytes,
        // since written bytes are never reprogrammed: it is erased first.
        if (spare != param_block_find(0)) {
            flash_erase_sector(param_block_base(spare));
        }
    }
    param_block_write(spare | PARAM_SWAP, offset & PARAM_OFFSET_MASK, data, n);
    return 0;
}

int8_t param_read(uint16_t offset, void *destination, uint16_t n)
{
    uint8_t block = param_block_find(!(offset & PARAM_TEMPORARY));
    if (block == 0) {
        return -1;
    }
    param_block_read(block, offset & PARAM_OFFSET_MASK, (uint8_t *)destination, n);
    return 0;
}

int8_t param_control(uint8_t code)
{
    uint8_t block = param_block_find(code == PARAM_DELETE);
    if (block == 0 || code < PARAM_DELETE || code > PARAM_DELETE_TEMP) {
        return -1;
    }
    if (code == PARAM_VALIDATE) {
        param_block_write(block | PARAM_SWAP, 0, 0, 0);  // erases the other block
    } else {
        flash_erase_sector(param_block_base(block));
    }
    return 0;
}
