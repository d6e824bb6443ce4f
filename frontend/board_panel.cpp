/*
 * Sizes the simulator's main window and repaints it from shared state. The host loop fixes the
 * layout once at start; later it changes board_state or board_leds and invalidates the rectangle
 * concerned. board_panel_refresh then takes the invalid rectangle, clips the canvas to it, erases
 * it if asked and has board_panel_draw go through the elements, so the clip decides what reaches
 * the canvas.
 */
#include "frontend/board_panel.h"

#include <algorithm>
#include <cstring>

#include "draw/bmp.h"
#include "frontend/board_state.h"
#include "frontend/port_panel.h"
#include "sim/files.h"
#include "sim/keypad_sim.h"
#include "sim/lcd_model.h"
#include "sim/peripherals.h"
#include "sim/pin_tables.h"

// Invalidated as a whole when either LED changes, so both lamps of draw_leds must stay inside it:
// x 176 to 186 and 208 to 218, y 112 to 120.
const CanvasRect led_rect = {174, 85, 221, 140};
BoardLeds board_leds = {false, false};
char board_project_text[PROJECT_TEXT_SIZE] = "PROJECT";

namespace {

const uint32_t BLACK = CANVAS_RGB(0, 0, 0);
const int WINDOW_MIN_BOTTOM = 580;

cairo_surface_t *board_picture;
bool board_picture_tried;

const char *const port_labels[SIM_PORT_COUNT] = {
    "PORT A  ", "PORT B  ", "PORT E  ", "PORT G  ", "PORT H  ", "PORT J  ",
    "PORT K  ", "PORT L  ", "PORT S  ", "PORT T  ", "PAD7-0  ",
};

// The order of the tests is the precedence: a masked bit shows '-' whatever else is set, then
// ownership outranks direction. With value and direction 0x80, bit 7 reads '1', but 'P' once owned
// has 0x80 too.
char pin_character(uint8_t mask, uint32_t value, uint32_t direction, uint32_t owned, int bit)
{
    uint32_t b = 1u << bit;
    if (mask & b)
        return '-';
    if (owned & b)
        return value & b ? 'P' : 'p';
    if (direction & b)
        return value & b ? '1' : '0';
    return value & b ? '^' : 'v';
}

void draw_leds()
{
    const CanvasRect &l = led_rect;
    canvas_rectangle({l.left + 2, l.top + 27, l.left + 12, l.top + 35}, LED_PEN, LED_RX_ON,
                     !board_leds.rx);
    canvas_rectangle({l.left + 34, l.top + 27, l.left + 44, l.top + 35}, LED_PEN, LED_TX_ON,
                     !board_leds.tx);
}

void draw_port_panel(const CanvasRect &client)
{
    port_sim.char_width = canvas_char_width(FONT_FIXED);
    for (int port = 0; port < SIM_PORT_COUNT; port++) {
        char line[17];
        port_panel_line(port, board_state.port_value[port], board_state.port_direction[port],
                        board_state.port_owned[port], line);
        int x, y;
        port_panel_position(port, 0, x, y);
        canvas_text(x, y, line, FONT_FIXED, PORT_PANEL_TEXT, CANVAS_WINDOW_COLOUR);
    }
    // With no pin hovered the text is spaces at full width, to cover the last description: port
    // changes invalidate the panel without erasing it.
    char description[PIN_DESCRIPTION_LENGTH + 1];
    int port = port_sim.hovered_port;
    if (port >= 0 && port < SIM_PORT_COUNT)
        port_sim_describe(port, port_sim.hovered_pin, board_state.port_direction[port],
                          board_state.port_owned[port], sim_pin_function_reported[port], description);
    else
        snprintf(description, sizeof description, "%*s", PIN_DESCRIPTION_LENGTH, "");
    int y = std::max(client.top + 500, client.bottom - 20);
    canvas_text(15, y, description, FONT_FIXED, DESCRIPTION_TEXT, CANVAS_WINDOW_COLOUR);
}

}  // namespace

CanvasRect board_panel_layout()
{
    // The LCD layout comes first, as it yields both the frame that sizes the window and the top of
    // the keypad.
    int keypad_top = lcd_model_layout(BOARD_LAYOUT_WIDTH);
    const CanvasRect &frame = lcd_model.geometry.frame;
    CanvasRect window = {0, frame.top, frame.right + 20,
                         std::max(frame.bottom, WINDOW_MIN_BOTTOM)};
    keypad_sim_load(window, BOARD_LAYOUT_WIDTH, keypad_top);
    return {0, 0, window.right, window.bottom};
}

void port_panel_line(int port, uint32_t value, uint32_t direction, uint32_t owned,
                     char line[17])
{
    memcpy(line, port_labels[port], PORT_PANEL_LABEL);
    // Bit 7 is leftmost: value 0xA0, all bits outputs and none masked or owned, gives 10100000.
    for (int i = 0; i < 8; i++)
        line[PORT_PANEL_LABEL + i] =
            pin_character(port_panel_mask[port], value, direction, owned, 7 - i);
    line[16] = 0;
}

void port_panel_position(int port, int index, int &x, int &y)
{
    x = PORT_PANEL_LEFT + index * port_sim.char_width;
    y = canvas_bounds().top + PORT_PANEL_TOP + PORT_PANEL_LINE * port;
}

// Runs down to the window's bottom edge because the description of the hovered pin is drawn there,
// below the port lines.
CanvasRect port_panel_rect()
{
    CanvasRect r = canvas_bounds();
    r.top += PORT_PANEL_TOP;
    return r;
}

void board_panel_draw(const CanvasRect &paint)
{
    // board_panel_refresh already holds this lock here, so it has to be one that a thread can take
    // twice.
    CanvasLock hold(canvas_lock());
    CanvasRect client = canvas_bounds();
    int left = client.left, top = client.top;
    // With left 0 the centre is 250, so a picture 200 wide starts at x 150.
    int centre = (BOARD_LAYOUT_WIDTH - left) / 2;

    canvas_text(left + 30, top, BOARD_HEADLINE, FONT_DEFAULT, BLACK, CANVAS_WINDOW_COLOUR);
    canvas_text(left + 30, top + 18, board_state.network_status, FONT_FIXED, BLACK,
                CANVAS_WINDOW_COLOUR);
    canvas_text(left + 30, top + 36, board_project_text, FONT_FIXED, PROJECT_TEXT_COLOUR,
                CANVAS_WINDOW_COLOUR);

    if (!board_picture_tried) {
        board_picture_tried = true;  // a missing picture is not looked for again
        board_picture = bmp_load(sim_data_path(BOARD_PICTURE));
    }
    if (board_picture)
        canvas_image(centre - cairo_image_surface_get_width(board_picture) / 2, 60,
                     board_picture);
    if (paint.right > led_rect.left && paint.bottom > led_rect.top)
        draw_leds();

    draw_port_panel(client);
    // The keypad hangs 15 below the bottom the LCD reports, so the LCD is painted first.
    int lcd_bottom = lcd_model_paint(paint);
    keypad_sim_draw(left + 2 * centre, lcd_bottom + 15, paint);
}

void board_panel_refresh()
{
    CanvasLock hold(canvas_lock());
    CanvasRect r;
    bool erase;
    // Without a canvas the invalid rectangle is not even asked for.
    if (!canvas_ready() || !canvas_take_invalid(r, erase))
        return;
    canvas_clip(r);
    if (erase)
        canvas_fill(r, CANVAS_WINDOW_COLOUR);
    board_panel_draw(r);
    canvas_unclip();
    canvas_present(r);
}
