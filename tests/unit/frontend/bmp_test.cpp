// The picture reader on good files and on truncated and hostile ones.
#include <gtest/gtest.h>

#include <vector>

#include "draw/bmp.h"

namespace {

struct File {
    std::vector<uint8_t> b;
    void u16(size_t at, uint32_t v)
    {
        b[at] = v & 0xFF;
        b[at + 1] = v >> 8 & 0xFF;
    }
    void u32(size_t at, uint32_t v)
    {
        u16(at, v & 0xFFFF);
        u16(at + 2, v >> 16);
    }
};

// A picture with an information header: w x h pixels of `bits`, palette
// entries after the header, pixel data right after the palette.
File info_file(int w, int h, int bits, int palette)
{
    uint32_t stride = ((uint32_t)w * bits + 31) / 32 * 4;
    uint32_t offset = 54 + palette * 4;
    File f;
    f.b.assign(offset + stride * (h < 0 ? -h : h), 0);
    f.b[0] = 'B';
    f.b[1] = 'M';
    f.u32(10, offset);
    f.u32(14, 40);
    f.u32(18, (uint32_t)w);
    f.u32(22, (uint32_t)h);
    f.u16(26, 1);
    f.u16(28, bits);
    f.u32(46, palette);
    return f;
}

uint32_t pixel(cairo_surface_t *s, int x, int y)
{
    return *(uint32_t *)(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) +
                         x * 4) &
           0xFFFFFF;
}

TEST(Bmp, TwentyFourBitBottomUp)
{
    File f = info_file(3, 2, 24, 0);
    // Bottom row first: the last row of the picture, stride 12.
    f.b[54 + 0] = 0x11, f.b[54 + 1] = 0x22, f.b[54 + 2] = 0x33;        // (0, 1)
    f.b[54 + 12 + 6] = 0xFF, f.b[54 + 12 + 7] = 0, f.b[54 + 12 + 8] = 0;  // (2, 0): blue
    cairo_surface_t *s = bmp_decode(f.b.data(), f.b.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(s), 3);
    EXPECT_EQ(cairo_image_surface_get_height(s), 2);
    EXPECT_EQ(pixel(s, 0, 1), 0x332211u);
    EXPECT_EQ(pixel(s, 2, 0), 0x0000FFu);
    cairo_surface_destroy(s);
}

TEST(Bmp, PaletteTopDownAndCoreHeader)
{
    File f = info_file(2, -1, 8, 2);
    f.u32(54, 0x00FF0000);  // index 0: red
    f.u32(58, 0x0000FF00);  // index 1: green
    f.b[62] = 1;
    f.b[63] = 7;  // past the palette: black
    cairo_surface_t *s = bmp_decode(f.b.data(), f.b.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(pixel(s, 0, 0), 0x00FF00u);
    EXPECT_EQ(pixel(s, 1, 0), 0u);
    cairo_surface_destroy(s);

    File core;
    core.b.assign(14 + 12 + 2 * 3 + 4, 0);
    core.u32(10, 14 + 12 + 6);
    core.u32(14, 12);
    core.u16(18, 1);
    core.u16(20, 1);
    core.u16(22, 1);
    core.u16(24, 1);
    core.b[26 + 3] = 0xAB;  // entry 1, blue byte first: (r, g, b) = (0, 0, 0xAB)
    core.b[32] = 0x80;      // the one pixel: index 1
    s = bmp_decode(core.b.data(), core.b.size());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(pixel(s, 0, 0), 0x0000ABu);
    cairo_surface_destroy(s);
}

TEST(Bmp, EveryTruncationIsRefused)
{
    File f = info_file(5, 4, 24, 0);
    for (size_t n = 0; n < f.b.size(); n++) {
        // A copy of exactly n bytes, so a read past it is caught.
        std::vector<uint8_t> part(f.b.begin(), f.b.begin() + n);
        EXPECT_EQ(bmp_decode(part.data(), part.size()), nullptr) << n;
    }
}

TEST(Bmp, HostileHeadersAreRefused)
{
    struct Case {
        const char *what;
        size_t at;
        uint32_t value;
        bool wide;
    } cases[] = {
        {"pixels past the end", 10, 0xFFFFFFF0u, true},
        {"header past the end", 14, 0x7FFFFFFFu, true},
        {"short header", 14, 20, true},
        {"huge width", 18, 0x40000000u, true},
        {"zero width", 18, 0, true},
        {"negative width", 18, 0xFFFFFFFFu, true},
        {"zero height", 22, 0, true},
        {"most negative height", 22, 0x80000000u, true},
        {"compressed", 30, 1, true},
        {"odd bit count", 28, 16, false},
        {"two planes", 26, 2, false},
        {"oversized palette", 46, 300, true},
    };
    for (const Case &c : cases) {
        File f = info_file(4, 4, 8, 4);
        if (c.wide)
            f.u32(c.at, c.value);
        else
            f.u16(c.at, c.value);
        EXPECT_EQ(bmp_decode(f.b.data(), f.b.size()), nullptr) << c.what;
    }
}

TEST(Bmp, MissingFileGivesNoPicture)
{
    EXPECT_EQ(bmp_load("/nonexistent/keypad.bmp"), nullptr);
}

}  // namespace
