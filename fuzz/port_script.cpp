// The port script reader: the input is port.sim, run pass by pass to its
// end (or for a bounded number of passes), its
// commands collected rather than given to a device.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "sim/files.h"
#include "sim/port_script.h"

namespace {

size_t commands;

void count_command(uint8_t, uint8_t, const uint8_t *data, uint16_t count)
{
    if (count > PORT_SCRIPT_MAX_DATA || (count && !data))
        fuzz_fault("a command carries more data than a command holds");
    commands++;
}

}  // namespace

int fuzz_port_script(const uint8_t *data, size_t size)
{
    sim_set_directory(fuzz_directory());
    port_sim_set_action(count_command);
    fuzz_write_file(sim_file_path(PORT_SCRIPT_NAME), data, size);
    port_sim_step(true);
    // A script that waits longer than this is ended here.
    for (int pass = 0; pass < 2000; pass++)
        port_sim_step(false);
    port_sim_stop();
    return 0;
}
