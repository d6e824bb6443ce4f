// Draws the board picture ne64.bmp and the keypad picture keypad.bmp into a
// directory. Labels use the LCD's own character patterns, so the pictures
// need no font. Usage: make_pictures DIRECTORY
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/lcd_model.h"

namespace {

struct Picture {
    int width, height;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, top row first

    Picture(int w, int h, uint32_t background) : width(w), height(h), pixels(w * h, background)
    {
    }
    void fill(int left, int top, int right, int bottom, uint32_t rgb)
    {
        for (int y = top; y < bottom; y++)
            for (int x = left; x < right; x++)
                if (x >= 0 && y >= 0 && x < width && y < height)
                    pixels[y * width + x] = rgb;
    }
    void frame(int left, int top, int right, int bottom, uint32_t rgb)
    {
        fill(left, top, right, top + 1, rgb);
        fill(left, bottom - 1, right, bottom, rgb);
        fill(left, top, left + 1, bottom, rgb);
        fill(right - 1, top, right, bottom, rgb);
    }
    void disc(int cx, int cy, int radius, uint32_t rgb)
    {
        for (int y = -radius; y <= radius; y++)
            for (int x = -radius; x <= radius; x++)
                if (x * x + y * y <= radius * radius)
                    fill(cx + x, cy + y, cx + x + 1, cy + y + 1, rgb);
    }
    // Text in the LCD's 5 x 8 patterns, each dot scale x scale pixels.
    void text(int x, int y, const char *s, int scale, uint32_t rgb)
    {
        for (; *s; s++, x += 6 * scale)
            for (int row = 0; row < 8; row++)
                for (int dot = 0; dot < 5; dot++)
                    if (lcd_charset[(uint8_t)*s][row] & (0x10 >> dot))
                        fill(x + dot * scale, y + row * scale, x + (dot + 1) * scale,
                             y + (row + 1) * scale, rgb);
    }
};

void put16(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back(v & 0xFF);
    b.push_back(v >> 8 & 0xFF);
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// An uncompressed 24-bit bitmap file with an information header, bottom row
// first.
bool write_bmp(const Picture &p, const std::string &path)
{
    uint32_t stride = (p.width * 3 + 3) / 4 * 4;
    uint32_t offset = 14 + 40, size = offset + stride * p.height;
    std::vector<uint8_t> b;
    b.push_back('B');
    b.push_back('M');
    put32(b, size);
    put32(b, 0);
    put32(b, offset);
    put32(b, 40);
    put32(b, p.width);
    put32(b, p.height);
    put16(b, 1);
    put16(b, 24);
    put32(b, 0);
    put32(b, stride * p.height);
    put32(b, 2835);
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    for (int y = p.height - 1; y >= 0; y--) {
        for (int x = 0; x < p.width; x++) {
            uint32_t rgb = p.pixels[y * p.width + x];
            b.push_back(rgb & 0xFF);
            b.push_back(rgb >> 8 & 0xFF);
            b.push_back(rgb >> 16 & 0xFF);
        }
        for (uint32_t pad = p.width * 3; pad < stride; pad++)
            b.push_back(0);
    }
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), file) == b.size();
    return fclose(file) == 0 && ok;
}

const uint32_t PCB = 0x1E6B46, PCB_EDGE = 0x0F4A2E, COPPER = 0xC8A040, SILK = 0xF0F0F0;
const uint32_t METAL = 0xB8BCC0, METAL_DARK = 0x6E7378, BLACK = 0x141414;

