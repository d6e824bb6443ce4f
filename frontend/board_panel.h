// The board panel: everything the main window shows, drawn into the canvas
// in one paint routine — headline, network status, project text, the board
// picture with its Ethernet LEDs, the port panel with the description of the
// hovered pin, the LCD and the keypad.
#ifndef FRONTEND_BOARD_PANEL_H
#define FRONTEND_BOARD_PANEL_H

#include <cstdint>

#include "draw/canvas.h"
#include "sim/project_text.h"

#define BOARD_PICTURE "ne64.bmp"
// The width the window's layout is computed for.
#define BOARD_LAYOUT_WIDTH 500
#define BOARD_HEADLINE "Zeltrov Ethernet Simulator with embedded TCP/IP stack running...."

#define PORT_PANEL_TEXT CANVAS_RGB(127, 0, 0)
#define PROJECT_TEXT_COLOUR CANVAS_RGB(255, 0, 0)
#define DESCRIPTION_TEXT CANVAS_RGB(0, 0, 255)
#define LED_PEN CANVAS_RGB(180, 180, 180)
#define LED_RX_ON CANVAS_RGB(0, 255, 0)
#define LED_TX_ON CANVAS_RGB(255, 0, 0)

extern const CanvasRect led_rect;

// The last drawn state of the receive and transmit LEDs.
struct BoardLeds {
    bool rx, tx;
};
extern BoardLeds board_leds;
extern char board_project_text[PROJECT_TEXT_SIZE];

// The client rectangle the window needs: the LCD's layout, then the keypad
// picture, which is loaded here.
CanvasRect board_panel_layout();
// Draws every element; the caller holds the canvas lock and has clipped it
// to the painted rectangle.
void board_panel_draw(const CanvasRect &paint);
// Draws what was invalidated since the last refresh.
void board_panel_refresh();
// The part of the window the port states and the hovered pin change.
CanvasRect port_panel_rect();
// The 16 characters of port line `port`: its label and bits 7 to 0.
void port_panel_line(int port, uint32_t value, uint32_t direction, uint32_t owned,
                     char line[17]);
// Where character `index` of port line `port` is drawn.
void port_panel_position(int port, int index, int &x, int &y);

#endif
