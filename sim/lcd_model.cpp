#include "sim/lcd_model.h"

#include <string.h>

#include "sim/recording.h"

LcdModel lcd_model;
uint32_t lcd_charset[256][8];

namespace {

struct Glyph {
    uint8_t code;
    const char *rows;  // rows of five dots from the top, '#' lit; missing rows are blank
};

// The A00 character set of the controller's ROM: ASCII with the yen sign at
// 0x5C and arrows at 0x7E/0x7F, katakana and punctuation from 0xA1, Greek
// and mathematical signs from 0xE0. Codes not listed are blank.
const Glyph rom_glyphs[] = {
    {0x21, "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#.."},
    {0x22, ".#.#. .#.#. .#.#. ..... ..... ..... ....."},
    {0x23, ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#."},
    {0x24, "..#.. .#### #.#.. .###. ..#.# ####. ..#.."},
    {0x25, "##... ##..# ...#. ..#.. .#... #..## ...##"},
    {0x26, ".##.. #..#. #.#.. .#... #.#.# #..#. .##.#"},
    {0x27, ".##.. ..#.. .#... ..... ..... ..... ....."},
    {0x28, "...#. ..#.. .#... .#... .#... ..#.. ...#."},
    {0x29, ".#... ..#.. ...#. ...#. ...#. ..#.. .#..."},
    {0x2A, "..... ..#.. #.#.# .###. #.#.# ..#.. ....."},
    {0x2B, "..... ..#.. ..#.. ##### ..#.. ..#.. ....."},
    {0x2C, "..... ..... ..... ..... .##.. ..#.. .#..."},
    {0x2D, "..... ..... ..... ##### ..... ..... ....."},
    {0x2E, "..... ..... ..... ..... ..... .##.. .##.."},
    {0x2F, "..... ....# ...#. ..#.. .#... #.... ....."},
    {0x30, ".###. #...# #..## #.#.# ##..# #...# .###."},
    {0x31, "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###."},
    {0x32, ".###. #...# ....# ...#. ..#.. .#... #####"},
    {0x33, "##### ...#. ..#.. ...#. ....# #...# .###."},
    {0x34, "...#. ..##. .#.#. #..#. ##### ...#. ...#."},
    {0x35, "##### #.... ####. ....# ....# #...# .###."},
    {0x36, "..##. .#... #.... ####. #...# #...# .###."},
    {0x37, "##### ....# ...#. ..#.. .#... .#... .#..."},
    {0x38, ".###. #...# #...# .###. #...# #...# .###."},
    {0x39, ".###. #...# #...# .#### ....# ...#. .##.."},
    {0x3A, "..... .##.. .##.. ..... .##.. .##.. ....."},
    {0x3B, "..... .##.. .##.. ..... .##.. ..#.. .#..."},
    {0x3C, "...#. ..#.. .#... #.... .#... ..#.. ...#."},
    {0x3D, "..... ..... ##### ..... ##### ..... ....."},
    {0x3E, ".#... ..#.. ...#. ....# ...#. ..#.. .#..."},
    {0x3F, ".###. #...# ....# ...#. ..#.. ..... ..#.."},
    {0x40, ".###. #...# ....# .##.# #.#.# #.#.# .###."},
    {0x41, ".###. #...# #...# #...# ##### #...# #...#"},
    {0x42, "####. #...# #...# ####. #...# #...# ####."},
    {0x43, ".###. #...# #.... #.... #.... #...# .###."},
    {0x44, "###.. #..#. #...# #...# #...# #..#. ###.."},
    {0x45, "##### #.... #.... ####. #.... #.... #####"},
    {0x46, "##### #.... #.... ####. #.... #.... #...."},
    {0x47, ".###. #...# #.... #.### #...# #...# .####"},
    {0x48, "#...# #...# #...# ##### #...# #...# #...#"},
    {0x49, ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###."},
    {0x4A, "..### ...#. ...#. ...#. ...#. #..#. .##.."},
    {0x4B, "#...# #..#. #.#.. ##... #.#.. #..#. #...#"},
    {0x4C, "#.... #.... #.... #.... #.... #.... #####"},
    {0x4D, "#...# ##.## #.#.# #.#.# #...# #...# #...#"},
    {0x4E, "#...# #...# ##..# #.#.# #..## #...# #...#"},
    {0x4F, ".###. #...# #...# #...# #...# #...# .###."},
    {0x50, "####. #...# #...# ####. #.... #.... #...."},
    {0x51, ".###. #...# #...# #...# #.#.# #..#. .##.#"},
    {0x52, "####. #...# #...# ####. #.#.. #..#. #...#"},
    {0x53, ".#### #.... #.... .###. ....# ....# ####."},
    {0x54, "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#.."},
    {0x55, "#...# #...# #...# #...# #...# #...# .###."},
    {0x56, "#...# #...# #...# #...# #...# .#.#. ..#.."},
    {0x57, "#...# #...# #...# #.#.# #.#.# #.#.# .#.#."},
    {0x58, "#...# #...# .#.#. ..#.. .#.#. #...# #...#"},
    {0x59, "#...# #...# #...# .#.#. ..#.. ..#.. ..#.."},
    {0x5A, "##### ....# ...#. ..#.. .#... #.... #####"},
    {0x5B, ".###. .#... .#... .#... .#... .#... .###."},
    {0x5C, "#...# .#.#. ##### ..#.. ##### ..#.. ..#.."},
    {0x5D, ".###. ...#. ...#. ...#. ...#. ...#. .###."},
    {0x5E, "..#.. .#.#. #...# ..... ..... ..... ....."},
    {0x5F, "..... ..... ..... ..... ..... ..... #####"},
    {0x60, ".#... ..#.. ...#. ..... ..... ..... ....."},
    {0x61, "..... ..... .###. ....# .#### #...# .####"},
    {0x62, "#.... #.... #.##. ##..# #...# #...# ####."},
    {0x63, "..... ..... .###. #.... #.... #...# .###."},
    {0x64, "....# ....# .##.# #..## #...# #...# .####"},
    {0x65, "..... ..... .###. #...# ##### #.... .###."},
    {0x66, "..##. .#..# .#... ###.. .#... .#... .#..."},
    {0x67, "..... .#### #...# #...# .#### ....# .###."},
    {0x68, "#.... #.... #.##. ##..# #...# #...# #...#"},
    {0x69, "..#.. ..... .##.. ..#.. ..#.. ..#.. .###."},
    {0x6A, "...#. ..... ..##. ...#. ...#. #..#. .##.."},
    {0x6B, "#.... #.... #..#. #.#.. ##... #.#.. #..#."},
    {0x6C, ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###."},
    {0x6D, "..... ..... ##.#. #.#.# #.#.# #...# #...#"},
    {0x6E, "..... ..... #.##. ##..# #...# #...# #...#"},
    {0x6F, "..... ..... .###. #...# #...# #...# .###."},
    {0x70, "..... ..... ####. #...# ####. #.... #...."},
    {0x71, "..... ..... .##.# #..## .#### ....# ....#"},
    {0x72, "..... ..... #.##. ##..# #.... #.... #...."},
    {0x73, "..... ..... .###. #.... .###. ....# ####."},
    {0x74, ".#... .#... ###.. .#... .#... .#..# ..##."},
    {0x75, "..... ..... #...# #...# #...# #..## .##.#"},
    {0x76, "..... ..... #...# #...# #...# .#.#. ..#.."},
    {0x77, "..... ..... #...# #...# #.#.# #.#.# .#.#."},
    {0x78, "..... ..... #...# .#.#. ..#.. .#.#. #...#"},
    {0x79, "..... ..... #...# #...# .#### ....# .###."},
    {0x7A, "..... ..... ##### ...#. ..#.. .#... #####"},
    {0x7B, "...#. ..#.. ..#.. .#... ..#.. ..#.. ...#."},
    {0x7C, "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.."},
    {0x7D, ".#... ..#.. ..#.. ...#. ..#.. ..#.. .#..."},
    {0x7E, "..... ..#.. ...#. ##### ...#. ..#.. ....."},
    {0x7F, "..... ..#.. .#... ##### .#... ..#.. ....."},
    {0xA1, "..... ..... ..... ..... ###.. #.#.. ###.."},
    {0xA2, "..### ..#.. ..#.. ..#.. ..... ..... ....."},
    {0xA3, "..... ..... ..... ..#.. ..#.. ..#.. ###.."},
    {0xA4, "..... ..... ..... ..... #.... .#... ..#.."},
    {0xA5, "..... ..... ..... .##.. .##.. ..... ....."},
    {0xA6, "..... ##### ....# ##### ....# ...#. ..#.."},
    {0xA7, "..... ..... ##### ....# ..##. ..#.. .#..."},
    {0xA8, "..... ..... ...#. ..#.. .##.. #.#.. ..#.."},
    {0xA9, "..... ..... ..#.. ##### #...# ....# ..##."},
    {0xAA, "..... ..... ..... ##### ..#.. ..#.. #####"},
    {0xAB, "..... ..... ...#. ##### ..##. .#.#. #..#."},
    {0xAC, "..... ..... .#... ##### .#..# .#.#. .#..."},
    {0xAD, "..... ..... ..... .###. ...#. ...#. #####"},
    {0xAE, "..... ..... ####. ...#. ####. ...#. ####."},
    {0xAF, "..... ..... ..... #.#.# #.#.# ....# ..##."},
    {0xB0, "..... ..... ..... ##### ..... ..... ....."},
    {0xB1, "##### ....# ..#.# ..##. ..#.. ..#.. .#..."},
    {0xB2, "....# ...#. ..#.. .##.. #.#.. ..#.. ..#.."},
    {0xB3, "..#.. ##### #...# #...# ....# ...#. ..#.."},
    {0xB4, "..... ##### ..#.. ..#.. ..#.. ..#.. #####"},
    {0xB5, "...#. ##### ...#. ..##. .#.#. #..#. ...#."},
    {0xB6, ".#... ##### .#..# .#..# .#..# .#..# #..#."},
    {0xB7, "..#.. ##### ..#.. ##### ..#.. ..#.. ..#.."},
    {0xB8, "..... .#### .#..# #...# ....# ...#. .##.."},
    {0xB9, ".#... .#### #..#. ...#. ...#. ...#. ..#.."},
    {0xBA, "..... ##### ....# ....# ....# ....# #####"},
    {0xBB, ".#.#. ##### .#.#. .#.#. ...#. ..#.. .#..."},
    {0xBC, "..... ##... ....# ##..# ....# ...#. ###.."},
    {0xBD, "..... ##### ....# ...#. ..#.. .#.#. #...#"},
    {0xBE, ".#... ##### .#..# .#.#. .#... .#... ..###"},
    {0xBF, "..... #...# #...# .#..# ....# ...#. .##.."},
    {0xC0, "..... .#### .#..# #.### ....# ...#. .##.."},
    {0xC1, "...#. ###.. ..#.. ##### ..#.. ..#.. .#..."},
    {0xC2, "..... #.#.# #.#.# #.#.# ....# ...#. ..#.."},
    {0xC3, ".###. ..... ##### ..#.. ..#.. ..#.. .#..."},
    {0xC4, ".#... .#... .#... .##.. .#.#. .#... .#..."},
    {0xC5, "..#.. ..#.. ##### ..#.. ..#.. .#... #...."},
    {0xC6, "..... .###. ..... ..... ..... ..... #####"},
    {0xC7, "..... ##### ....# .#.#. ..#.. .#.#. #...."},
    {0xC8, "..#.. ##### ...#. ..#.. .###. #.#.# ..#.."},
    {0xC9, "...#. ...#. ...#. ...#. ..#.. .#... #...."},
    {0xCA, "..... ..#.. ...#. #...# #...# #...# #...#"},
    {0xCB, "#.... #.... ##### #.... #.... #.... .####"},
    {0xCC, "..... ##### ....# ....# ...#. ..#.. .#..."},
    {0xCD, "..... .#... #.#.. ...#. ....# ..... ....."},
    {0xCE, "..#.. ##### ..#.. ..#.. #.#.# #.#.# ..#.."},
    {0xCF, "..... ##### ....# ...#. .#.#. ..#.. ...#."},
    {0xD0, "..... .###. ..... .###. ..... .###. ....#"},
    {0xD1, "..... ..#.. .#... #.... #...# ##### ....#"},
    {0xD2, "..... ....# ....# .#.#. ..#.. .#.#. #...."},
    {0xD3, "..... ##### .#... ##### .#... .#... ..###"},
    {0xD4, ".#... .#... ##### .#..# .#.#. .#... .#..."},
    {0xD5, "..... .###. ...#. ...#. ...#. ...#. #####"},
    {0xD6, "..... ##### ....# ##### ....# ....# #####"},
    {0xD7, ".###. ..... ##### ....# ....# ...#. ..#.."},
    {0xD8, "#..#. #..#. #..#. #..#. ....# ...#. ..#.."},
    {0xD9, "..... ..#.. #.#.. #.#.. #.#.# #.#.# #.##."},
    {0xDA, "..... #.... #.... #...# #..#. #.#.. ##..."},
    {0xDB, "..... ##### #...# #...# #...# #...# #####"},
    {0xDC, "..... ##### #...# #...# ....# ...#. ..#.."},
    {0xDD, "..... ##... ....# ....# ...#. ..#.. ##..."},
    {0xDE, "..#.. #..#. .#... ..... ..... ..... ....."},
    {0xDF, "###.. #.#.. ###.. ..... ..... ..... ....."},
    {0xE0, "..... ..... .#..# #.#.# #..#. #..#. .##.#"},
    {0xE1, ".#.#. ..... .###. ....# .#### #...# .####"},
    {0xE2, "..... .###. #...# ####. #...# ####. #.... #...."},
    {0xE3, "..... ..... .###. #.... .##.. #.... .###."},
    {0xE4, "..... ..... #...# #...# #...# ##..# #.##. #...."},
    {0xE5, "..... ..... .#### #.#.. #...# #...# .###."},
    {0xE6, "..... ..... .###. #...# #...# ####. #.... #...."},
    {0xE7, "..... ..... .#### #...# #...# .#### ....# .###."},
    {0xE8, "..... ..... ..### ..#.. ..#.. #.#.. .#..."},
    {0xE9, "..... ....# ###.# ....# ..... ..... ....."},
    {0xEA, "...#. ..... ..##. ...#. ...#. ...#. ...#. .##.."},
    {0xEB, "..... #.#.. .#... #.#.. ..... ..... ....."},
    {0xEC, "..... ..#.. .#### #.#.. #.#.. .#### ..#.."},
    {0xED, "..#.. .#.#. .#... ###.. .#... ##..# #.##."},
    {0xEE, ".###. ..... #.##. ##..# #...# #...# #...#"},
    {0xEF, ".#.#. ..... .###. #...# #...# #...# .###."},
    {0xF0, "..... ..... ####. #...# #...# ####. #.... #...."},
    {0xF1, "..... ..... .#### #...# #...# .#### ....# ....#"},
    {0xF2, ".###. #...# #...# ##### #...# #...# .###."},
    {0xF3, "..... ..... .#.#. #.#.# #.#.# .#.#. ....."},
    {0xF4, "..... .###. #...# #...# #...# .#.#. ##.##"},
    {0xF5, ".#.#. ..... #...# #...# #...# #..## .##.#"},
    {0xF6, "##### #.... .#... ..#.. .#... #.... #####"},
    {0xF7, "..... ..... ##### .#.#. .#.#. .#.#. #..##"},
    {0xF8, "##### ..... #...# .#.#. ..#.. .#.#. #...#"},
    {0xF9, "..... ..... #...# #...# #...# .#### ....# .###."},
    {0xFA, "..... ....# ####. .#... ##### ..#.. ..#.."},
    {0xFB, "..... ##### .#... .#### .#..# .#..# #..##"},
    {0xFC, "..... ##### #.#.# ##### #...# #...# #...#"},
    {0xFD, "..... ..#.. ..... ##### ..... ..#.. ....."},
    {0xFF, "##### ##### ##### ##### ##### ##### ##### #####"},
};

// Codes 0x00-0x0F (character generator RAM and its mirror) before the
// firmware writes them.
const uint8_t cgram_fill[8] = {0x1F, 0x1B, 0x15, 0x1B, 0x15, 0x1B, 0x15, 0x1F};

// Display line start addresses, and the DDRAM address of each cursor row.
const uint8_t line_start[4] = {0x00, 0x40, 0x14, 0x54};
const uint8_t row_base[2] = {0x00, 0x40};

// Rows per character cell: 8 for 5 x 8 (the cursor in the last), 11 for
// 5 x 10 (ten dot rows, then the cursor row).
const int ROWS_5X8 = 8;
const int ROWS_5X10 = 11;

void forget_cache()
{
    memset(lcd_model.drawn, 0xFF, sizeof lcd_model.drawn);
}

uint8_t cursor_rows()
{
    // Before the first function set the line mode is 0: one row.
    return lcd_model.line_mode ? lcd_model.line_mode : 1;
}

void offset_left()
{
    LcdModel &m = lcd_model;
    m.shift_offset = m.shift_offset + 1 > m.line_length - 1 ? 0 : m.shift_offset + 1;
}

void offset_right()
{
    LcdModel &m = lcd_model;
    m.shift_offset = m.shift_offset == 0 ? m.line_length - 1 : m.shift_offset - 1;
}

void cursor_right()
{
    LcdModel &m = lcd_model;
    if (m.cursor_column + 1 > m.line_length - 1) {
        m.cursor_column = 0;
        m.cursor_row = m.cursor_row + 1 >= cursor_rows() ? 0 : m.cursor_row + 1;
    } else {
        m.cursor_column++;
    }
}

// A shift command wraps from row 0 to the last row; a data write with
// decrement stays in row 0.
void cursor_left(bool wrap_rows)
{
    LcdModel &m = lcd_model;
    if (m.cursor_column > 0) {
        m.cursor_column--;
        return;
    }
    m.cursor_column = m.line_length - 1;
    if (m.cursor_row > 0)
        m.cursor_row--;
    else if (wrap_rows)
        m.cursor_row = cursor_rows() - 1;
}

void command(uint8_t byte)
{
    LcdModel &m = lcd_model;
    if (byte & 0x80) {  // set DDRAM address
        m.cgram_selected = 0;
        uint8_t a = byte - 0x80;
        m.cursor_row = 0;
        if (m.line_mode == 2 && a >= 0x40) {
            m.cursor_row = 1;
            a -= 0x40;
        }
        m.cursor_column = a;
    } else if (byte & 0x40) {  // set CGRAM address
        m.cgram_selected = 1;
        m.cgram_address = byte - 0x40;
    } else if (byte & 0x20) {  // function set
        uint8_t font = (byte & 0x04) && !(byte & 0x08) ? 2 : 1;
        if (font != m.font)
            forget_cache();  // every cell changes its shape
        m.font = font;
        m.line_mode = byte & 0x08 ? 2 : 1;
        m.interface_8bit = byte & 0x10 ? 1 : 0;
        m.line_length = 40;
        m.clear_size = m.line_mode == 1 ? 80 : 104;
    } else if (byte & 0x10) {  // cursor or display shift
        bool display = byte & 0x08, right = byte & 0x04;
        if (display)
            right ? offset_right() : offset_left();
        else
            right ? cursor_right() : cursor_left(true);
    } else if (byte & 0x08) {  // display control
        uint8_t d = byte & 0x04 ? 1 : 0, c = byte & 0x02 ? 1 : 0;
        if (d != m.display_on || c != m.cursor_on)
            forget_cache();
        m.display_on = d;
        m.cursor_on = c;
        m.blink_on = byte & 0x01;
    } else if (byte & 0x04) {  // entry mode
        m.entry_shift = byte & 0x01;
        m.increment = byte & 0x02 ? 1 : 0;
    } else if (byte & 0x02) {  // return home
        m.cursor_column = m.cursor_row = 0;
        m.increment = 1;
        m.shift_offset = 0;
    } else if (byte & 0x01) {  // clear display
        memset(m.ddram, 0x20, m.clear_size);
        m.cursor_column = m.cursor_row = 0;
        m.shift_offset = 0;
        m.increment = 1;
        m.cgram_selected = 0;
        forget_cache();
    }
}

void data_write(uint8_t byte)
{
    LcdModel &m = lcd_model;
    if (m.cgram_selected) {
        uint8_t pattern = m.cgram_address / 8, row = m.cgram_address % 8;
        lcd_charset[pattern][row] = byte & 0x1F;
        lcd_charset[pattern + 8][row] = byte & 0x1F;  // codes 8-15 mirror 0-7
        m.cgram_address = (m.cgram_address + 1) & 0x3F;
        forget_cache();  // cells showing the pattern must be drawn anew
        return;
    }
    m.ddram[row_base[m.cursor_row] + m.cursor_column] = byte;
    if (m.entry_shift)
        m.increment ? offset_left() : offset_right();
    if (m.increment)
        cursor_right();
    else
        cursor_left(false);
}

uint32_t cell_row(uint8_t code, int row)
{
    if (lcd_model.font == 1 || row < 7)
        return lcd_charset[code][row];
    if (row == ROWS_5X10 - 1)
        return 0;  // the cursor row
    if (code >= 0xE0)
        return lcd_descender[code - 0xE0][row - 7];
    return row == 7 ? lcd_charset[code][7] : 0;
}

CanvasRect cell_rect(int line, int column)
{
    const LcdGeometry &g = lcd_model.geometry;
    int rows = lcd_model.font == 1 ? ROWS_5X8 : ROWS_5X10;
    int x = g.first_x + g.column_step * column, y = g.line_top0 + g.line_step * line;
    return {x, y, x + 5 * LCD_DOT_WIDTH, y + rows * LCD_DOT_HEIGHT};
}

void draw_cell(int line, int column, uint8_t code, bool underline)
{
    CanvasRect cell = cell_rect(line, column);
    int rows = lcd_model.font == 1 ? ROWS_5X8 : ROWS_5X10;
    for (int row = 0; row < rows; row++) {
        uint32_t dots = underline && row == rows - 1 ? 0x1F : cell_row(code, row);
        for (int dot = 0; dot < 5; dot++) {
            int x = cell.left + dot * LCD_DOT_WIDTH, y = cell.top + row * LCD_DOT_HEIGHT;
            canvas_fill({x, y, x + LCD_DOT_WIDTH, y + LCD_DOT_HEIGHT},
                        dots & (0x10 >> dot) ? LCD_DOT : LCD_BACKGROUND);
        }
    }
}

// In 1-line mode the odd display lines show nothing.
bool line_shown(int line)
{
    return !(lcd_model.line_mode == 1 && (line & 1));
}

// The DDRAM address shown in a visible column of a display line: the line's
// start moved by the display shift, wrapping within the line.
int visible_address(int line, int column)
{
    const LcdModel &m = lcd_model;
    int base = row_base[line % 2];
    return base + (line_start[line] + m.shift_offset + column - base) % m.line_length;
}

int cursor_address()
{
    return row_base[lcd_model.cursor_row] + lcd_model.cursor_column;
}

// Draws the cells whose character changed since they were last drawn, and
// the cursor cell; the caller holds the canvas lock.
void redraw()
{
    LcdModel &m = lcd_model;
    if (!m.ready || !m.geometry.first_x || !canvas_ready())
        return;  // no window yet
    CanvasRect changed = {0, 0, 0, 0};
    int cursor = cursor_address();
    for (int line = 0; line < m.display_lines && line < LCD_CACHE_LINES; line++) {
        if (!line_shown(line))
            continue;
        for (int column = 0; column < m.visible_columns && column < LCD_CACHE_CELLS; column++) {
            int f = visible_address(line, column);
            bool cursor_cell = f == cursor && (m.cursor_on || m.blink_on);
            uint8_t code = m.ddram[f];
            if (cursor_cell || m.drawn[line][column] != code) {
                m.drawn[line][column] = code | (cursor_cell ? LCD_CELL_CURSOR : 0);
                draw_cell(line, column, code, cursor_cell && m.cursor_on);
                changed = canvas_rect_union(changed, cell_rect(line, column));
            }
        }
    }
    if (!canvas_rect_empty(changed))
        canvas_present(changed);
}

uint32_t parse_row(const char *dots)
{
    uint32_t row = 0;
    for (int i = 0; i < 5; i++)
        if (dots[i] == '#')
            row |= 0x10 >> i;
    return row;
}

}  // namespace

// The 5 x 10 forms' lower rows: the descenders of g, j, p, q, y, beta, mu,
// rho, and the full block.
const uint8_t lcd_descender[32][3] = {
    {0, 0, 0}, {0, 0, 0}, {0x10, 0x10, 0}, {0, 0, 0},           // E0 alpha, E1, E2 beta, E3
    {0x10, 0x10, 0}, {0, 0, 0}, {0x10, 0x10, 0}, {0x01, 0x11, 0x0E},  // E4 mu, E5, E6 rho, E7 g
    {0, 0, 0}, {0, 0, 0}, {0x02, 0x12, 0x0C}, {0, 0, 0},        // E8, E9, EA j, EB
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},                 // EC-EF
    {0x10, 0x10, 0}, {0x01, 0x01, 0}, {0, 0, 0}, {0, 0, 0},     // F0 p, F1 q, F2, F3
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},                 // F4-F7
    {0, 0, 0}, {0x01, 0x11, 0x0E}, {0, 0, 0}, {0, 0, 0},        // F8, F9 y, FA, FB
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0x1F, 0x1F, 0x1F},        // FC-FE, FF block
};