// The board, 340 x 200, drawn centred at x = 250 and from y = 60 in the
// window, left of the LCD: the Ethernet jack's two LEDs come to lie where the
// window draws them, (176, 112)-(186, 120) and (208, 112)-(218, 120).
Picture board_picture()
{
    const int width = 340, height = 200;
    const int ox = 250 - width / 2, oy = 60;  // the picture's place in the window
    Picture p(width, height, 0xFFFFFF);
    p.fill(4, 4, width - 4, height - 4, PCB);
    p.frame(4, 4, width - 4, height - 4, PCB_EDGE);
    for (int hx : {16, width - 16})
        for (int hy : {16, height - 16}) {
            p.disc(hx, hy, 7, COPPER);
            p.disc(hx, hy, 4, 0xFFFFFF);
        }
    // Ethernet jack around the LED rectangle (174, 85)-(221, 140).
    p.fill(174 - ox - 4, 85 - oy - 8, 221 - ox + 4, 140 - oy + 4, METAL);
    p.frame(174 - ox - 4, 85 - oy - 8, 221 - ox + 4, 140 - oy + 4, METAL_DARK);
    p.fill(174 - ox + 6, 85 - oy + 2, 221 - ox - 6, 85 - oy + 20, BLACK);
    p.fill(176 - ox - 1, 112 - oy - 1, 186 - ox + 1, 120 - oy + 1, METAL_DARK);
    p.fill(208 - ox - 1, 112 - oy - 1, 218 - ox + 1, 120 - oy + 1, METAL_DARK);
    p.text(176 - ox - 1, 124 - oy, "RX", 1, BLACK);
    p.text(208 - ox - 1, 124 - oy, "TX", 1, BLACK);
    p.text(174 - ox + 6, 146 - oy, "ETH", 1, SILK);
    // Serial connector.
    p.fill(18, 40, 54, 110, METAL);
    p.frame(18, 40, 54, 110, METAL_DARK);
    p.fill(25, 50, 47, 100, BLACK);
    for (int i = 0; i < 5; i++)
        p.disc(32, 55 + i * 10, 2, COPPER);
    for (int i = 0; i < 4; i++)
        p.disc(40, 60 + i * 10, 2, COPPER);
    p.text(18, 114, "COM", 1, SILK);
    // The microcontroller.
    p.fill(175, 55, 265, 145, BLACK);
    for (int i = 0; i < 13; i++) {
        p.fill(180 + i * 6, 49, 183 + i * 6, 55, METAL);
        p.fill(180 + i * 6, 145, 183 + i * 6, 151, METAL);
        p.fill(169, 60 + i * 6, 175, 63 + i * 6, METAL);
        p.fill(265, 60 + i * 6, 271, 63 + i * 6, METAL);
    }
    p.disc(184, 64, 3, 0x3A3A3A);
    p.text(184, 90, "MC9S12", 1, SILK);
    p.text(190, 102, "NE64", 1, SILK);
    // Pin headers along the bottom edge.
    for (int i = 0; i < 26; i++) {
        p.fill(50 + i * 9, 176, 56 + i * 9, 182, BLACK);
        p.fill(52 + i * 9, 178, 54 + i * 9, 180, COPPER);
    }
    // Power jack, user LEDs, name.
    p.fill(284, 26, 320, 56, BLACK);
    p.disc(302, 41, 6, METAL_DARK);
    for (int i = 0; i < 4; i++)
        p.fill(284 + i * 10, 120, 290 + i * 10, 126, 0xE0C020);
    p.text(98, 160, "DEMO9S12NE64", 1, SILK);
    return p;
}

// The keypad, 200 x 200: four columns of four keys, labelled in the order the
// key events count them (column from the left, row from the top).
Picture keypad_picture()
{
    Picture p(200, 200, 0x2A2D33);
    p.frame(0, 0, 200, 200, 0x101114);
    static const char labels[4][5] = {"123A", "456B", "789C", "*0#D"};  // by row
    for (int row = 0; row < 4; row++)
        for (int column = 0; column < 4; column++) {
            int left = column * 50, top = row * 50;
            bool letter = column == 3;
            p.fill(left + 4, top + 4, left + 46, top + 46, letter ? 0x46326E : 0x32374A);
            p.frame(left + 4, top + 4, left + 46, top + 46, 0x121318);
            char label[2] = {labels[row][column], 0};
            // Centred: 15 x 21 pixels of glyph around the key's centre.
            p.text(left + 25 - 7, top + 25 - 10, label, 3, 0xFFFFFF);
        }
    return p;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    lcd_model_charset_init();
    std::string directory = argv[1];
    if (!write_bmp(board_picture(), directory + "/ne64.bmp") ||
        !write_bmp(keypad_picture(), directory + "/keypad.bmp")) {
        fprintf(stderr, "%s: cannot write the pictures into '%s'\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
