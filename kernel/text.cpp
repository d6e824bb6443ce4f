// Byte, text and number helpers, the text forms of addresses and the
// debug text output.
#include "kernel/text.h"

#include <stddef.h>

#include "kernel/driver.h"

// Handle 1 is an input queue until the application opens its serial port;
// that driver ignores writes, so early debug text is dropped.
uint8_t debug_handle = 1;

void *mem_set(void *destination, uint8_t byte, uint16_t length)
{
    uint8_t *d = (uint8_t *)destination;
    for (uint16_t i = 0; i < length; i++) {
        d[i] = byte;
    }
    return destination;
}

void *mem_copy(void *destination, const void *source, uint16_t length)
{
    uint8_t *d = (uint8_t *)destination;
    const uint8_t *s = (const uint8_t *)source;
    for (uint16_t i = 0; i < length; i++) {
        d[i] = s[i];
    }
    return destination;
}

uint8_t mem_compare(const void *a, const void *b, uint16_t length)
{
    const uint8_t *x = (const uint8_t *)a;
    const uint8_t *y = (const uint8_t *)b;
    for (uint16_t i = 0; i < length; i++) {
        if (x[i] != y[i]) {
            return 1;
        }
    }
    return 0;
}

char *text_copy(char *destination, const char *source)
{
    while ((*destination++ = *source++) != 0) {
    }
    return destination;
}

uint16_t text_length(const char *text)
{
    uint16_t length = 0;
    while (text[length] != 0) {
        length++;
    }
    return length;
}

uint8_t text_equal(const char *a, const char *b)
{
    for (; *a == *b; a++, b++) {
        if (*a == 0) {
            return 0;
        }
    }
    return 1;
}

uint8_t text_has_control(const char *text, uint16_t length)
{
    for (uint16_t i = 0; i < length; i++) {
        uint8_t c = (uint8_t)text[i];
        if (c < 0x20 || c == 0x7F) {
            return 1;
        }
    }
    return 0;
}

// The case flip applies to any code from "A" up, not only to letters. A
// flipped pattern character is never NUL, so a shorter text stops the
// comparison at its NUL.
uint16_t text_prefix_nocase(const char *text, const char *pattern)
{
    const uint8_t *t = (const uint8_t *)text;
    const uint8_t *p = (const uint8_t *)pattern;
    uint16_t i = 0;
    for (; p[i] != 0; i++) {
        uint8_t c = p[i];
        if (t[i] == c) {
            continue;
        }
        if (c >= 0x61) {
            c -= 0x20;
        } else if (c >= 0x41) {
            c += 0x20;
        }
        if (t[i] != c) {
            return 0;
        }
    }
    return i;
}

char *format_decimal(uint32_t value, uint8_t flags, char *destination)
{
    if (destination == NULL) {
        // Longest text: space, sign, ten digits, NUL. The NUL is always
        // written here, debug_write needs it.
        char buffer[16];
        format_decimal(value, (uint8_t)(flags & ~FMT_NO_NUL), buffer);
        debug_write(buffer);
        return NULL;
    }
    char *p = destination;
    if (flags & FMT_LEAD_SPACE) {
        *p++ = ' ';
        flags &= (uint8_t)~FMT_SPACE_PAD;
    }
    if ((flags & FMT_SIGNED) && (int32_t)value < 0) {
        *p++ = '-';
        value = 0u - value;
    }
    uint32_t divisor = 1000000000;
    uint8_t started = 0;
    while (value != 0) {
        while (divisor > value) {
            divisor /= 10;
            if (started) {
                *p++ = '0';
            } else if (divisor == 1) {
                if (flags & FMT_ZERO_PAD) {
                    *p++ = '0';
                } else if (flags & FMT_SPACE_PAD) {
                    *p++ = ' ';
                }
            }
        }
        started = 1;
        *p++ = (char)('0' + value / divisor);
        value %= divisor;
        divisor /= 10;
    }
    if (started) {
        // The zeros after the last non-zero digit.
        for (; divisor != 0; divisor /= 10) {
            *p++ = '0';
        }
    } else if (flags & FMT_SPACE_PAD) {
        *p++ = ' ';
    } else {
        if (flags & FMT_ZERO_PAD) {
            *p++ = '0';
        }
        *p++ = '0';
    }
    if (!(flags & FMT_NO_NUL)) {
        *p = 0;
    }
    return p;
}

char *format_hex(uint32_t value, uint8_t flags, char *destination)
{
    uint8_t bytes = flags & FMT_BYTES_MASK;
    if (bytes > 4) {
        bytes = 4;
    }
    char ten = (flags & FMT_UPPER) ? 'A' : 'a';
    char *p = destination;
    if (flags & FMT_LEAD_SPACE) {
        *p++ = ' ';
    }
    if (flags & FMT_HEX_PREFIX) {
        *p++ = '0';
        *p++ = 'x';
    }
    for (int shift = bytes * 8 - 4; shift >= 0; shift -= 4) {
        uint8_t digit = (uint8_t)((value >> shift) & 0x0F);
        *p++ = (char)(digit < 10 ? '0' + digit : ten + digit - 10);
    }
    if (!(flags & FMT_NO_NUL)) {
        *p++ = 0;
    }
    return p;
}

