// NIC.ini: the input is the file, loaded and saved again.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "sim/files.h"
#include "sim/nic_file.h"

int fuzz_nic_file(const uint8_t *data, size_t size)
{
    sim_set_directory(fuzz_directory());
    fuzz_write_file(sim_file_path("NIC.ini"), data, size);
    int index = nic_file_load();
    // '0' is 48, so 207 is the largest index whose sum with '0' still fits in one byte (255); -1
    // is accepted as well.
    if (index < -1 || index > 255 - '0')
        fuzz_fault("NIC.ini gave an index no byte holds");
    nic_file_save();
    if (nic_file_load() != index)
        fuzz_fault("NIC.ini does not read back as it was saved");
    return 0;
}
