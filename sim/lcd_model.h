// The board's character LCD: a model of its HD44780-type controller on the
// 4-bit bus, drawn dot by dot into the board canvas. The firmware reaches it
// only through lcd_model_write (sim/sim_hooks.h).
#ifndef SIM_LCD_MODEL_H
#define SIM_LCD_MODEL_H

#include <stdint.h>

#include "draw/canvas.h"
#include "sim/sim_hooks.h"

#define LCD_DDRAM_SIZE 1024
#define LCD_CACHE_LINES 4
#define LCD_CACHE_CELLS 40
#define LCD_CELL_UNKNOWN 0xFFFF
#define LCD_CELL_CURSOR 0x8000

#define LCD_BACKGROUND CANVAS_RGB(60, 220, 60)
#define LCD_DOT CANVAS_RGB(0, 0, 0)
#define LCD_DOT_WIDTH 3
#define LCD_DOT_HEIGHT 4

struct LcdGeometry {
    int first_x;       // left of character column 0
    int column_step;   // from one character column to the next
    int line_top0;     // top of display line 0
    int line_step;     // from one display line to the next
    CanvasRect frame;  // the rounded frame around the cells
};

struct LcdModel {
    bool ready;
    uint8_t display_lines, visible_columns;
    uint8_t ddram[LCD_DDRAM_SIZE];
    uint8_t cursor_column, cursor_row;
    uint8_t cgram_selected, cgram_address;
    uint8_t interface_8bit;  // DL
    uint8_t high_phase, held_nibble;
    uint8_t entry_shift, increment;  // S, I/D
    uint8_t display_on, cursor_on, blink_on;  // D, C, B
    uint8_t shift_offset;
    uint8_t font;       // 1 = 5 x 8, 2 = 5 x 10
    uint8_t line_mode;  // N: 1 or 2; 0 before the first function set
    uint8_t line_length, clear_size;
    uint16_t drawn[LCD_CACHE_LINES][LCD_CACHE_CELLS];
    LcdGeometry geometry;
};

extern LcdModel lcd_model;
// Character generator: 256 patterns of 8 rows, the dots in the low 5 bits,
// bit 4 the leftmost.
extern uint32_t lcd_charset[256][8];
// Rows 7-9 of the 5 x 10 forms of codes 0xE0-0xFF.
extern const uint8_t lcd_descender[32][3];

void lcd_model_init(uint8_t lines, uint8_t columns);
void lcd_model_charset_init();
// Computes the geometry for a window of this width; answers the frame's
// bottom plus 20.
int lcd_model_layout(int window_width);
// Draws the whole display when the painted rectangle meets its frame;
// answers the frame's bottom. The caller holds the canvas lock.
int lcd_model_paint(const CanvasRect &paint);

#endif
