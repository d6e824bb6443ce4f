#include "frontend/port_panel.h"

#include "sim/sim_hooks.h"

PortSimState port_sim = {0, -1, 0, -1, 0, 0, 0};

int port_sim_hit(int x, int y, int mode)
{
    int w = port_sim.char_width;
    int xp = x - PORT_PANEL_LABEL * w;
    // The pins cover 8 characters and the 11 lines: both ends exclusive, so
    // every point inside names a pin.
    if (xp < PORT_PANEL_LEFT || xp >= PORT_PANEL_LEFT + 8 * w || y < PORT_PANEL_TOP ||
        y >= PORT_PANEL_TOP + PORT_PANEL_LINE * SIM_PORT_COUNT) {
        port_sim.hovered_port = -1;
        return 0;
    }
    if (mode == PORT_HIT_TEST)
        return 1;
    port_sim.hovered_pin = (xp - PORT_PANEL_LEFT) / w;
    port_sim.hovered_port = (y - PORT_PANEL_TOP) / PORT_PANEL_LINE;
    if (mode == PORT_HIT_HOVER)
        return 0;
    port_sim.clicked_port = (uint8_t)port_sim.hovered_port;
    port_sim.clicked_pin = (uint8_t)port_sim.hovered_pin;
    return 2;
}
