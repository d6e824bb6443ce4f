// The LCD controller model driven through its bus entry, as the firmware's
// driver drives it, and drawn into a board canvas.
#include <gtest/gtest.h>

#include <string>

#include "draw/canvas.h"
#include "sim/lcd_model.h"

namespace {

class Lcd : public ::testing::Test {
protected:
    void SetUp() override
    {
        canvas_create(824, 580);
        lcd_model_layout(500);
        lcd_model_init(2, 16);
    }
    void TearDown() override { canvas_destroy(); }

    // One byte over the 4-bit bus: high nibble, then low nibble.
    static void byte(uint8_t rs, uint8_t value)
    {
        lcd_model_write(rs, value & 0xF0);
        lcd_model_write(rs, (uint8_t)(value << 4));
    }
    static void command(uint8_t value) { byte(0, value); }
    static void text(const std::string &s)
    {
        for (char c : s)
            byte(1, (uint8_t)c);
    }
    // The firmware's bring-up: three nibbles 0x3, a nibble 0x2, then bytes.
    static void bring_up()
    {
        lcd_model_write(0, 0x30);
        lcd_model_write(0, 0x30);
        lcd_model_write(0, 0x30);
        lcd_model_write(0, 0x20);
        for (uint8_t b : {0x28, 0x08, 0x01, 0x0C})
            command(b);
    }
    static uint32_t pixel(int x, int y)
    {
        CanvasLock hold(canvas_lock());
        cairo_surface_t *s = canvas_surface();
        const uint8_t *data = cairo_image_surface_get_data(s);
        return *(const uint32_t *)(data + y * cairo_image_surface_get_stride(s) + x * 4) &
               0xFFFFFF;
    }
    // The dots drawn in display cell (line, column), row by row.
    static std::vector<uint32_t> drawn_cell(int line, int column)
    {
        std::vector<uint32_t> rows;
        for (int row = 0; row < 8; row++) {
            uint32_t dots = 0;
            for (int dot = 0; dot < 5; dot++) {
                uint32_t p = pixel(439 + 22 * column + 3 * dot + 1, 75 + 43 * line + 4 * row + 2);
                EXPECT_TRUE(p == LCD_DOT || p == LCD_BACKGROUND) << std::hex << p;
                if (p == LCD_DOT)
                    dots |= 0x10 >> dot;
            }
            rows.push_back(dots);
        }
        return rows;
    }
    static std::vector<uint32_t> pattern(uint8_t code)
    {
        return std::vector<uint32_t>(lcd_charset[code], lcd_charset[code] + 8);
    }
};

TEST_F(Lcd, BringUpLeavesFourBitTwoLinesDisplayOn)
{
    bring_up();
    const LcdModel &m = lcd_model;
    EXPECT_EQ(m.interface_8bit, 0);
    EXPECT_EQ(m.line_mode, 2);
    EXPECT_EQ(m.font, 1);
    EXPECT_EQ(m.line_length, 40);
    EXPECT_EQ(m.clear_size, 104);
    EXPECT_EQ(m.display_on, 1);
    EXPECT_EQ(m.cursor_on, 0);
    EXPECT_EQ(m.high_phase, 1);
    text("Hi");
    EXPECT_EQ(m.ddram[0], 'H');
    EXPECT_EQ(m.ddram[1], 'i');
    EXPECT_EQ(drawn_cell(0, 0), pattern('H'));
    EXPECT_EQ(drawn_cell(0, 1), pattern('i'));
}

TEST_F(Lcd, AddressForty_HexStartsTheSecondLine)
{
    bring_up();
    command(0xC0);  // DDRAM address 0x40
    text("AB");
    EXPECT_EQ(lcd_model.ddram[0x40], 'A');
    EXPECT_EQ(lcd_model.ddram[0x41], 'B');
    EXPECT_EQ(drawn_cell(1, 0), pattern('A'));
    EXPECT_EQ(drawn_cell(1, 1), pattern('B'));
    EXPECT_EQ(drawn_cell(0, 0), pattern(' '));
}

TEST_F(Lcd, DecrementingWritesWrapBackToTheFirstRow)
{
    bring_up();
    command(0x04);  // entry mode: decrement, no shift
    command(0xC1);  // row 1, column 1
    text("x");
    EXPECT_EQ(lcd_model.cursor_row, 1);
    EXPECT_EQ(lcd_model.cursor_column, 0);
    text("y");
    EXPECT_EQ(lcd_model.cursor_row, 0);
    EXPECT_EQ(lcd_model.cursor_column, 39);
    text("z");  // row 0 stays row 0 on a write
    EXPECT_EQ(lcd_model.cursor_row, 0);
    EXPECT_EQ(lcd_model.cursor_column, 38);
    EXPECT_EQ(lcd_model.ddram[0x41], 'x');
    EXPECT_EQ(lcd_model.ddram[0x40], 'y');
    EXPECT_EQ(lcd_model.ddram[39], 'z');
}

TEST_F(Lcd, DisplayShiftsLeftAndFortyShiftsComeBack)
{
    bring_up();
    text("0123456789ABCDEFGH");
    command(0x18);  // display left
    for (int column = 0; column < 16; column++)
        EXPECT_EQ(drawn_cell(0, column), pattern(lcd_model.ddram[column + 1])) << column;
    for (int i = 1; i < 40; i++)
        command(0x18);
    EXPECT_EQ(lcd_model.shift_offset, 0);
    EXPECT_EQ(drawn_cell(0, 0), pattern('0'));
    command(0x1C);  // display right from 0 wraps to the line's end
    EXPECT_EQ(lcd_model.shift_offset, 39);
}

TEST_F(Lcd, CursorShiftWrapsRowsBothWays)
{
    bring_up();
    command(0x10);  // cursor left from row 0, column 0
    EXPECT_EQ(lcd_model.cursor_row, 1);
    EXPECT_EQ(lcd_model.cursor_column, 39);
    command(0x14);  // cursor right wraps to row 0
    EXPECT_EQ(lcd_model.cursor_row, 0);
    EXPECT_EQ(lcd_model.cursor_column, 0);
}

TEST_F(Lcd, CursorLeftBeforeTheFirstFunctionSetStaysInRowZero)
{
    // Line mode 0 counts as one row: the row never leaves the two bases.
    lcd_model.interface_8bit = 1;
    lcd_model_write(0, 0x10);
    EXPECT_EQ(lcd_model.cursor_row, 0);
    EXPECT_EQ(lcd_model.cursor_column, 15);
}

TEST_F(Lcd, CharacterRamMirrorsAndWrapsAtSixtyFour)
{
    bring_up();
    const uint8_t rows[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0xFF};
    command(0x40);
    for (uint8_t r : rows)
        byte(1, r);
    for (int row = 0; row < 8; row++) {
        EXPECT_EQ(lcd_charset[0][row], rows[row] & 0x1Fu);
        EXPECT_EQ(lcd_charset[8][row], rows[row] & 0x1Fu);
    }
    for (int i = 8; i < 64; i++)
        byte(1, 0x00);
    EXPECT_EQ(lcd_model.cgram_address, 0);
    byte(1, 0x11);  // the 65th row lands at address 0 again
    EXPECT_EQ(lcd_charset[0][0], 0x11u);
    EXPECT_EQ(lcd_charset[8][0], 0x11u);
}

TEST_F(Lcd, CharacterRamChangeRedrawsCellsShowingIt)
{
    bring_up();
    text(std::string(1, '\0'));
    EXPECT_EQ(drawn_cell(0, 0), pattern(0));
    command(0x40);
    for (int i = 0; i < 8; i++)
        byte(1, 0x0A);
    EXPECT_EQ(drawn_cell(0, 0), std::vector<uint32_t>(8, 0x0A));
}

TEST_F(Lcd, ClearWithTwoLinesFillsOneHundredAndFourBytes)
{
    bring_up();
    memset(lcd_model.ddram, 'x', 200);
    command(0x01);
    for (int i = 0; i < 104; i++)
        ASSERT_EQ(lcd_model.ddram[i], ' ') << i;
    EXPECT_EQ(lcd_model.ddram[104], 'x');
}

TEST_F(Lcd, UnderlineCursorOnTheCursorCell)
{
    bring_up();
    command(0x0E);  // display on, cursor on
    text("A");
    std::vector<uint32_t> cursor = pattern(' ');
    cursor[7] = 0x1F;
    EXPECT_EQ(drawn_cell(0, 1), cursor);
    EXPECT_EQ(drawn_cell(0, 0), pattern('A'));
    text("B");  // the cursor moves on and the old cell is drawn plain
    EXPECT_EQ(drawn_cell(0, 1), pattern('B'));
}

TEST_F(Lcd, RomGlyphsOfTheJapaneseSet)
{
    bring_up();
    struct Case {
        uint8_t code;
        uint32_t rows[8];
    };
    const Case cases[] = {
        // yen sign: a V over two bars on a stem
        {0x5C, {0x11, 0x0A, 0x1F, 0x04, 0x1F, 0x04, 0x04, 0x00}},
        // right arrow
        {0x7E, {0x00, 0x04, 0x02, 0x1F, 0x02, 0x04, 0x00, 0x00}},
        // small circle at the top left
        {0xDF, {0x1C, 0x14, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        command(0x80);
        byte(1, c.code);
        EXPECT_EQ(drawn_cell(0, 0), std::vector<uint32_t>(c.rows, c.rows + 8))
            << std::hex << (int)c.code;
    }
}

TEST_F(Lcd, WritesBeforeTheWindowUpdateTheStateOnly)
{
    canvas_destroy();
    bring_up();
    text("Q");
    EXPECT_EQ(lcd_model.ddram[0], 'Q');
    EXPECT_EQ(lcd_model.drawn[0][0], LCD_CELL_UNKNOWN);
}

TEST_F(Lcd, PaintDrawsEverythingAndAnswersTheFrameBottom)
{
    bring_up();
    text("Z");
    {
        CanvasLock hold(canvas_lock());
        canvas_fill(canvas_bounds(), CANVAS_WINDOW_COLOUR);
        EXPECT_EQ(lcd_model_paint({0, 0, 10, 10}), 164);  // misses the frame: nothing drawn
        EXPECT_EQ(pixel(500, 100), CANVAS_WINDOW_COLOUR);
        EXPECT_EQ(lcd_model_paint({430, 70, 440, 80}), 164);
    }
    EXPECT_EQ(drawn_cell(0, 0), pattern('Z'));
    EXPECT_EQ(pixel(500, 100), LCD_BACKGROUND);
}

}  // namespace
