/*
 * Turns the bytes of an uncompressed bitmap into a cairo RGB24 image. bmp_load reads a regular
 * file into memory and passes it to bmp_decode, which has read_layout work out a Layout and then
 * copies the picture row by row through pixel_at. pixel_at checks only the palette index, so
 * read_layout must have accepted the file before it is called. A refusal at any stage gives a null
 * pointer.
 */
#include "draw/bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Larger pictures are refused: the board needs a few hundred pixels a side.
const int64_t MAX_SIDE = 8192;
const size_t FILE_HEADER_SIZE = 14;
const size_t CORE_HEADER_SIZE = 12;
const size_t INFO_HEADER_SIZE = 40;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 0x34, 0x12
// gives 0x1234.
uint32_t le16(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Offsets count from the start of the file. They are 64 bits wide so that sums of 32-bit file
// values cannot wrap before they are compared with the size.
struct Layout {
    int64_t width, height;  // height positive
    bool top_down;
    uint32_t bits;
    uint64_t palette_at, palette_count, palette_entry;
    uint64_t pixels_at, stride;
};

bool read_layout(const uint8_t *b, size_t size, Layout &l)
{
    // The header's own size occupies bytes 14 to 17, so 18 bytes must exist before it is read.
    if (size < FILE_HEADER_SIZE + 4)
        return false;
    uint64_t header_size = le32(b + 14);
    if (header_size < CORE_HEADER_SIZE || FILE_HEADER_SIZE + header_size > size)
        return false;
    uint32_t planes, compression = 0, colours_used = 0;
    if (header_size == CORE_HEADER_SIZE) {
        l.width = le16(b + 18);
        l.height = le16(b + 20);
        l.top_down = false;
        planes = le16(b + 22);
        l.bits = le16(b + 24);
        l.palette_entry = 3;
    } else {
        // With at least 40 bytes the header reaches byte 54, which covers the last field read
        // below, ending at byte 50.
        if (header_size < INFO_HEADER_SIZE)
            return false;
        l.width = (int32_t)le32(b + 18);
        // Widened before the sign is changed: the lowest 32-bit value has no positive counterpart
        // in 32 bits. The side limit then refuses it.
        int64_t height = (int32_t)le32(b + 22);
        l.top_down = height < 0;
        l.height = height < 0 ? -height : height;
        planes = le16(b + 26);
        l.bits = le16(b + 28);
        compression = le32(b + 30);
        colours_used = le32(b + 46);
        l.palette_entry = 4;
    }
    if (planes != 1 || compression != 0)
        return false;
    if (l.width <= 0 || l.height <= 0 || l.width > MAX_SIDE || l.height > MAX_SIDE)
        return false;
    if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 24 && l.bits != 32)
        return false;
    l.palette_at = FILE_HEADER_SIZE + header_size;
    l.palette_count = 0;
    if (l.bits <= 8) {
        uint64_t full = 1u << l.bits;
        // Zero colours used stands for a full palette, such as 16 entries at 4 bits.
        l.palette_count = colours_used ? colours_used : full;
        if (l.palette_count > full ||
            l.palette_at + l.palette_count * l.palette_entry > size)
            return false;
    }
    l.pixels_at = le32(b + 10);
    // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes.
    l.stride = ((uint64_t)l.width * l.bits + 31) / 32 * 4;
    return l.pixels_at + l.stride * (uint64_t)l.height <= size;
}

uint32_t pixel_at(const uint8_t *b, const Layout &l, const uint8_t *row, int64_t x)
{
    if (l.bits == 24 || l.bits == 32) {
        const uint8_t *p = row + x * (l.bits / 8);
        // The file stores blue, green, red; a fourth byte at 32 bits is ignored.
        return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
    }
    uint64_t bit = (uint64_t)x * l.bits;
    // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
    // shift 8 - 4 - 4 = 0, mask 15, hence the low half.
    uint32_t index = row[bit / 8] >> (8 - l.bits - bit % 8) & ((1u << l.bits) - 1);
    if (index >= l.palette_count)
        return 0;  // outside the palette: black
    const uint8_t *p = b + l.palette_at + index * l.palette_entry;
    return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

}  // namespace

cairo_surface_t *bmp_decode(const uint8_t *bytes, size_t size)
{
    Layout l;
    if (!read_layout(bytes, size, l))
        return nullptr;
    cairo_surface_t *image =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)l.width, (int)l.height);
    // Cairo reports failure through an error surface, not a null pointer.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return nullptr;
    }
    cairo_surface_flush(image);
    uint8_t *data = cairo_image_surface_get_data(image);
    int image_stride = cairo_image_surface_get_stride(image);
    for (int64_t y = 0; y < l.height; y++) {
        // Bottom-up files store the last row first: with height 3, y = 0 reads file row 2.
        int64_t file_row = l.top_down ? y : l.height - 1 - y;
        const uint8_t *row = bytes + l.pixels_at + (uint64_t)file_row * l.stride;
        uint32_t *out = (uint32_t *)(data + y * image_stride);
        for (int64_t x = 0; x < l.width; x++)
            out[x] = pixel_at(bytes, l, row, x);
    }
    cairo_surface_mark_dirty(image);
    return image;
}

cairo_surface_t *bmp_load(const std::string &path)
{
    // A FIFO or a device in the picture's place is no picture, and must not
    // hold the start: opened without blocking, read only when regular (for
    // a regular file O_NONBLOCK changes nothing).
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    FILE *file = fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                     ? fdopen(fd, "rb")
                     : nullptr;
    if (!file) {
        // Reached with an open descriptor when no stream took it over; otherwise fclose closes it.
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    // The size limit keeps a huge file from being read whole.
    const size_t max_file = (size_t)(MAX_SIDE * MAX_SIDE * 4 + 65536);
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0 && bytes.size() <= max_file)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(file);
    if (bytes.size() > max_file)
        return nullptr;
    return bmp_decode(bytes.data(), bytes.size());
}
