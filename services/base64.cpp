// Base64 encoding of stored text fields.
#include "services/base64.h"

// Packs the input three bytes at a time into a 24-bit group, whose 6-bit slices index this table.
static const char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint16_t b64_encode(const char *input, char *output)
{
    uint16_t n = 0;
    while (input[n] && input[n] != '&')
        n++;
    uint16_t out = 0;
    for (uint16_t i = 0; i < n; i += 3) {
        uint8_t left = (uint8_t)(n - i);
        // Without the uint8_t cast, a byte from 0x80 up would sign-extend over the group's upper
        // bits where char is signed.
        uint32_t group = (uint32_t)(uint8_t)input[i] << 16;
        if (left > 1)
            group |= (uint32_t)(uint8_t)input[i + 1] << 8;
        if (left > 2)
            group |= (uint8_t)input[i + 2];
        output[out++] = b64_alphabet[(group >> 18) & 0x3F];
        output[out++] = b64_alphabet[(group >> 12) & 0x3F];
        // A lone "M" makes the group 0x4D0000, slices 19 and 16, hence "TQ==".
        output[out++] = left > 1 ? b64_alphabet[(group >> 6) & 0x3F] : '=';
        output[out++] = left > 2 ? b64_alphabet[group & 0x3F] : '=';
    }
    return out;
}
