// The board's 4 x 4 keypad: its picture with the key state, and the hook
// through which the firmware's key scan reads that state.
#ifndef SIM_KEYPAD_SIM_H
#define SIM_KEYPAD_SIM_H

#include <stdint.h>

#include "draw/canvas.h"
#include "sim/peripherals.h"

#define KEYPAD_PICTURE "keypad.bmp"

enum { KEY_RELEASE = 0, KEY_PRESS = 1, KEY_TOGGLE = 2, KEY_TEST = 3 };

// Loads the keypad picture and enlarges the window rectangle so that the
// picture fits at (x, y) with room around it.
void keypad_sim_load(CanvasRect &window, int x, int y);
// Draws the picture at (x, y); every pressed key is drawn sunk in and
// outlined.
void keypad_sim_draw(int x, int y, const CanvasRect &paint);
// 1 when (x, y) lies on the keypad (and, unless testing, the state
// changed); a negative x releases every key.
int keypad_sim_hit(int x, int y, int action);
// Presses, releases or toggles one key (index column * 4 + row) as a
// click does.
void keypad_sim_set(int key, int action);
// The host key state, key index = column * 4 + row; 0 released, 1 pressed.
uint32_t *keypad_sim_state();

#endif