void lcd_model_charset_init()
{
    memset(lcd_charset, 0, sizeof lcd_charset);
    for (int code = 0; code < 16; code++)
        for (int row = 0; row < 8; row++)
            lcd_charset[code][row] = cgram_fill[row];
    for (const Glyph &g : rom_glyphs) {
        const char *p = g.rows;
        for (int row = 0; row < 8 && *p; row++) {
            lcd_charset[g.code][row] = parse_row(p);
            p += p[5] ? 6 : 5;
        }
    }
}

void lcd_model_init(uint8_t lines, uint8_t columns)
{
    CanvasLock hold(canvas_lock());
    LcdModel &m = lcd_model;
    LcdGeometry geometry = m.geometry;  // the layout is the window's, kept
    memset(&m, 0, sizeof m);
    m.geometry = geometry;
    m.display_lines = lines;
    m.visible_columns = columns;
    memset(m.ddram, 0x20, sizeof m.ddram);
    m.high_phase = 1;
    m.increment = 1;
    m.font = 1;
    m.line_length = columns;
    forget_cache();
    lcd_model_charset_init();
    m.ready = true;
}

int lcd_model_layout(int window_width)
{
    CanvasLock hold(canvas_lock());
    LcdGeometry &g = lcd_model.geometry;
    g.first_x = window_width * 7 / 8 + 2;
    g.column_step = 22;
    g.line_top0 = 75;
    g.line_step = 43;
    g.frame = {g.first_x - 13, 62, g.first_x + 365, 164};
    return g.frame.bottom + 20;
}

