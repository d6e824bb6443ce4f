// The flash image reader and the file system on whatever the image holds:
// the input is a few operations (look a name up and read it, walk the files,
// write a file, delete one, read the parameter records) and then the image.
#include <cstring>
#include <string>

#include "app/params.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "hw/flash.h"
#include "hw/flash_fs.h"
#include "hw/param_block.h"
#include "kernel/heap.h"
#include "sim/flash_file.h"
#include "sim/sim_hooks.h"

namespace {

enum { OP_LOOKUP, OP_WALK, OP_WRITE, OP_ERASE, OP_PARAMS, OP_KINDS };
const size_t MAX_OPERATIONS = 16;

// A file found in the image lies wholly inside the file area.
void check_file(uint16_t address, uint16_t length)
{
    // Address 0 is the answer for no file, so there is no range to check and the length is not
    // looked at.
    if (address == 0)
        return;
    // The end is summed in 32 bits, so a length near 65535 cannot wrap round to a small address
    // and pass. The header counts as part of the file's room but not of its length.
    if (address < FS_AREA_START || address >= FS_AREA_END ||
        (address - FS_AREA_START) % FS_GRANULE_SIZE != 0 ||
        (uint32_t)address + FS_HEADER_SIZE + length > FS_AREA_END)
        fuzz_fault("a file reaches outside the file area");
}

char name_of(uint8_t byte)
{
    // The array's size includes the closing zero, hence the minus 1: 62 names remain, so byte 10
    // gives "A" and byte 62 gives "0" again.
    static const char names[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return names[byte % (sizeof names - 1)];
}

}  // namespace

int fuzz_flash_image(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    size_t count = in.byte() % (MAX_OPERATIONS + 1);
    uint8_t operations[MAX_OPERATIONS][3];
    // The operations are all read before the image, which is whatever remains. An input that ends
    // early fills them with zeros, each a lookup of the name "0".
    for (size_t i = 0; i < count; i++)
        for (uint8_t &b : operations[i])
            b = in.byte();
    size_t image_size;
    const uint8_t *image = in.take(in.left(), &image_size);
    static const std::string path = fuzz_directory() + "/FLASH_NE64.ini";
    fuzz_write_file(path, image, image_size);
    // The simulated flash outlives one input, so it is filled with 0xFF first; bytes of an
    // earlier, longer image would otherwise remain behind a short one.
    memset(sim_flash, 0xFF, sizeof sim_flash);
    if (flash_image_read(path) != (long)image_size)
        fuzz_fault("the image was not read");

    // As large as the whole file area, so a file that passed check_file fits and one read must
    // answer its full length.
    static uint8_t buffer[FS_AREA_END - FS_AREA_START];
    for (size_t i = 0; i < count; i++) {
        const uint8_t *op = operations[i];
        uint16_t length;
        uint8_t type;
        switch (op[0] % OP_KINDS) {
        case OP_LOOKUP: {
            uint16_t file = fs_lookup(name_of(op[1]), &length, &type);
            check_file(file, length);
            if (file && fs_read(file, 0, buffer, sizeof buffer) != length)
                fuzz_fault("a file read short");
            break;
        }
        case OP_WALK: {
            int files = 0;
            uint16_t previous = 0;
            for (uint16_t file = fs_find_next(0, &length, &type); file;
                 file = fs_find_next(file, &length, &type)) {
                check_file(file, length);
                // Addresses must rise strictly, so a chain that loops back is caught at its first
                // step backwards; the count of granules bounds the walk as well.
                if (file <= previous || ++files > (int)FS_GRANULE_COUNT)
                    fuzz_fault("the walk over the files does not end");
                previous = file;
            }
            break;
        }
        case OP_WRITE: {
            uint16_t file = fs_file_address(name_of(op[1]));
            // The size runs from 1 to 15301 bytes and is never zero: op[2] = 2 gives 121 bytes,
            // each with the value 2.
            uint16_t n = (uint16_t)(op[2] * 60 + 1);
            memset(buffer, op[2], n);
            fs_write(file, buffer, n);
            fs_close(file, &op[2]);
            uint16_t found = fs_lookup(name_of(op[1]), &length, &type);
            check_file(found, length);
            break;
        }
        case OP_ERASE: {
            uint16_t file = fs_lookup(name_of(op[1]), &length, &type);
            // The length found excludes the header, so it is added to cover the whole file.
            if (file)
                fs_erase(file, (uint16_t)(length + FS_HEADER_SIZE));
            break;
        }
        case OP_PARAMS: {
            NetParameters net;
            AppParameters app;
            uint16_t flag = op[1] & 1 ? PARAM_TEMPORARY : 0;
            param_read(PARAM_OFFSET_NET | flag, &net, sizeof net);
            param_read(PARAM_OFFSET_APP | flag, &app, sizeof app);
            // The heap is set up again before each allocation, since this operation can come up to
            // 16 times in one input.
            heap_init(heap_config, heap_area);
            app_params_allocate();
            app_params_load(op[2] & 1);
            break;
        }
        }
    }
    return 0;
}
