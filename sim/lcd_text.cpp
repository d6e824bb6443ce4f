// The character ROM as text, for readers of the display that are not eyes.
#include <string>

#include "sim/lcd_model.h"

namespace {

// Codes 0xE0-0xFF: Greek letters, descender forms and signs.
const char *const upper_signs[32] = {
    "α", "ä", "β", "ε", "μ", "σ", "ρ", "g",  "√", "⁻¹", "j",  "ˣ",  "¢",  "£", "ñ", "ö",
    "p", "q", "θ", "∞", "Ω", "ü", "Σ", "π",  "x̄", "y",  "千", "万", "円", "÷", " ", "█",
};

std::string utf8(unsigned code_point)
{
    std::string text;
    if (code_point < 0x80) {
        text += (char)code_point;
    } else if (code_point < 0x800) {
        text += (char)(0xC0 | code_point >> 6);
        text += (char)(0x80 | (code_point & 0x3F));
    } else {
        text += (char)(0xE0 | code_point >> 12);
        text += (char)(0x80 | (code_point >> 6 & 0x3F));
        text += (char)(0x80 | (code_point & 0x3F));
    }
    return text;
}

struct RomText {
    std::string text[256];
    RomText()
    {
        for (unsigned code = 0; code < 256; code++) {
            if (code < 0x10)
                text[code] = utf8(0xFFFD);  // the firmware's own patterns
            else if (code >= 0x21 && code <= 0x7D)
                text[code] = utf8(code);
            else if (code >= 0xA1 && code <= 0xDF)
                text[code] = utf8(0xFF61 + (code - 0xA1));  // half-width katakana
            else if (code >= 0xE0)
                text[code] = upper_signs[code - 0xE0];
            else
                text[code] = " ";  // blank in the ROM
        }
        text[0x5C] = "¥";
        text[0x7E] = "→";
        text[0x7F] = "←";
    }
};

}  // namespace

const char *lcd_rom_text(uint8_t code)
{
    static const RomText rom;
    return rom.text[code].c_str();
}
