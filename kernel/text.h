// Byte, text and number helpers, the text forms of addresses and the
// debug text output. Plain loops, no tables, no allocation.
#ifndef KERNEL_TEXT_H
#define KERNEL_TEXT_H

#include <stdint.h>

// Formatting flags shared by format_decimal and format_hex.
#define FMT_SIGNED 0x01       // decimal: negative values get "-"
#define FMT_BYTES_MASK 0x07   // hex: number of bytes to print (5..7 count as 4)
#define FMT_ZERO_PAD 0x02     // decimal: below 10 gets a leading "0"
#define FMT_SPACE_PAD 0x04    // decimal: below 10 gets a leading space
#define FMT_LEAD_SPACE 0x10   // one space first
#define FMT_UPPER 0x20        // hex: A-F in upper case
#define FMT_NO_NUL 0x40       // do not write the terminating NUL
#define FMT_HEX_PREFIX 0x80   // hex: "0x" before the digits

extern uint8_t debug_handle;

void *mem_set(void *destination, uint8_t byte, uint16_t length);
void *mem_copy(void *destination, const void *source, uint16_t length);
uint8_t mem_compare(const void *a, const void *b, uint16_t length);

char *text_copy(char *destination, const char *source);
uint16_t text_length(const char *text);
uint8_t text_equal(const char *a, const char *b);
uint16_t text_prefix_nocase(const char *text, const char *pattern);
// 1 when one of the text's first length bytes is a control character (below
// a space, a zero byte among them, or DEL). A stored text that goes into a
// line of a dialogue or a page (a mail address, a name) must hold none: a CR
// or LF in it would end the line early and start a command or header of its
// own.
uint8_t text_has_control(const char *text, uint16_t length);

char *format_decimal(uint32_t value, uint8_t flags, char *destination);
char *format_hex(uint32_t value, uint8_t flags, char *destination);
void debug_write_hex(uint32_t value, uint8_t flags);
uint32_t parse_decimal(const char *text);
uint32_t parse_hex(const char *text);

char *mac_from_text(char *text, uint8_t *destination);
char *mac_to_text(const uint8_t *mac, char *destination);
char *ip_from_text(const char *text, uint8_t *destination);
char *ip_to_text(const uint8_t *ip, char *destination);
// Strict readers for an address a user gives (a web form, a tool's
// argument): the address alone, in digits, with one kind of separator and
// IP groups up to 255. (The readers above keep the low byte of a larger
// group and read on past a stray character, as the command line always
// has.) Answer the first character after the address, or NULL; the
// destination is written only for a whole address.
const char *ip_from_text_strict(const char *text, uint8_t *destination);
const char *mac_from_text_strict(const char *text, uint8_t *destination);

uint16_t text_write(const char *text, uint8_t handle);
uint16_t debug_write(const char *text);

#endif
