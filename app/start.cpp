// The firmware's start.
#include "app/start.h"

#include "app/device_status.h"
#include "app/keypad.h"
#include "app/network_identity.h"
#include "app/params.h"
#include "chip/hw_target.h"
#include "hw/emac.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "sim/sim_hooks.h"
#include "stack/netif.h"

// Driver rows beyond the task input queues: the serial line, the Ethernet
// controller and one spare.
#define APP_EXTRA_DRIVERS 3

void app_start(void)
{
    hw_init();
    key_port_init();
    eth_drv_register();
    net_interface_load = app_net_params_load;
    heap_init(heap_config, heap_area);
    kernel_start(task_table, startup_task_list, APP_EXTRA_DRIVERS);
}

// The watchdog task and the key scan only look after the chip: the scan
// finds something new only after the host changed the keypad or a pin.
static uint32_t app_ticks_until_due(void)
{
    char quiet[] = {WATCHDOG_TASK, KEY_TASK, 0};
    if (sim_keypad_rows_changed)
        quiet[1] = 0;
    return kernel_ticks_until_due(quiet);
}

const SimFirmware app_firmware = {
    app_start,           hw_tick_interrupt, kernel_schedule,    app_network_identity,
    app_network_settings, app_device_status, app_ticks_until_due,
};
