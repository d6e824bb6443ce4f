// The keypad picture's hit test and the key-scan hook on the port model.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "draw/canvas.h"
#include "sim/files.h"
#include "sim/keypad_sim.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "tests/support/temp_dir.h"

namespace {

// A plain 200 x 160 24-bit picture file.
void write_keypad_picture(const std::string &path)
{
    // A row is 600 bytes, a multiple of 4, so the BMP rows need no padding.
    const int w = 200, h = 160, stride = w * 3;
    // The 54 bytes are the file header of 14 and the info header of 40. The fill makes each pixel
    // the grey 0x404040, which the outline test compares against.
    std::vector<uint8_t> b(54 + stride * h, 0x40);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = v >> (8 * i) & 0xFF;
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, (uint32_t)b.size());
    put32(6, 0);
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    // Two 16-bit fields in one write: one plane in the low half, 24 bits per pixel in the high
    // half.
    put32(26, 1 | 24 << 16);
    put32(30, 0);
    put32(34, 0);
    // The vector was filled with 0x40, so the header fields not set above must be cleared.
    for (size_t i = 38; i < 54; i++)
        b[i] = 0;
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

class Keypad : public ::testing::Test {
protected:
    TempDir temp{"keypad"};
    std::string directory = temp.path();
    CanvasRect window = {0, 62, 824, 580};

    void SetUp() override
    {
        sim_set_directory(directory);
        write_keypad_picture(directory + "/" KEYPAD_PICTURE);
        canvas_create(824, 580);
        keypad_sim_load(window, 500, 184);
        // A release at (-1, -1) lets go of all keys. The key state is global and would otherwise
        // carry over from the test before.
        keypad_sim_hit(-1, -1, KEY_RELEASE);
        CanvasLock hold(canvas_lock());
        // The hits in the tests count from this position, (500, 179), not from the 184 given to
        // the load.
        keypad_sim_draw(500, 179, canvas_bounds());
    }
    void TearDown() override
    {
        canvas_destroy();
    }
    static uint32_t key(int column, int row) { return keypad_sim_state()[column * 4 + row]; }
};

TEST_F(Keypad, LoadingEnlargesTheWindowForThePicture)
{
    CanvasRect small = {0, 0, 100, 100};
    keypad_sim_load(small, 500, 184);
    // The window grows from 100 x 100 to 720 x 419.
    EXPECT_EQ(small.right, 500 + 20 + 200);
    EXPECT_EQ(small.bottom, 184 + 75 + 160);
    EXPECT_EQ(window.right, 824);  // already large enough
    EXPECT_EQ(window.bottom, 580);
}

TEST_F(Keypad, HitFindsColumnAndRowOfTheKey)
{
    // 50 x 40 pixels per key; the key index is column * 4 + row.
    EXPECT_EQ(keypad_sim_hit(500 + 60, 179 + 5, KEY_PRESS), 1);
    // Offset (60, 5) gives column 60 / 50 = 1 and row 5 / 40 = 0, so index 4.
    EXPECT_EQ(key(1, 0), 1u);
    // The picture's last pixel: 199 / 50 = 3 and 159 / 40 = 3, index 15.
    EXPECT_EQ(keypad_sim_hit(500 + 199, 179 + 159, KEY_PRESS), 1);
    EXPECT_EQ(key(3, 3), 1u);
    EXPECT_EQ(keypad_sim_hit(500 + 60, 179 + 5, KEY_RELEASE), 1);
    EXPECT_EQ(key(1, 0), 0u);
    EXPECT_EQ(key(3, 3), 1u);  // released only where the button came up
}

TEST_F(Keypad, PointsOffTheKeysChangeNothing)
{
    EXPECT_EQ(keypad_sim_hit(499, 200, KEY_PRESS), 0);
    EXPECT_EQ(keypad_sim_hit(600, 179 + 161, KEY_PRESS), 0);
    EXPECT_EQ(keypad_sim_hit(700, 200, KEY_PRESS), 0);  // the right edge names no column
    // KEY_TEST answers that a key lies there but leaves its state alone, as the loop below
    // confirms.
    EXPECT_EQ(keypad_sim_hit(600, 200, KEY_TEST), 1);
    for (int k = 0; k < SIM_KEY_COUNT; k++)
        EXPECT_EQ(keypad_sim_state()[k], 0u) << k;
}

TEST_F(Keypad, RightClickLatchesUntilToggledOrEscape)
{
    EXPECT_EQ(keypad_sim_hit(500 + 120, 179 + 50, KEY_TOGGLE), 1);
    EXPECT_EQ(key(2, 1), 1u);
    EXPECT_EQ(keypad_sim_hit(500 + 120, 179 + 50, KEY_TOGGLE), 1);
    EXPECT_EQ(key(2, 1), 0u);
    keypad_sim_hit(500 + 120, 179 + 50, KEY_TOGGLE);
    // A second latched key, (0, 0), so that the release below has to clear more than one.
    keypad_sim_hit(500 + 10, 179 + 10, KEY_TOGGLE);
    EXPECT_EQ(keypad_sim_hit(-1, -1, KEY_RELEASE), 1);  // the Escape key
    for (int k = 0; k < SIM_KEY_COUNT; k++)
        EXPECT_EQ(keypad_sim_state()[k], 0u) << k;
}

TEST_F(Keypad, PressedKeyIsOutlined)
{
    keypad_sim_hit(500 + 120, 179 + 50, KEY_PRESS);  // column 2, row 1
    CanvasLock hold(canvas_lock());
    keypad_sim_draw(500, 179, canvas_bounds());
    cairo_surface_t *s = canvas_surface();
    auto pixel = [&](int x, int y) {
        // The stride counts bytes, hence the byte pointer and x * 4. The mask drops the top byte,
        // which holds no colour.
        return *(uint32_t *)(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) +
                             x * 4) & 0xFFFFFF;
    };
    // Centre (500 + 25 + 100, 179 + 20 + 40), 12 and 10 pixels to each side.
    EXPECT_EQ(pixel(625 - 12, 239 - 10), CANVAS_RGB(180, 180, 180));
    // With the corner above, the outline spans x 613 to 636 and y 229 to 248, 24 x 20 pixels.
    EXPECT_EQ(pixel(625 + 11, 239 + 9), CANVAS_RGB(180, 180, 180));
    // Hollow: inside is the key's face, sunk in and darker than a key that is up.
    uint32_t face = pixel(625, 239);
    EXPECT_NE(face, CANVAS_RGB(180, 180, 180));
    // Red equals blue, so the sunk face is still a grey.
    EXPECT_EQ(face >> 16, face & 0xFF);
    EXPECT_LT(face & 0xFF, 0x40u);
    EXPECT_EQ(pixel(525 - 12, 199 - 10), CANVAS_RGB(0x40, 0x40, 0x40));  // key (0, 0) is up
}

class KeyScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_init_peripherals(SIM_PORTS_ALL_HIGH);
        memset(sim_keypad_matrix, 0, sizeof sim_keypad_matrix);
        sim_keypad_matrix[2 * 4 + 1] = 1;  // column 2, row 1 pressed
    }
};

TEST_F(KeyScan, DrivenColumnPullsThePressedRowLow)
{
    // Bit 6 of port S drives column 2, and bit 5 of PORTAD reads row 1, the key pressed in SetUp.
    DDRS |= 0x40;
    PTS &= (uint8_t)~0x40;  // PS6 driven low
    sim_keypad_scan();
    EXPECT_EQ(PORTAD & 0x20, 0);     // PAD5 reads 0
    EXPECT_EQ(PORTAD & 0xD0, 0xD0);  // the other rows stay high
}

TEST_F(KeyScan, UndrivenColumnLeavesTheRows)
{
    DDRS |= 0x40;
    PTS |= 0x40;  // PS6 high
    sim_keypad_scan();
    EXPECT_EQ(PORTAD & 0xF0, 0xF0);
    DDRS &= (uint8_t)~0x40;
    PTS &= (uint8_t)~0x40;  // low but an input: not driven
    sim_keypad_scan();
    EXPECT_EQ(PORTAD & 0xF0, 0xF0);
}

TEST_F(KeyScan, ReleasedKeyOfTheDrivenColumnDrivesTheRowHigh)
{
    DDRS |= 0x40;
    PTS &= (uint8_t)~0x40;
    sim_keypad_scan();
    // The column stays low while the key goes up. The first scan left the row at 0, so the second
    // must set it back, or the key would seem held.
    sim_keypad_matrix[2 * 4 + 1] = 0;
    sim_keypad_scan();
    EXPECT_EQ(PORTAD & 0x20, 0x20);
}

}  // namespace
