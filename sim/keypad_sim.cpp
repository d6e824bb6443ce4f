#include "sim/keypad_sim.h"

#include "draw/bmp.h"
#include "sim/files.h"
#include "sim/registers.h"

namespace {

cairo_surface_t *picture;
CanvasRect keypad_rect = {0, 0, 0, 0};
uint32_t key_state[SIM_KEY_COUNT];

int picture_width()
{
    return cairo_image_surface_get_width(picture);
}

int picture_height()
{
    return cairo_image_surface_get_height(picture);
}

// A held key is drawn sunk in, as a pressed button: its quarter of the
// picture moved down and to the right by PRESS_DEPTH, darkened, with a
// shadow along its upper and left edges.
const int PRESS_DEPTH = 2;
const uint32_t PRESS_SHADOW = CANVAS_RGB(0, 0, 0);
const double PRESS_DARKEN = 0.3;

void draw_pressed(int x, int y, int column, int row)
{
    int kw = picture_width() / 4, kh = picture_height() / 4;
    int from_x = kw * column, from_y = kh * row;
    CanvasRect cell = {x + from_x, y + from_y, x + from_x + kw, y + from_y + kh};
    canvas_image_part(cell, picture, from_x - PRESS_DEPTH, from_y - PRESS_DEPTH);
    canvas_fill({cell.left, cell.top, cell.right, cell.top + PRESS_DEPTH}, PRESS_SHADOW);
    canvas_fill({cell.left, cell.top, cell.left + PRESS_DEPTH, cell.bottom}, PRESS_SHADOW);
    canvas_shade(cell, PRESS_SHADOW, PRESS_DARKEN);
}

}  // namespace

void keypad_sim_load(CanvasRect &window, int x, int y)
{
    if (picture)
        cairo_surface_destroy(picture);
    picture = bmp_load(sim_data_path(KEYPAD_PICTURE));
    keypad_rect = {0, 0, 0, 0};
    if (!picture)
        return;
    if (window.right < x + 20 + picture_width())
        window.right = x + 20 + picture_width();
    if (window.bottom < y + 75 + picture_height())
        window.bottom = y + 75 + picture_height();
}

void keypad_sim_draw(int x, int y, const CanvasRect &paint)
{
    if (!picture)
        return;
    int width = picture_width(), height = picture_height();
    canvas_image(x, y, picture);
    keypad_rect = {x, y, x + width, y + height};
    if (paint.right <= x || paint.bottom <= y)
        return;
    const uint32_t pen = CANVAS_RGB(180, 180, 180);
    for (int key = 0; key < SIM_KEY_COUNT; key++) {
        if (!key_state[key])
            continue;
        int column = key / 4, row = key % 4;
        draw_pressed(x, y, column, row);
        int cx = x + width / 8 + width / 4 * column;
        int cy = y + height / 8 + height / 4 * row;
        canvas_rectangle({cx - width / 16, cy - height / 16, cx + width / 16, cy + height / 16},
                         pen, 0, true);
    }
}

int keypad_sim_hit(int x, int y, int action)
{
    if (x < 0) {
        for (uint32_t &key : key_state)
            key = 0;
        canvas_invalidate(keypad_rect, false);
        return 1;
    }
    const CanvasRect &r = keypad_rect;
    if (canvas_rect_empty(r) || x < r.left || x > r.right || y < r.top || y > r.bottom)
        return 0;
    if (action == KEY_TEST)
        return 1;
    int width = r.right - r.left, height = r.bottom - r.top;
    int column = 0, row = 0;
    while (column < 4 && !(x - r.left < width / 4 * (column + 1)))
        column++;
    while (row < 4 && !(y - r.top < height / 4 * (row + 1)))
        row++;
    if (column == 4 || row == 4)
        return 0;
    keypad_sim_set(column * 4 + row, action);
    return 1;
}

void keypad_sim_set(int key, int action)
{
    if (key < 0 || key >= SIM_KEY_COUNT)
        return;
    uint32_t &state = key_state[key];
    state = action == KEY_TOGGLE ? !state : (uint32_t)action;
    canvas_invalidate(keypad_rect, false);
}

uint32_t *keypad_sim_state()
{
    return key_state;
}

void sim_keypad_scan(void)
{
    sim_keypad_rows_changed = 0;
    // The refresh's change flag waits for the next report.
    sim_port_change_pending |= (uint8_t)sim_port_refresh();
    for (int column = 0; column < 4; column++) {
        uint8_t bit = (uint8_t)(0x10 << column);
        if (!(DDRS & bit) || (PTS & bit))
            continue;  // not driven low
        for (int row = 0; row < 4; row++) {
            // Row r is port AD bit 4 + r, pin index 3 - r.
            uint8_t level = sim_keypad_matrix[column * 4 + row] ? SIM_PIN_LOW : SIM_PIN_HIGH;
            sim_port_input(PORT_AD, (uint8_t)(3 - row), level);
        }
    }
}
