// What the host shows of the board: the port pins and the network status
// line, as the device last reported them. Used by the main thread only.
#ifndef FRONTEND_BOARD_STATE_H
#define FRONTEND_BOARD_STATE_H

#include <cstdint>

#include "sim/sim_hooks.h"

#define NETWORK_STATUS_SIZE 100

struct BoardState {
    uint32_t port_value[SIM_PORT_COUNT];
    uint32_t port_direction[SIM_PORT_COUNT];
    uint32_t port_owned[SIM_PORT_COUNT];
    char network_status[NETWORK_STATUS_SIZE];
    bool ports_changed;   // the port panel needs repainting
    bool status_changed;  // the whole window needs repainting
    bool status_quiet;  // --quiet: a changed status line is not printed on stderr
};

extern BoardState board_state;

// Stores a port's state; true (and ports_changed) when any part changed.
bool ui_port_update(uint8_t port, uint32_t value, uint32_t direction, uint32_t owned);
// Replaces the status line after its "IP " with the reported text; a
// changed line is also written to standard error.
void ui_network_status(const char *text, uint8_t length);

#endif
