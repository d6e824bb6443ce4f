// The flash image file: the 16,384 bytes of the flash window 0x8000-0xBFFF,
// raw, in address order. The rest of the flash array is not kept.
#ifndef SIM_FLASH_FILE_H
#define SIM_FLASH_FILE_H

#include <string>

#define FLASH_FILE_NAME "FLASH_NE64.ini"

// Reads up to 16,384 bytes of the image into the window; what the file does
// not hold stays as it was. Answers the file's size, or -1 (errno set, the
// reason in why) when it is not a regular file or cannot be read.
long flash_image_read(const std::string &path, std::string *why = nullptr);
// Writes the window to the path atomically: an unnamed file in the same
// directory, flushed to disk, named and renamed over the old image, which
// keeps its mode, its owner and any bytes it holds beyond the window. On
// failure the old image is untouched and errno tells why.
bool flash_image_write(const std::string &path);
// Whether an existing image is write-protected (no write permission for
// anyone, or none for us): such an image is never replaced.
bool flash_image_read_only(const std::string &path);
// Removes what interrupted saves left beside the image: files named as the
// image with a dot and six letters or digits.
void flash_image_remove_stale(const std::string &path);

// One process at a time owns an image: an fcntl write lock on IMAGE.lock
// beside it, which goes with the process however it ends, so nothing stale
// is left. Answers the descriptor that holds the lock (closing it, or any
// other descriptor of the lock file, lets it go); -1 with *holder set to the
// owner's process id when another process has it; -1 with *holder 0 when no
// lock file can be made there (errno set) — a directory where no image can
// be saved either.
int flash_image_lock(const std::string &path, long *holder);
// The process that owns the image, or 0; asks without taking the lock, so
// that reading an image never keeps a device from starting.
long flash_image_owner(const std::string &path);

// The device's image in the working directory. Locked for the whole run
// (an image in use by another process is a set-up error) and checked before the run: an
// image that exists but cannot be read is a set-up error (a message, false;
// the file is left as it is); leftovers of interrupted saves are removed.
bool flash_file_check(void);
// Loaded once at start (a missing file leaves the flash erased; a read-only
// one is said to keep none of the run's changes), saved once at the end
// unless it could not be loaded or is read-only. The save answers false,
// after a message, when the image was to be saved and could not be.
void flash_file_load(void);
bool flash_file_save(void);

#endif
