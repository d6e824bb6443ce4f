// The one-character-name flash file system.
#include "hw/flash_fs.h"

#include "hw/flash.h"

// Data may reach up to 0xBFFF: a file at address A holds at most
// FS_DATA_LIMIT - A bytes.
#define FS_DATA_LIMIT (FS_AREA_END - FS_HEADER_SIZE)
#define FS_LAST_GRANULE (FS_GRANULE_COUNT - 1)

// The file being written (one at a time): its address (0: none), the
// address its data may not reach, the data bytes programmed or held so far,
// the first address not yet erased for it, the first data byte (it shares
// its word with the content type and is programmed at close), an odd byte
// that waits for its partner, and whether a piece was refused or failed.
static struct {
    uint16_t file;
    uint16_t limit;
    uint16_t count;
    uint16_t cleared;
    uint8_t first_byte;
    uint8_t pending_byte;
    uint8_t pending;
    uint8_t failed;
} out;

static uint32_t fs_span(uint16_t length)
{
    return ((uint32_t)(length + 2) / FS_GRANULE_SIZE + 1) * FS_GRANULE_SIZE;
}

uint16_t fs_file_address(char name)
{
    uint8_t c = (uint8_t)name;
    int index = c <= 64 ? c - 48 : c > 96 ? c - 61 : c - 55;
    // A character below "0" would select an address below the file area,
    // in the parameter blocks: it selects the first granule instead.
    if (index < 0) {
        index = 0;
    }
    if (index > (int)FS_LAST_GRANULE) {
        index = FS_LAST_GRANULE;
    }
    return (uint16_t)(FS_AREA_START + FS_GRANULE_SIZE * index);
}

uint16_t fs_file_offset(char name)
{
    return (uint16_t)(fs_file_address(name) - FS_AREA_START);
}

uint16_t fs_file_length(uint16_t address)
{
    uint8_t header[2];
    flash_read(address, header, 2);
    uint16_t length = (uint16_t)(header[0] | header[1] << 8);
    if (length == 0xFFFF) {
        return 0;
    }
    if (length == 0) {
        length = FS_GRANULE_SIZE;
    }
    uint16_t limit = address < FS_DATA_LIMIT ? (uint16_t)(FS_DATA_LIMIT - address) : 0;
    return length < limit ? length : limit;
}

uint16_t fs_find_next(uint16_t previous, uint16_t *length, uint8_t *type)
{
    uint32_t address = FS_AREA_START;
    if (previous >= FS_AREA_START) {
        address = previous + fs_span(fs_file_length(previous));
    }
    for (; address < FS_AREA_END - 1; address += FS_GRANULE_SIZE) {
        if (address == out.file && out.count != 0) {
            // The open write has no header yet: its data is never taken
            // for one.
            address += fs_span((uint16_t)(out.count + out.pending)) - FS_GRANULE_SIZE;
            continue;
        }
        uint16_t found = fs_file_length((uint16_t)address);
        if (found != 0) {
            *length = found;
            flash_read((uint16_t)(address + 2), type, 1);
            return (uint16_t)address;
        }
    }
    *length = 0;
    return 0;
}

uint16_t fs_lookup(char name, uint16_t *length, uint8_t *type)
{
    uint16_t wanted = fs_file_address(name);
    for (uint16_t file = fs_find_next(0, length, type); file != 0 && file <= wanted;
         file = fs_find_next(file, length, type)) {
        if (file == wanted) {
            return file;
        }
    }
    *length = 0;
    return 0;
}

uint16_t fs_read(uint16_t file, uint16_t offset, uint8_t *destination, uint16_t n)
{
    uint16_t length = fs_file_length(file);
    if (offset >= length) {
        return 0;
    }
    uint16_t count = (uint16_t)(length - offset);
    if (n < count) {
        count = n;
    }
    flash_read((uint16_t)(file + FS_HEADER_SIZE + offset), destination, count);
    return count;
}

uint16_t fs_room(uint16_t file)
{
    if (file < FS_AREA_START || file >= FS_DATA_LIMIT || file % FS_GRANULE_SIZE != 0)
        return 0;
    uint16_t length;
    uint8_t type;
    for (uint16_t f = fs_find_next(0, &length, &type); f != 0; f = fs_find_next(f, &length, &type)) {
        if (f > file)
            return (uint16_t)(f - file - FS_HEADER_SIZE);
        if (f < file && f + fs_span(length) > file)
            return 0;
    }
    return (uint16_t)(FS_DATA_LIMIT - file);
}

