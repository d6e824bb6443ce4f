// Reader of the board's pictures: device-independent bitmap files, read
// whole. Every offset and size in the file is checked against its length, so
// a truncated or hostile file gives no picture rather than a bad read.
#ifndef DRAW_BMP_H
#define DRAW_BMP_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <cairo.h>

// Uncompressed pictures of 1, 4, 8, 24 or 32 bits per pixel with a core
// (12-byte) or a longer information header, bottom-up or top-down. Null for
// anything else; the caller owns the image.
cairo_surface_t *bmp_decode(const uint8_t *bytes, size_t size);
// Null when the file cannot be read or holds no such picture.
cairo_surface_t *bmp_load(const std::string &path);

#endif
