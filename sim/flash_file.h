// The flash image file: the 16,384 bytes of the flash window 0x8000-0xBFFF,
// raw, in address order. The rest of the flash array is not kept.
#ifndef SIM_FLASH_FILE_H
#define SIM_FLASH_FILE_H

#include <string>

#define FLASH_FILE_NAME "FLASH_NE64.ini"

// Reads up to 16,384 bytes of the image into the window; what the file does
// not hold stays as it was. Answers the file's size, or -1 (errno set) when
// it cannot be read.
long flash_image_read(const std::string &path);
// Writes the window to the path atomically: a temporary file in the same
// directory, flushed to disk, then renamed over the old image. On failure
// the old image is untouched and errno tells why.
bool flash_image_write(const std::string &path);

// The device's image in the working directory: loaded once at start (a
// missing file leaves the flash erased), saved once at the end.
void flash_file_load(void);
void flash_file_save(void);

#endif
