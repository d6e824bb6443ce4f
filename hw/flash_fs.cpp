// The one-character-name flash file system.
#include "hw/flash_fs.h"

#include "hw/flash.h"

// Data may reach up to 0xBFFF: a file at address A holds at most
// FS_DATA_LIMIT - A bytes.
#define FS_DATA_LIMIT (FS_AREA_END - FS_HEADER_SIZE)
#define FS_LAST_GRANULE (FS_GRANULE_COUNT - 1)

// The file being written: its data start (file address + 3), the data bytes
// programmed or held so far, the first data byte (it shares its word with
// the content type and is programmed at close) and an odd byte that waits
// for its partner.
static uint16_t write_start;
static uint16_t write_count;
static uint8_t write_first_byte;
static uint8_t write_pending_byte;
static uint8_t write_pending;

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

// The existing file whose span holds the address, or 0.
static uint16_t fs_file_covering(uint32_t address, uint32_t *span)
{
    uint16_t length;
    uint8_t type;
    for (uint16_t file = fs_find_next(0, &length, &type); file != 0 && file <= address;
         file = fs_find_next(file, &length, &type)) {
        if (address < file + fs_span(length)) {
            *span = fs_span(length);
            return file;
        }
    }
    return 0;
}

// Gets the granules from the one holding `from` to the one holding the byte
// before `to` ready for programming. A file in the way is erased whole: it
// could not survive part of its data being overwritten. On the first
// granule of a file that is any file whose span holds it; on every later
// one a file that starts there (an earlier start would have held a granule
// already taken). A granule that no file holds is erased as well, since it
// may keep the bytes of a write that was never closed, and programming over
// them would fail.
static void fs_clear_granules(uint32_t from, uint32_t to, uint8_t first_granule)
{
    uint32_t granule = from & ~(uint32_t)(FS_GRANULE_SIZE - 1);
    while (granule < to) {
        uint32_t span = 0;
        uint16_t file = 0;
        if (first_granule) {
            file = fs_file_covering(granule, &span);
            first_granule = 0;
        } else if (fs_file_length((uint16_t)granule) != 0) {
            file = (uint16_t)granule;
            span = fs_span(fs_file_length(file));
        }
        if (file != 0) {
            fs_erase(file, (uint16_t)span);
            granule = file + span;
        } else {
            flash_erase_sector((uint16_t)granule);
            granule += FS_GRANULE_SIZE;
        }
    }
}

uint16_t fs_write(uint16_t file, const uint8_t *bytes, uint16_t n)
{
    uint16_t start = (uint16_t)(file + FS_HEADER_SIZE);
    uint8_t first_call = write_count == 0 || write_start != start;
    if (n == 0) {
        return first_call ? 0 : write_count;
    }
    if (first_call) {
        // A write for another file while one is open starts that file
        // afresh. The open one never gets its header: what it wrote is
        // erased, so that none of it shows up as a file later.
        if (write_count != 0) {
            fs_erase((uint16_t)(write_start - FS_HEADER_SIZE),
                     (uint16_t)(FS_HEADER_SIZE + write_count + write_pending));
        }
        write_start = start;
        write_count = 0;
        write_pending = 0;
        write_first_byte = 0;
        if ((uint32_t)start + n > FS_AREA_END) {
            return 0;
        }
        fs_clear_granules(file, (uint32_t)start + n, 1);
        write_first_byte = bytes[0];
        write_count = 1;
        bytes++;
        n--;
    } else {
        uint32_t end = (uint32_t)write_start + write_count + write_pending;
        if (end + n > FS_AREA_END) {
            return write_count;
        }
        fs_clear_granules(((end - 1) | (FS_GRANULE_SIZE - 1)) + 1, end + n, 0);
    }

    // Pairs are programmed at data start + count, always an even address.
    uint16_t address = (uint16_t)(write_start + write_count);
    uint16_t i = 0;
    if (write_pending && n > 0) {
        flash_write_word(address, (uint16_t)(write_pending_byte << 8 | bytes[0]));
        address = (uint16_t)(address + 2);
        write_count = (uint16_t)(write_count + 2);
        write_pending = 0;
        i = 1;
    }
    for (; i + 1 < n; i = (uint16_t)(i + 2)) {
        flash_write_word(address, (uint16_t)(bytes[i] << 8 | bytes[i + 1]));
        address = (uint16_t)(address + 2);
        write_count = (uint16_t)(write_count + 2);
    }
    if (i < n) {
        write_pending_byte = bytes[i];
        write_pending = 1;
    }
    return write_count;
}

uint16_t fs_close(uint16_t file, const uint8_t *type)
{
    if (write_count == 0 || write_start != file + FS_HEADER_SIZE) {
        return 0;
    }
    if (write_pending) {
        flash_write_word((uint16_t)(write_start + write_count),
                         (uint16_t)(write_pending_byte << 8 | 0xFF));
        write_count++;
    }
    flash_write_word((uint16_t)(file + 2), (uint16_t)(type[0] << 8 | write_first_byte));
    uint16_t length = write_count;
    write_start = 0;
    write_count = 0;
    write_pending = 0;
    // The length goes last: a file is listed only once it is complete.
    if (flash_write_word(file, (uint16_t)((length & 0xFF) << 8 | length >> 8))) {
        return 0;
    }
    return length;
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
