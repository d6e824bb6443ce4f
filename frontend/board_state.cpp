/*
 * Keeps the last reported port pins and network line in one global, and raises flags that tell the
 * painting code what has become stale.
 */
#include "frontend/board_state.h"

#include <cstdio>
#include <cstring>

BoardState board_state = {{}, {}, {}, "IP x.x.x.x : yy-yy-yy-yy-yy-yy", false, false, false};

// The state starts as all zeros, so a first report of zeros counts as unchanged.
bool ui_port_update(uint8_t port, uint32_t value, uint32_t direction, uint32_t owned)
{
    if (port >= SIM_PORT_COUNT)
        return false;
    BoardState &b = board_state;
    if (b.port_value[port] == value && b.port_direction[port] == direction &&
        b.port_owned[port] == owned)
        return false;
    b.port_value[port] = value;
    b.port_direction[port] = direction;
    b.port_owned[port] = owned;
    b.ports_changed = true;
    return true;
}

void ui_network_status(const char *text, uint8_t length)
{
    const size_t prefix = 3;  // "IP "
    // At most 100 - 3 - 1 = 96 characters fit; longer text is cut.
    size_t n = length < NETWORK_STATUS_SIZE - prefix - 1 ? length : NETWORK_STATUS_SIZE - prefix - 1;
    char *line = board_state.network_status;
    // Must be compared before the copy below overwrites the old text.
    bool changed = strlen(line) != prefix + n || memcmp(line + prefix, text, n) != 0;
    memcpy(line + prefix, text, n);
    line[prefix + n] = 0;
    board_state.status_changed = true;
    // Without a window this is where a user learns the address DHCP gave.
    if (changed && !board_state.status_quiet)
        fprintf(stderr, "devsim: %s\n", line);
}