void debug_write_hex(uint32_t value, uint8_t flags)
{
    // Longest text: space, "0x", eight digits, NUL.
    char buffer[12];
    format_hex(value, (uint8_t)(flags & ~FMT_NO_NUL), buffer);
    debug_write(buffer);
}

uint32_t parse_decimal(const char *text)
{
    uint32_t value = 0;
    for (const uint8_t *p = (const uint8_t *)text; *p >= '0'; p++) {
        value = value * 10 + (uint8_t)(*p - '0');
    }
    return value;
}

uint32_t parse_hex(const char *text)
{
    const uint8_t *p = (const uint8_t *)text;
    while (*p == ' ') {
        p++;
    }
    uint32_t value = 0;
    for (; *p >= '0'; p++) {
        uint8_t digit = (uint8_t)(*p - '0');
        if (*p > '9') {
            // "a".."f" and "A".."F" both land on 10..15.
            digit = (uint8_t)(digit - 0x27) & 0x0F;
        }
        value = value * 16 + digit;
    }
    return value;
}

// ":" lies above "0" and would otherwise be taken as a digit.
static uint8_t mac_ends_group(char c)
{
    return (uint8_t)c < '0' || c == ':';
}

// The destination is written only when all six groups are good. When the
// text ends right after the sixth group the result is its NUL, so that a
// caller reading on from the result stays inside the text.
char *mac_from_text(char *text, uint8_t *destination)
{
    uint8_t mac[6];
    char *p = text;
    for (uint8_t group = 0; group < 6; group++) {
        char *start = p;
        for (; !mac_ends_group(*p); p++) {
            if (p - start == 2) {
                return NULL;
            }
        }
        if (p == start) {
            return NULL;
        }
        // parse_hex would read on over ":"; the group is cut off for it.
        char separator = *p;
        *p = 0;
        mac[group] = (uint8_t)parse_hex(start);
        *p = separator;
        // At the NUL the position stays: a further group is empty and fails.
        if (separator != 0) {
            p++;
        }
    }
    mem_copy(destination, mac, 6);
    return p;
}

char *mac_to_text(const uint8_t *mac, char *destination)
{
    char *p = destination;
    for (uint8_t i = 0; i < 6; i++) {
        if (i != 0) {
            *p++ = '-';
        }
        p = format_hex(mac[i], 1 | FMT_NO_NUL, p);
    }
    *p++ = 0;
    return p;
}

// As mac_from_text: the destination is written only when all four groups
// are good, and a text that ends after the fourth group gives its NUL.
char *ip_from_text(const char *text, uint8_t *destination)
{
    uint8_t ip[4];
    const char *p = text;
    for (uint8_t group = 0; group < 4; group++) {
        const char *start = p;
        for (; (uint8_t)*p > '.'; p++) {
            if (p - start == 3) {
                return NULL;
            }
        }
        if (p == start) {
            return NULL;
        }
        // The separator is below "0", so parse_decimal stops at it.
        ip[group] = (uint8_t)parse_decimal(start);
        // At the NUL the position stays: a further group is empty and fails.
        if (*p != 0) {
            p++;
        }
    }
    mem_copy(destination, ip, 4);
    return (char *)p;
}

const char *ip_from_text_strict(const char *text, uint8_t *destination)
{
    uint8_t ip[4];
    const char *p = text;
    for (uint8_t group = 0; group < 4; group++) {
        if (group != 0 && *p++ != '.')
            return NULL;
        uint16_t number = 0;
        uint8_t digits = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (++digits > 3)
                return NULL;
            number = (uint16_t)(number * 10 + (*p - '0'));
        }
        if (digits == 0 || number > 255)
            return NULL;
        ip[group] = (uint8_t)number;
    }
    mem_copy(destination, ip, 4);
    return p;
}

static int8_t hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return (int8_t)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (int8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (int8_t)(c - 'A' + 10);
    return -1;
}

const char *mac_from_text_strict(const char *text, uint8_t *destination)
{
    uint8_t mac[6];
    const char *p = text;
    char separator = 0;
    for (uint8_t group = 0; group < 6; group++) {
        if (group == 1 && (*p == '-' || *p == ':'))
            separator = *p;
        if (group != 0 && (!separator || *p++ != separator))
            return NULL;
        uint8_t value = 0, digits = 0;
        for (int8_t d; (d = hex_digit(*p)) >= 0; p++) {
            if (++digits > 2)
                return NULL;
            value = (uint8_t)(value << 4 | d);
        }
        if (digits == 0)
            return NULL;
        mac[group] = value;
    }
    // A seventh group, or a separator of the other kind, is not the end.
    if (*p == separator || *p == '-' || *p == ':' || hex_digit(*p) >= 0)
        return NULL;
    mem_copy(destination, mac, 6);
    return p;
}

char *ip_to_text(const uint8_t *ip, char *destination)
{
    char *p = destination;
    for (uint8_t i = 0; i < 4; i++) {
        if (i != 0) {
            *p++ = '.';
        }
        p = format_decimal(ip[i], 0, p);
    }
    return p;
}

uint16_t text_write(const char *text, uint8_t handle)
{
    uint16_t length = text_length(text);
    if (length == 0) {
        return 0;
    }
    return driver_write(handle, text, length);
}

uint16_t debug_write(const char *text)
{
    return text_write(text, debug_handle);
}
