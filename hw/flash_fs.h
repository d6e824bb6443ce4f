// The flash file system: 30 granules of 512 bytes from 0x8400 to 0xBFFF.
// A file is named by one character and starts on the granule of its name;
// "0"-"9" and "A"-"T" have granules of their own, later characters share
// the last one with "T".
//
// File layout at the start of its first granule: data length (16 bits, low
// byte first; 0xFFFF no file, 0 counts as 512), content-type code (1 byte),
// then the data. A file of length L takes (L + 2) / 512 + 1 granules.
#ifndef HW_FLASH_FS_H
#define HW_FLASH_FS_H

#include <stdint.h>

#define FS_AREA_START 0x8400u
#define FS_AREA_END 0xC000u  // first address after the area
#define FS_GRANULE_SIZE 512u
#define FS_GRANULE_COUNT 30u
#define FS_HEADER_SIZE 3u

uint16_t fs_file_address(char name);
uint16_t fs_file_offset(char name);
// The data length in the header at the address; 0 when there is no file.
uint16_t fs_file_length(uint16_t address);
// The next existing file after the previous one (0: from the start), with
// its length and content type; 0 (length 0) when there is none.
uint16_t fs_find_next(uint16_t previous, uint16_t *length, uint8_t *type);
// The stored file of the name, found by walking the stored headers, with
// its length and content type; 0 when no file of that name is stored. A
// name whose granule lies inside another file's span is not stored: that
// file's data is never read as a header.
uint16_t fs_lookup(char name, uint16_t *length, uint8_t *type);
// Copies up to n bytes from the offset; answers the number copied.
uint16_t fs_read(uint16_t file, uint16_t offset, uint8_t *destination, uint16_t n);
// Results of fs_open.
#define FS_OPENED 0
#define FS_BUSY 1     // another write is open: one file is written at a time
#define FS_NO_ROOM 2  // the file would reach into another file or past the area

// The data bytes a file at the address can hold without touching another
// stored file: up to the next file or the end of the area; 0 when the
// address lies inside another file's span.
uint16_t fs_room(uint16_t file);
// Starts writing the file, which is to hold `size` data bytes (0: not known
// yet). Nothing is erased here: a file of that name stays as it was until
// the first data byte is written.
uint8_t fs_open(uint16_t file, uint16_t size);
// Appends n bytes to the open file; a first write opens it (as fs_open of
// n bytes). Answers the data bytes written so far (n = 0 only asks; 0 for
// a file that is not open). A piece that would reach into another file or
// past the area is refused whole, and the file will not be stored.
uint16_t fs_write(uint16_t file, const uint8_t *bytes, uint16_t n);
// Finishes the file with the content type *type; answers the stored length,
// or 0 when nothing was written, a piece was refused or programming failed
// (the file is then absent, or as it was when nothing was written).
uint16_t fs_close(uint16_t file, const uint8_t *type);
// Abandons the open write of the file: what it wrote is erased, so no part
// of it is ever read as a file. A file that is not the open one is left
// alone.
void fs_cancel(uint16_t file);
// 0, or -1 when the flash could not be erased.
int8_t fs_erase(uint16_t address, uint16_t n);
// The name character of the granule that holds the address.
char fs_granule_char(uint16_t address);

#endif
