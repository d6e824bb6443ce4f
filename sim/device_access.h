// What the host reads of the running device and does to it outside the
// event table, each under the device lock so that no scheduling pass runs
// meanwhile: a look at the kernel for status displays, driving an input pin
// to a level, writing the flash image during the run.
#ifndef SIM_DEVICE_ACCESS_H
#define SIM_DEVICE_ACCESS_H

#include <cstdint>

#include "sim/sim_hooks.h"

struct DeviceStatus {
    SimDeviceStatus kernel;  // all zero when the firmware tells nothing
    uint8_t ip[4], mac[6];
    uint8_t dhcp_state;  // 0 when DHCP is not in use
};

// Asks the attached firmware; nothing of the device changes.
DeviceStatus sim_device_status();

// The outside world drives an input pin (index 0 = bit 7) low, high or
// toggles it (SIM_PIN_LOW, SIM_PIN_HIGH, SIM_PIN_TOGGLE); output pins keep
// what the firmware drives.
void sim_port_drive(uint8_t port, uint8_t pin_index, uint8_t action);

// Whether the UART's receiver is on: bytes that arrive while it is off are
// lost, as on the chip (the firmware has not set the UART up yet, or has
// switched its receiver off).
bool sim_uart_receiving(uint8_t channel);

// Writes the flash image file now, atomically; false with errno set when
// it cannot be written (the previous image is then untouched).
bool sim_flash_write_now();

#endif
