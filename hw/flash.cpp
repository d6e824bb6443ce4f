// The flash driver at register level. On the simulator the register image
// is plain memory: after writing FSTAT the driver lets the model's flash
// controller take the write, and its write of the word to the flash address
// goes through the model, which latches it as the chip does.
#include "hw/flash.h"

#include "chip/hw_target.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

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
    FSTAT = FSTAT_PVIOL | FSTAT_ACCERR;  // clears old errors
    if (!(FCLKDIV & FCLKDIV_FDIVLD)) {
        FCLKDIV = FLASH_CLOCK_DIVIDER;
    }
    sim_flash_registers_written();  // simulated build: loads FDIVLD, sets CBEIF
}

// On the chip this runs from a copy in RAM, since the flash cannot be read
// while it executes a command; the simulated build calls it in place.
static void flash_launch(void)
{
    FSTAT = FSTAT_CBEIF;
    sim_flash_registers_written();  // simulated build: the controller sees the launch
    while (!(FSTAT & FSTAT_CBEIF)) {
    }
    while (!(FSTAT & FSTAT_CCIF)) {
    }
}

static uint8_t flash_command(uint8_t command, uint16_t address, uint16_t data)
{
    int_lock();
    uint8_t page = PPAGE;
    PPAGE = FLASH_PAGE;
    // Writing the word to the address latches address and data (a dummy
    // word for an erase). A command outside the page's window, or a word at
    // an odd address, ends with an access error and changes nothing.
    sim_flash_bus_write(address, data);  // simulated build: through the model
    FCMD = command;
    flash_launch();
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
    return flash_command(FCMD_PROGRAM, address, word) ? 1 : 0;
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
        if (flash_command(FCMD_SECTOR_ERASE, address, 0)) {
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
