// The pins of the device package this program is built for (112 or 80 pins,
// the compile definition DEVSIM_PACKAGE_PINS), and the pin description line
// of the board panel.
#ifndef SIM_PIN_TABLES_H
#define SIM_PIN_TABLES_H

#include <stdint.h>

#include "sim/sim_hooks.h"

#define PIN_DESCRIPTION_LENGTH 99

// The package's pin count, 112 or 80.
extern const int pin_package;

// Per port, a set bit marks a pin the package does not have.
extern const uint8_t port_panel_mask[SIM_PORT_COUNT];

// The description of a pin (index 0 = bit 7) from the port's host state and
// its row of the pin function table (index 0 = bit 0): exactly
// PIN_DESCRIPTION_LENGTH characters padded with spaces, then a terminator.
void port_sim_describe(int port, int pin_index, uint32_t direction, uint32_t owned,
                       const uint8_t function_row[8], char line[PIN_DESCRIPTION_LENGTH + 1]);

#endif
