// The parameter blocks: two 512-byte sectors at the start of the flash page,
// used as a swap pair so that a new parameter set can be written and tried
// as "temporary" before it replaces the valid one.
//
// Block layout (16-bit values low byte first): marker at offset 0 (0x5555
// in use, 0xFFFF erased), state at offset 2 (0x5555 valid, 0xFFFF
// temporary), then parameter byte n in the first byte of the word at
// 4 + 2n; the second byte of that word stays 0xFF.
#ifndef HW_PARAM_BLOCK_H
#define HW_PARAM_BLOCK_H

#include <stdint.h>

#define PARAM_BLOCK_1 0x8000u
#define PARAM_BLOCK_2 0x8200u
#define PARAM_MARKER 0x5555u
// Parameter bytes a block holds: one flash word each after the two header words.
#define PARAM_BLOCK_BYTES 254u

// Added to an offset: the temporary set instead of the valid one.
#define PARAM_TEMPORARY 0x8000u

// param_control codes.
#define PARAM_DELETE 1       // erase the valid set
#define PARAM_VALIDATE 2     // the temporary set becomes the valid one
#define PARAM_DELETE_TEMP 3  // erase the temporary set

// Writes n bytes at a byte offset of the parameter record. A byte that is
// already programmed keeps its value until its block is erased.
int8_t param_save(uint16_t offset, const void *bytes, uint16_t n);
// 0, or -1 when the requested set does not exist.
int8_t param_read(uint16_t offset, void *destination, uint16_t n);
// 0, or -1 when the set the code acts on does not exist.
int8_t param_control(uint8_t code);

#endif
