// The board's 4 x 4 keypad and the port panel's mouse handling: the keypad
// picture with its key state, the hook through which the firmware's key scan
// reads that state, and the pin under the mouse.
#ifndef SIM_KEYPAD_SIM_H
#define SIM_KEYPAD_SIM_H

#include <stdint.h>

#include "frontend/canvas.h"
#include "sim/peripherals.h"

#define KEYPAD_PICTURE "keypad.bmp"

enum { KEY_RELEASE = 0, KEY_PRESS = 1, KEY_TOGGLE = 2, KEY_TEST = 3 };

// Loads the keypad picture and enlarges the window rectangle so that the
// picture fits at (x, y) with room around it.
void keypad_sim_load(CanvasRect &window, int x, int y);
// Draws the picture at (x, y) and outlines every pressed key.
void keypad_sim_draw(int x, int y, const CanvasRect &paint);
// 1 when (x, y) lies on the keypad (and, unless testing, the state
// changed); a negative x releases every key.
int keypad_sim_hit(int x, int y, int action);
// Presses, releases or toggles one key (index column * 4 + row) as a
// click does.
void keypad_sim_set(int key, int action);
// The host key state, key index = column * 4 + row; 0 released, 1 pressed.
uint32_t *keypad_sim_state();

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
