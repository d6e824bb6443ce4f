// Programming and erasing of the flash page that holds the parameter blocks
// and the file system: PPAGE 0x3D, seen by the CPU at 0x8000-0xBFFF.
#ifndef HW_FLASH_H
#define HW_FLASH_H

#include <stdint.h>

#include "base/flash_map.h"

#define FLASH_PAGE 0x3D  // the page the driver selects into the window

// Copies n bytes from the window.
void flash_read(uint16_t address, uint8_t *destination, uint16_t n);
// Programs the bytes in pairs, each pair as the word (first byte, second
// byte); an odd last byte is paired with 0xFF. 1 at the first word that
// fails, else 0.
uint8_t flash_write(uint16_t address, const uint8_t *bytes, uint16_t n);
// Programs one word (high byte at the address); a word that is neither
// erased nor already the new value cannot be programmed: 1.
uint8_t flash_write_word(uint16_t address, uint16_t word);
// Erases the sectors that n bytes from the sector holding the address span
// (at least one). 1 when a sector could not be erased.
uint8_t flash_erase(uint16_t address, uint16_t n);
uint8_t flash_erase_sector(uint16_t address);

#endif
