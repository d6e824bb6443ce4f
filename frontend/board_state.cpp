#include "frontend/board_state.h"

#include <cstring>

BoardState board_state = {{}, {}, {}, "IP x.x.x.x : yy-yy-yy-yy-yy-yy", false, false};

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
    size_t n = length < NETWORK_STATUS_SIZE - prefix - 1 ? length : NETWORK_STATUS_SIZE - prefix - 1;
    memcpy(board_state.network_status + prefix, text, n);
    board_state.network_status[prefix + n] = 0;
    board_state.status_changed = true;
}