// The controller state is changed under the canvas lock as well: the host
// thread paints from it while the firmware may write on another thread.
void lcd_model_write(uint8_t rs, uint8_t value)
{
    const uint8_t nibble[2] = {rs, value};
    recording_output(OUTPUT_LCD, nibble, sizeof nibble);
    CanvasLock hold(canvas_lock());
    LcdModel &m = lcd_model;
    if (!m.ready)
        return;
    uint8_t byte = value;
    if (!m.interface_8bit) {
        if (m.high_phase) {
            m.held_nibble = value & 0xF0;
            m.high_phase = 0;
            return;
        }
        byte = m.held_nibble | value >> 4;
        m.high_phase = 1;
    }
    if (rs)
        data_write(byte);
    else
        command(byte);
    redraw();
}

int lcd_model_paint(const CanvasRect &paint)
{
    CanvasLock hold(canvas_lock());
    const LcdGeometry &g = lcd_model.geometry;
    if (lcd_model.ready && canvas_rect_meets(paint, g.frame)) {
        forget_cache();
        canvas_round_rectangle(g.frame, 5, LCD_BACKGROUND);
        redraw();
    }
    return g.frame.bottom;
}

LcdView lcd_model_view()
{
    CanvasLock hold(canvas_lock());
    const LcdModel &m = lcd_model;
    LcdView view = {};
    if (!m.ready)
        return view;
    view.lines = m.display_lines < LCD_CACHE_LINES ? m.display_lines : LCD_CACHE_LINES;
    view.columns = m.visible_columns < LCD_CACHE_CELLS ? m.visible_columns : LCD_CACHE_CELLS;
    for (int line = 0; line < view.lines; line++)
        for (int column = 0; column < view.columns; column++) {
            uint8_t code = line_shown(line) ? m.ddram[visible_address(line, column)] : 0x20;
            view.codes[line][column] = code;
            memcpy(view.glyphs[line][column], lcd_charset[code], sizeof view.glyphs[0][0]);
        }
    view.cursor_row = m.cursor_row;
    view.cursor_column = m.cursor_column;
    view.display_on = m.display_on;
    view.cursor_on = m.cursor_on;
    view.blink_on = m.blink_on;
    return view;
}
