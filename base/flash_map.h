// Where the MC9S12NE64 shows its paged flash and how it erases it: the
// flash driver and the model of the flash controller and its file work
// with the same window and sectors.
#ifndef BASE_FLASH_MAP_H
#define BASE_FLASH_MAP_H

#define FLASH_WINDOW_START 0x8000u
#define FLASH_WINDOW_END 0xC000u  // first address after the window
#define FLASH_WINDOW_SIZE (FLASH_WINDOW_END - FLASH_WINDOW_START)
#define FLASH_SECTOR_SIZE 512u  // the smallest part an erase command clears

#endif
