// The board canvas of a headless run, written with the screenshot option:
// the LCD's dots where its geometry puts them, the port panel's characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/board_panel.h"
#include "frontend/host_loop.h"
#include "frontend/port_panel.h"
#include "sim/keypad_sim.h"
#include "sim/lcd_model.h"
#include "tests/support/temp_dir.h"

namespace {

struct Image {
    cairo_surface_t *surface;
    uint32_t at(int x, int y) const
    {
        return *(const uint32_t *)(cairo_image_surface_get_data(surface) +
                                   y * cairo_image_surface_get_stride(surface) + x * 4) &
               0xFFFFFF;
    }
};

// A character as the canvas draws it, alone on a fresh canvas.
std::vector<uint32_t> rendered(char c, uint32_t colour, int w, int h)
{
    canvas_create(w, h);
    CanvasLock hold(canvas_lock());
    char text[2] = {c, 0};
    canvas_text(0, 0, text, FONT_FIXED, colour, CANVAS_WINDOW_COLOUR);
    Image image = {canvas_surface()};
    std::vector<uint32_t> pixels;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pixels.push_back(image.at(x, y));
    return pixels;
}

std::vector<uint32_t> cut(const Image &image, int left, int top, int w, int h)
{
    std::vector<uint32_t> pixels;
    for (int y = top; y < top + h; y++)
        for (int x = left; x < left + w; x++)
            pixels.push_back(image.at(x, y));
    return pixels;
}

class BoardDrawing : public ::testing::Test {
protected:
    TempDir temp{"board"};
    std::string directory = temp.path();
    HostOptions options;

    void SetUp() override
    {
        options.directory = directory;
        options.fast = true;
        options.screenshot = directory + "/shot.png";
    }

    static void passes(int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(host_pass(), RUN_GOING);
    }
};

TEST_F(BoardDrawing, ScreenshotShowsTheLcdTextAndThePortPanel)
{
    // The application greets on the LCD; the display starts moving 14 ticks
    // after its second line is written.
    host_start(options);
    passes(12);
    ASSERT_EQ(host_finish(RUN_NORMAL), 0);
    const std::string line0 = "Hi Zeltrov!", line1(16, '*');

    Image shot = {cairo_image_surface_create_from_png(options.screenshot.c_str())};
    ASSERT_EQ(cairo_surface_status(shot.surface), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(shot.surface), 824);
    EXPECT_EQ(cairo_image_surface_get_height(shot.surface), 580);

    const std::string lines[2] = {line0, line1};
    for (int line = 0; line < 2; line++) {
        for (int column = 0; column < 16; column++) {
            uint8_t code = column < (int)lines[line].size() ? lines[line][column] : ' ';
            int left = 439 + 22 * column, top = 75 + 43 * line;
            for (int y = top; y < top + 32; y++) {
                for (int x = left; x < left + 15; x++) {
                    bool dot = lcd_charset[code][(y - top) / 4] & (0x10 >> (x - left) / 3);
                    ASSERT_EQ(shot.at(x, y), dot ? LCD_DOT : LCD_BACKGROUND)
                        << "line " << line << " column " << column << " at " << x << "," << y;
                }
                // The gap to the next character is background.
                for (int x = left + 15; x < left + 22 && x < 787; x++)
                    ASSERT_EQ(shot.at(x, y), LCD_BACKGROUND) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(shot.at(430, 110), LCD_BACKGROUND);  // inside the frame, left of the cells
    EXPECT_EQ(shot.at(420, 110), CANVAS_WINDOW_COLOUR);  // outside it
    EXPECT_EQ(shot.at(250, 160), CANVAS_WINDOW_COLOUR);  // no board picture in the directory

    // Port H, 112-pin package: bit 7 is '-', bit 6 an input reading 1.
    int w = port_sim.char_width, h = canvas_line_height(FONT_FIXED);
    ASSERT_GT(w, 0);
    int x7, x6, y;
    port_panel_position(PORT_H, 8, x7, y);
    port_panel_position(PORT_H, 9, x6, y);
    std::vector<uint32_t> bit7 = cut(shot, x7, y, w, h), bit6 = cut(shot, x6, y, w, h);
    EXPECT_EQ(bit7, rendered('-', PORT_PANEL_TEXT, w, h));
    EXPECT_EQ(bit6, rendered('^', PORT_PANEL_TEXT, w, h));
    EXPECT_NE(bit6, rendered('-', PORT_PANEL_TEXT, w, h));
    cairo_surface_destroy(shot.surface);
}

TEST_F(BoardDrawing, ScreenshotThatCannotBeWrittenFailsTheRun)
{
    options.screenshot = directory + "/missing/shot.png";
    host_start(options);
    passes(1);
    EXPECT_EQ(host_finish(RUN_NORMAL), 2);
}

}  // namespace
