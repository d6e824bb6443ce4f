// The few points where the firmware calls into the simulator.
#ifndef SIM_SIM_HOOKS_H
#define SIM_SIM_HOOKS_H

#include <stdint.h>

// Ports in the order every per-port table uses.
enum {
    PORT_A, PORT_B, PORT_E, PORT_G, PORT_H, PORT_J, PORT_K, PORT_L, PORT_S, PORT_T, PORT_AD,
    SIM_PORT_COUNT
};

// Sets the register image to its reset values, loads the persisted flash and
// takes the level the outside world drives on each port's pins.
void sim_init_peripherals(const uint8_t inputs[SIM_PORT_COUNT]);

#endif
