// The flash controller: the clock divider, the command buffer and the
// program and sector-erase commands on the flash array. The flash window is
// 0x8000-0xBFFF (the persisted page); a command outside it, a word at an odd
// address or a command launched before the divider was loaded ends with an
// access error and changes nothing.
#include "base/flash_map.h"
#include "sim/model.h"

#define FLASH_MODEL_ERRORS (FSTAT_PVIOL | FSTAT_ACCERR)

struct FlashModel {
    uint8_t status;  // FSTAT as the controller shows it
    bool latched;    // a write to the array waits for its command
    uint16_t address, data;
};

static FlashModel flash;

void flash_model_reset(void)
{
    flash = FlashModel{};
}

void sim_flash_bus_write(uint16_t address, uint16_t word)
{
    flash.latched = true;
    flash.address = address;
    flash.data = word;
}

static bool flash_command_allowed(uint8_t command, uint16_t address)
{
    if (!(FCLKDIV & FCLKDIV_FDIVLD) || !flash.latched)
        return false;
    if (address < FLASH_WINDOW_START || address >= FLASH_WINDOW_END)
        return false;
    if (command == FCMD_PROGRAM)
        return (address & 1) == 0;
    return command == FCMD_SECTOR_ERASE;
}

// Runs the command in FCMD at once: programming can only clear bits, an
// erase sets the whole sector to 0xFF.
static void flash_launch(void)
{
    uint16_t address = flash.address;
    const uint8_t command[5] = {FCMD, (uint8_t)(address >> 8), (uint8_t)address,
                                (uint8_t)(flash.data >> 8), (uint8_t)flash.data};
    recording_output(OUTPUT_FLASH, command, sizeof command);
    if (!flash_command_allowed(FCMD, address)) {
        flash.status |= FSTAT_ACCERR;
    } else if (FCMD == FCMD_PROGRAM) {
        sim_flash[address] &= (uint8_t)(flash.data >> 8);
        sim_flash[address + 1] &= (uint8_t)flash.data;
    } else {
        uint16_t sector = address & (uint16_t)~(FLASH_SECTOR_SIZE - 1);
        for (uint16_t i = 0; i < FLASH_SECTOR_SIZE; i++)
            sim_flash[sector + i] = 0xFF;
    }
    flash.latched = false;
}

void sim_flash_registers_written(void)
{
    uint8_t written = FSTAT;
    // A divider written since the last look is loaded now.
    if (FCLKDIV & ~FCLKDIV_FDIVLD)
        FCLKDIV |= FCLKDIV_FDIVLD;
    // Flags are cleared by writing 1.
    flash.status &= (uint8_t)~(written & FLASH_MODEL_ERRORS);
    if ((written & FSTAT_CBEIF) && !(flash.status & FLASH_MODEL_ERRORS))
        flash_launch();
    // The command is complete and the buffer empty again.
    flash.status |= FSTAT_CBEIF | FSTAT_CCIF;
    FSTAT = flash.status;
}
