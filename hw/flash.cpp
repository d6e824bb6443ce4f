// The flash driver at register level.
//
// The register image is plain memory and the model has no flash controller,
// so on the simulator the driver does the controller's part itself: it
// clears the write-one-to-clear flags of FSTAT, loads the clock divider,
// empties the command buffer, carries out the command on the flash array
// and completes it at once.
#include "hw/flash.h"

#include "hw/hw_target.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

#define FLASH_CMD_PROGRAM 0x20
#define FLASH_CMD_ERASE_SECTOR 0x40
// Prescaler 8, divider 16: 25 MHz / 8 / 17 = 184 kHz, inside the 150-200 kHz
// the flash needs.
#define FLASH_CLOCK_DIVIDER 0x50
#define FLASH_ERRORS (FSTAT_PVIOL | FSTAT_ACCERR)

void flash_read(uint16_t address, uint8_t *destination, uint16_t n)
{
    int_lock();
    uint8_t page = PPAGE;
    PPAGE = FLASH_PAGE;
    for (uint16_t i = 0; i < n; i++) {
        // The CPU's 16-bit address wraps; so does the index.
        destination[i] = sim_flash[(uint16_t)(address + i)];
    }
    PPAGE = page;
    int_unlock();
}

static void flash_prepare(void)
{
    FSTAT &= (uint8_t)~FLASH_ERRORS;  // on the chip: FSTAT = PVIOL | ACCERR
    if (!(FCLKDIV & FCLKDIV_FDIVLD)) {
        FCLKDIV = FLASH_CLOCK_DIVIDER;
    }
    FCLKDIV |= FCLKDIV_FDIVLD;
    FSTAT |= FSTAT_CBEIF;
}

// The chip answers a command for an address outside the selected page's
// window, or a word at an odd address, with an access error and does
// nothing; this keeps every command inside the persisted area.
static uint8_t flash_command_allowed(uint8_t command, uint16_t address)
{
    if (address < FLASH_WINDOW_START || address >= FLASH_WINDOW_END) {
        return 0;
    }
    return command != FLASH_CMD_PROGRAM || (address & 1) == 0;
}

// Latching the address and data: on the chip the word is written to the
// flash address (a dummy word for an erase). On the simulator that write is
// the programming itself, and an erase fills the sector now.
static void flash_latch(uint8_t command, uint16_t address, uint16_t data)
{
    if (command == FLASH_CMD_PROGRAM) {
        sim_flash[address] = (uint8_t)(data >> 8);
        sim_flash[address + 1] = (uint8_t)data;
    } else {
        uint16_t sector = address & (uint16_t)~(FLASH_SECTOR_SIZE - 1);
        for (uint16_t i = 0; i < FLASH_SECTOR_SIZE; i++) {
            sim_flash[sector + i] = 0xFF;
        }
    }
}

// On the chip this runs from a copy in RAM, since the flash cannot be read
// while it executes a command: FSTAT = CBEIF launches, then the routine
// waits for CBEIF and CCIF. The model completes the command at once.
static void flash_launch(void)
{
    FSTAT |= FSTAT_CBEIF | FSTAT_CCIF;
}

static uint8_t flash_command(uint8_t command, uint16_t address, uint16_t data)
{
    int_lock();
    uint8_t page = PPAGE;
    PPAGE = FLASH_PAGE;
    if (flash_command_allowed(command, address)) {
        flash_latch(command, address, data);
        FCMD = command;
        flash_launch();
    } else {
        FSTAT |= FSTAT_ACCERR;
    }
    PPAGE = page;
    int_unlock();
    return FSTAT & FLASH_ERRORS;
}

uint8_t flash_write_word(uint16_t address, uint16_t word)
{
    flash_prepare();
    if (!(FSTAT & FSTAT_CBEIF)) {
        return 1;
    }
    uint8_t old[2];
    flash_read(address, old, 2);
    uint16_t current = (uint16_t)(old[0] << 8 | old[1]);
    if (current != 0xFFFF && current != word) {
        return 1;  // only an erase brings programmed bits back
    }
    return flash_command(FLASH_CMD_PROGRAM, address, word) ? 1 : 0;
}

uint8_t flash_write(uint16_t address, const uint8_t *bytes, uint16_t n)
{
    for (uint32_t i = 0; i < n; i += 2) {
        uint8_t second = i + 1 < n ? bytes[i + 1] : 0xFF;
        if (flash_write_word((uint16_t)(address + i), (uint16_t)(bytes[i] << 8 | second))) {
            return 1;
        }
    }
    return 0;
}

uint8_t flash_erase(uint16_t address, uint16_t n)
{
    for (;;) {
        address &= (uint16_t)~(FLASH_SECTOR_SIZE - 1);
        flash_prepare();
        if (!(FSTAT & FSTAT_CBEIF)) {
            return 1;
        }
        if (flash_command(FLASH_CMD_ERASE_SECTOR, address, 0)) {
            return 1;
        }
        if (n <= FLASH_SECTOR_SIZE) {
            return 0;
        }
        address = (uint16_t)(address + FLASH_SECTOR_SIZE);
        n = (uint16_t)(n - FLASH_SECTOR_SIZE);
    }
}

uint8_t flash_erase_sector(uint16_t address)
{
    return flash_erase(address, FLASH_SECTOR_SIZE);
}
