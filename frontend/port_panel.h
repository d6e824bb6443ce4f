// The port panel of the window: where its pins are, and the pin under the
// mouse. Used by the main thread only.
#ifndef FRONTEND_PORT_PANEL_H
#define FRONTEND_PORT_PANEL_H

#include <cstdint>

// The port panel: lines from (PORT_PANEL_LEFT, PORT_PANEL_TOP), one per port,
// 8 label characters, then the pins from bit 7 to bit 0.
#define PORT_PANEL_LEFT 180
#define PORT_PANEL_TOP 280
#define PORT_PANEL_LINE 20
#define PORT_PANEL_LABEL 8

enum { PORT_HIT_CLICK = 0, PORT_HIT_TEST = 1, PORT_HIT_HOVER = 2 };

struct PortSimState {
    int char_width;      // of the fixed font, measured when the panel is drawn
    int hovered_port;    // -1: none
    int hovered_pin;     // 0 = bit 7
    int drawn_port;      // the hovered pin of the last description drawn
    int drawn_pin;
    uint8_t clicked_port, clicked_pin;  // sent with SIM_PORT_INPUT
};
extern PortSimState port_sim;

// Click: 2 when a pin was hit (it becomes the clicked pin); test: 1 on the
// panel; hover: 0. Off the panel the hovered port becomes -1.
int port_sim_hit(int x, int y, int mode);

#endif