uint8_t fs_open(uint16_t file, uint16_t size)
{
    if (out.file != 0)
        return FS_BUSY;
    uint16_t room = fs_room(file);
    if (room == 0 || size > room)
        return FS_NO_ROOM;
    out.file = file;
    out.limit = (uint16_t)(file + FS_HEADER_SIZE + room);
    out.count = 0;
    out.cleared = file;
    out.pending = 0;
    out.failed = 0;
    return FS_OPENED;
}

// Gets the flash up to the address ready for programming. The file's old
// version goes whole at the first data byte; every granule up to the
// limit belongs to no other file, and is erased since it may keep bytes of
// a write that never finished.
static void fs_clear_to(uint32_t end)
{
    if (out.count == 0) {
        uint16_t old = fs_file_length(out.file);
        if (old != 0) {
            fs_erase(out.file, (uint16_t)fs_span(old));
            out.cleared = (uint16_t)(out.file + fs_span(old));
        }
    }
    while (out.cleared < end) {
        if (flash_erase_sector(out.cleared))
            out.failed = 1;
        out.cleared = (uint16_t)(out.cleared + FS_GRANULE_SIZE);
    }
}

static void fs_program(uint16_t address, uint16_t word)
{
    if (flash_write_word(address, word))
        out.failed = 1;
}

uint16_t fs_write(uint16_t file, const uint8_t *bytes, uint16_t n)
{
    if (n == 0 || (out.file != 0 && out.file != file))
        return out.file == file ? out.count : 0;
    if (out.file == 0 && fs_open(file, n) != FS_OPENED)
        return 0;
    uint32_t end = (uint32_t)file + FS_HEADER_SIZE + out.count + out.pending;
    if (end + n > out.limit)
        out.failed = 1;
    if (out.failed)
        return out.count;
    fs_clear_to(end + n);
    uint16_t i = 0;
    if (out.count == 0) {
        out.first_byte = bytes[i++];
        out.count = 1;
    }

    // Pairs are programmed at data start + count, always an even address.
    uint16_t address = (uint16_t)(file + FS_HEADER_SIZE + out.count);
    if (out.pending && i < n) {
        fs_program(address, (uint16_t)(out.pending_byte << 8 | bytes[i++]));
        address = (uint16_t)(address + 2);
        out.count = (uint16_t)(out.count + 2);
        out.pending = 0;
    }
    for (; i + 1 < n; i = (uint16_t)(i + 2)) {
        fs_program(address, (uint16_t)(bytes[i] << 8 | bytes[i + 1]));
        address = (uint16_t)(address + 2);
        out.count = (uint16_t)(out.count + 2);
    }
    if (i < n) {
        out.pending_byte = bytes[i];
        out.pending = 1;
    }
    return out.count;
}

uint16_t fs_close(uint16_t file, const uint8_t *type)
{
    if (out.file == 0 || out.file != file)
        return 0;
    if (out.count == 0) {
        out.file = 0;  // nothing written: a file of the name is as it was
        return 0;
    }
    if (!out.failed && out.pending) {
        fs_program((uint16_t)(file + FS_HEADER_SIZE + out.count),
                   (uint16_t)(out.pending_byte << 8 | 0xFF));
        out.count++;
        out.pending = 0;
    }
    uint16_t length = out.count;
    if (!out.failed) {
        fs_program((uint16_t)(file + 2), (uint16_t)(type[0] << 8 | out.first_byte));
        // The length goes last: a file is listed only once it is complete.
        if (!out.failed)
            fs_program(file, (uint16_t)((length & 0xFF) << 8 | length >> 8));
    }
    if (out.failed) {
        fs_cancel(file);
        return 0;
    }
    out.file = 0;
    return length;
}

void fs_cancel(uint16_t file)
{
    if (out.file == 0 || out.file != file)
        return;
    if (out.count != 0)
        fs_erase(file, (uint16_t)(FS_HEADER_SIZE + out.count + out.pending));
    out.file = 0;
}

int8_t fs_erase(uint16_t address, uint16_t n)
{
    return flash_erase(address, n) ? -1 : 0;
}

char fs_granule_char(uint16_t address)
{
    uint16_t index = 0;
    if (address >= FS_AREA_START) {
        index = (uint16_t)((address - FS_AREA_START) / FS_GRANULE_SIZE);
    }
    if (index > FS_LAST_GRANULE) {
        index = FS_LAST_GRANULE;
    }
    return (char)(index < 10 ? '0' + index : 'A' + index - 10);
}
