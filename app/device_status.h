// The kernel's state as the simulator's status display shows it.
#ifndef APP_DEVICE_STATUS_H
#define APP_DEVICE_STATUS_H

#include "sim/sim_hooks.h"

// Fills the status: the tick count, the heap in use and its size, and each
// scheduled task's name and state.
void app_device_status(SimDeviceStatus *status);

#endif
