/*
 * Checks the kernel's memory, text, number and address routines against exact results, mostly from
 * tables whose failing input is printed. Output buffers are often filled with a marker byte first,
 * so that a write past the expected end, or on a failed parse, shows up. The position a routine
 * returns is part of its contract and differs between routines: format_decimal and ip_to_text
 * answer the NUL itself, while text_copy, format_hex and mac_to_text answer the byte behind it.
 * The address parsers answer null on failure. The tests share no state and can run in any order.
 */
#include "kernel/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// mem_compare tells equal (0) from different (1) and gives no order: a starts with the smaller
// byte, yet the result is 1. Zero bytes compare as equal.
TEST(TextMemory, SetCopyCompare)
{
    uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    uint8_t b[6];
    EXPECT_EQ(mem_set(b, 0xAA, sizeof b), b);
    for (uint8_t byte : b) {
        EXPECT_EQ(byte, 0xAA);
    }
    EXPECT_EQ(mem_compare(a, b, 6), 1);
    EXPECT_EQ(mem_copy(b, a, 5), b);
    EXPECT_EQ(b[5], 0xAA);  // nothing past the length
    EXPECT_EQ(mem_compare(a, b, 5), 0);
    EXPECT_EQ(mem_compare(a, b, 6), 1);
    EXPECT_EQ(mem_compare(a, b, 0), 0);
}

TEST(TextStrings, CopyReturnsPastTheNul)
{
    // Eight bytes leave room to see that the byte behind the NUL is untouched. Since the result
    // lies past the NUL, a caller that appends has to step back one byte.
    char out[8];
    std::memset(out, 'X', sizeof out);
    char *end = text_copy(out, "abc");
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(end, out + 4);
    EXPECT_EQ(out[4], 'X');
    EXPECT_EQ(text_copy(out, ""), out + 1);
    EXPECT_EQ(out[0], 0);
}

TEST(TextStrings, Length)
{
    EXPECT_EQ(text_length(""), 0);
    EXPECT_EQ(text_length("Content-Type:"), 13);
}

// Despite its name, text_equal answers 0 for equal texts and 1 for different ones. Each prefix
// pair is tried both ways round, so stopping at the end of just one text would be noticed.
TEST(TextStrings, Equal)
{
    struct Case {
        const char *a, *b;
        uint8_t result;
    };
    const Case cases[] = {
        {"ab", "abc", 1}, {"abc", "ab", 1}, {"abc", "abc", 0},
        {"", "", 0},      {"", "a", 1},     {"abc", "abd", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text_equal(c.a, c.b), c.result) << c.a << " / " << c.b;
    }
}

// A match answers the pattern's length, which is the offset of what follows: 5 for "pass " leads
// to "secret". 0 means no match, which is also the answer for an empty pattern.
TEST(TextStrings, PrefixIgnoringCase)
{
    struct Case {
        const char *text, *pattern;
        uint16_t result;
    };
    const Case cases[] = {
        {"Content-Type: text/html", "content-type:", 13},
        {"GET", "get ", 0},  // text shorter than the pattern
        {"get /index.htm", "GET ", 4},
        {"PASS secret", "pass ", 5},
        {"POST", "PUT", 0},
        {"anything", "", 0},  // an empty pattern never matches
        {"", "a", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text_prefix_nocase(c.text, c.pattern), c.result)
            << c.text << " / " << c.pattern;
    }
}

TEST(TextStrings, ControlCharacters)
{
    struct Case {
        std::string text;
        uint8_t result;
    };
    // Bytes from 0x80 up must not count as control characters; where char is signed they are
    // negative, and a plain comparison with a space would flag them. The last entry gives its
    // length because a string built from the bare literal would stop at the zero byte.
    const Case cases[] = {
        {"lab@example.test", 0},
        {"", 0},
        {"Caf\xc3\xa9 ~", 0},  // bytes above DEL are text
        {"lab@example.test\r\nRCPT TO: <x@y>", 1},
        {"board\nBcc: x@y", 1},
        {"a\rb", 1},
        {"tab\there", 1},
        {"del\x7f", 1},
        {"\x1b[2J", 1},
        {std::string("a\0b", 3), 1},  // a zero byte inside the length
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text_has_control(c.text.data(), (uint16_t)c.text.size()), c.result) << c.text;
    }
    // Only the given bytes count: a line end past them is not in the text.
    EXPECT_EQ(text_has_control("board@ne64\r\n", 10), 0);
    EXPECT_EQ(text_has_control("board@ne64\r\n", 11), 1);
}

TEST(TextFormat, Decimal)
{
    struct Case {
        uint32_t value;
        uint8_t flags;
        const char *text;
    };
    // Padding fills up to two digits, so 7 becomes "07" while 100 is unchanged, and a minus sign
    // goes before the padding. The value 0x80000000 is an edge case: its magnitude, 2147483648,
    // does not fit a signed 32-bit number.
    const Case cases[] = {
        {0, 0, "0"},
        {0, FMT_ZERO_PAD, "00"},
        {0, FMT_SPACE_PAD, " "},  // a single space, no digit
        {0, FMT_LEAD_SPACE | FMT_SPACE_PAD, " 0"},  // the lead space cancels the pad
        {7, FMT_ZERO_PAD, "07"},
        {7, FMT_SPACE_PAD, " 7"},
        {7, FMT_LEAD_SPACE | FMT_ZERO_PAD, " 07"},
        {25, FMT_ZERO_PAD, "25"},
        {10, 0, "10"},
        {100, FMT_ZERO_PAD, "100"},
        {1005, 0, "1005"},
        {1000000000, 0, "1000000000"},
        {4294967295u, 0, "4294967295"},
        {(uint32_t)-12, FMT_SIGNED, "-12"},
        {(uint32_t)-7, FMT_SIGNED | FMT_ZERO_PAD, "-07"},
        {(uint32_t)-12, 0, "4294967284"},  // unsigned without the flag
        {0x80000000u, FMT_SIGNED, "-2147483648"},
        {12, FMT_SIGNED, "12"},
    };
    for (const Case &c : cases) {
        char out[20];
        std::memset(out, 'X', sizeof out);
        char *end = format_decimal(c.value, c.flags, out);
        // The cast prints the flags as a number; a uint8_t would come out as a character.
        EXPECT_STREQ(out, c.text) << c.value << " flags " << int(c.flags);
        // A result at the NUL lets the caller write the next piece of text there directly.
        EXPECT_EQ(end, out + std::strlen(c.text)) << "the result is the NUL's position";
    }
}

TEST(TextFormat, DecimalWithoutNul)
{
    char out[8];
    std::memset(out, 'X', sizeof out);
    char *end = format_decimal(42, FMT_NO_NUL, out);
    EXPECT_EQ(end, out + 2);
    // Three bytes are taken by length, since there is no NUL to stop at; the 'X' shows that none
    // was written.
    EXPECT_EQ(std::string(out, 3), "42X");
}

TEST(TextFormat, Hex)
{
    struct Case {
        uint32_t value;
        uint8_t flags;
        const char *text;
    };
    // The low bits of the flags give the number of bytes, each printed as two digits: 0x1234 with
    // 3 becomes "001234". The lead space comes before the prefix, and FMT_UPPER changes the digits
    // but not the "x".
    const Case cases[] = {
        {0x1A2B, FMT_HEX_PREFIX | 2, "0x1a2b"},
        {0xAB, FMT_UPPER | 1, "AB"},
        {0xAB, 1, "ab"},
        {0x12345678, 1, "78"},  // only the low bytes
        {0x12345678, 4, "12345678"},
        {0x12345678, 7, "12345678"},  // 5..7 count as 4
        {0x1234, FMT_LEAD_SPACE | 3, " 001234"},
        {0xDEADBEEF, FMT_LEAD_SPACE | FMT_HEX_PREFIX | FMT_UPPER | 4, " 0xDEADBEEF"},
    };
    for (const Case &c : cases) {
        char out[16];
        std::memset(out, 'X', sizeof out);
        char *end = format_hex(c.value, c.flags, out);
        EXPECT_STREQ(out, c.text) << std::hex << c.value << " flags " << int(c.flags);
        EXPECT_EQ(end, out + std::strlen(c.text) + 1) << "the result is past the NUL";
    }
}

// Without a NUL the result is the position right behind the last digit, not one byte further on.
TEST(TextFormat, HexWithoutNul)
{
    char out[8];
    std::memset(out, 'X', sizeof out);
    char *end = format_hex(0xC8, FMT_NO_NUL | 1, out);
    EXPECT_EQ(end, out + 2);
    EXPECT_EQ(std::string(out, 3), "c8X");
}

// Parsing stops at the first character that is not a digit. A text without leading digits gives 0,
// so the result alone cannot tell it from a real "0".
TEST(TextParse, Decimal)
{
    struct Case {
        const char *text;
        uint32_t value;
    };
    const Case cases[] = {
        {"192.168", 192},          {"80", 80}, {"", 0},
        {"4294967295", 4294967295u}, {" 12", 0},  // no space skipping
        {"-5", 0},                 // no sign
        {"12 34", 12},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
    }
}

// Unlike parse_decimal, this parser skips leading spaces. It takes digits in either case and stops
// at the first other character.
TEST(TextParse, Hex)
{
    struct Case {
        const char *text;
        uint32_t value;
    };
    const Case cases[] = {
        {"  1aF", 0x1AF}, {"AbCdEf", 0xABCDEF}, {"FFFFFFFF", 0xFFFFFFFF},
        {"09", 0x09},     {"1A-2", 0x1A},       {"", 0},
        {"   ", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse_hex(c.text), c.value) << '"' << c.text << '"';
    }
}

// For a case with ok false, ip and rest are placeholders that the test does not compare.
struct IpCase {
    const char *text;
    bool ok;
    uint8_t ip[4];
    const char *rest;  // the text from the returned position on
};

TEST(TextAddress, IpFromText)
{
    // A group has one to three digits and is cut to its low byte, so 256 gives 0. One separator
    // behind the fourth group is consumed, which is why "10,0,0,1,4,1" leaves "4,1", but a NUL
    // there is not passed.
    const IpCase cases[] = {
        {"192.168.1.200", true, {0xC0, 0xA8, 0x01, 0xC8}, ""},
        {"10.0.0.1 rest", true, {10, 0, 0, 1}, "rest"},
        {"10,0,0,1,4,1", true, {10, 0, 0, 1}, "4,1"},  // FTP PORT form
        {"1.2.3.4.", true, {1, 2, 3, 4}, ""},
        {"256.1.1.1", true, {0, 1, 1, 1}, ""},  // low byte, no range check
        {"001.002.003.004", true, {1, 2, 3, 4}, ""},
        {"192.168.1", false, {}, nullptr},
        {"1.2.3.4567", false, {}, nullptr},
        {"1234.1.1.1", false, {}, nullptr},
        {"1..2.3", false, {}, nullptr},
        {"1.2.3.", false, {}, nullptr},
        {" 1.2.3.4", false, {}, nullptr},
        {"", false, {}, nullptr},
    };
    for (const IpCase &c : cases) {
        // "1.2.3." fails after three good groups, so a parser that stored each group as it went
        // would overwrite these markers.
        uint8_t ip[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        char *end = ip_from_text(c.text, ip);
        if (c.ok) {
            ASSERT_NE(end, nullptr) << c.text;
            EXPECT_STREQ(end, c.rest) << c.text;
            EXPECT_EQ(std::memcmp(ip, c.ip, 4), 0) << c.text;
        } else {
            EXPECT_EQ(end, nullptr) << c.text;
            for (uint8_t byte : ip) {
                EXPECT_EQ(byte, 0xEE) << c.text << ": destination written on failure";
            }
        }
    }
}

// The literal is split so that the zero byte and the '4' stay separate characters; written
// together, "\04" would be one octal escape.
TEST(TextAddress, IpFromTextStopsAtTheNul)
{
    // A fourth group lies behind the NUL; it must not be taken.
    const char text[] = "1.2.3\0" "4";
    uint8_t ip[4] = {};
    EXPECT_EQ(ip_from_text(text, ip), nullptr);
}

struct MacCase {
    const char *text;
    bool ok;
    uint8_t mac[6];
    const char *rest;
};

TEST(TextAddress, MacFromText)
{
    // The separator may be a colon, a dash or a dot, and a group has one or two digits. Empty
    // groups and groups of three digits fail. As with IP addresses, one separator behind the last
    // group is consumed.
    const MacCase cases[] = {
        {"00:04:9f:00:ab:2b", true, {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B}, ""},
        {"00-04-9F-00-AB-2B", true, {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B}, ""},
        {"0.4.9f.0.ab.2b", true, {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B}, ""},
        {"02:00:00:00:00:01 x", true, {0x02, 0, 0, 0, 0, 0x01}, "x"},
        {"02:00:00:00:00:01:ff", true, {0x02, 0, 0, 0, 0, 0x01}, "ff"},
        {"00:04:9f:00:ab", false, {}, nullptr},
        {"000:04:9f:00:ab:2b", false, {}, nullptr},
        {"00:04:9f:00:ab:2b3", false, {}, nullptr},
        {"00::04:9f:00:ab", false, {}, nullptr},
        {":00:04:9f:00:ab:2b", false, {}, nullptr},
        {"", false, {}, nullptr},
    };
    for (const MacCase &c : cases) {
        // The parser needs writable text because it changes the separators while it works, so each
        // case is copied out of its literal. The 32 bytes hold the longest case, 20 characters and
        // its NUL.
        char text[32];
        std::strcpy(text, c.text);
        uint8_t mac[6];
        std::memset(mac, 0xEE, sizeof mac);
        char *end = mac_from_text(text, mac);
        // This is checked before looking at c.ok, so the text has to be restored after a failed
        // parse as well.
        EXPECT_STREQ(text, c.text) << "the separators are put back";
        if (c.ok) {
            ASSERT_NE(end, nullptr) << c.text;
            EXPECT_STREQ(end, c.rest) << c.text;
            EXPECT_EQ(std::memcmp(mac, c.mac, 6), 0) << c.text;
        } else {
            EXPECT_EQ(end, nullptr) << c.text;
            for (uint8_t byte : mac) {
                EXPECT_EQ(byte, 0xEE) << c.text << ": destination written on failure";
            }
        }
    }
}

TEST(TextAddress, MacFromTextStopsAtTheNul)
{
    // Split for the same reason as in the IP test: "\02" would be read as one octal escape, and no
    // zero byte would remain.
    char text[] = "00:04:9f:00:ab\0" "2b";
    uint8_t mac[6] = {};
    EXPECT_EQ(mac_from_text(text, mac), nullptr);
}

// The output has lower-case digits and dashes: 17 characters and the NUL, hence the result at 18.
TEST(TextAddress, MacToText)
{
    const uint8_t mac[6] = {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B};
    char out[24];
    std::memset(out, 'X', sizeof out);
    char *end = mac_to_text(mac, out);
    EXPECT_STREQ(out, "00-04-9f-00-ab-2b");
    EXPECT_EQ(end, out + 18);  // past the NUL
}

// Groups are written without leading zeros. The longest address has 15 characters, which fits the
// buffer along with its NUL.
TEST(TextAddress, IpToText)
{
    struct Case {
        uint8_t ip[4];
        const char *text;
    };
    const Case cases[] = {
        {{192, 168, 1, 200}, "192.168.1.200"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{10, 0, 100, 5}, "10.0.100.5"},
        {{255, 255, 255, 255}, "255.255.255.255"},
    };
    for (const Case &c : cases) {
        char out[20];
        char *end = ip_to_text(c.ip, out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(end, out + std::strlen(c.text));  // at the NUL
    }
}

// The parsers must accept what the formatters write. Both halves use the same text buffer, so the
// IP address overwrites the longer MAC text, and its own NUL must end the parse.
TEST(TextAddress, RoundTrips)
{
    const uint8_t mac[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x10, 0xFF};
    char text[24];
    uint8_t back[6] = {};
    mac_to_text(mac, text);
    ASSERT_NE(mac_from_text(text, back), nullptr);
    EXPECT_EQ(std::memcmp(mac, back, 6), 0);

    const uint8_t ip[4] = {172, 16, 0, 254};
    uint8_t ip_back[4] = {};
    ip_to_text(ip, text);
    ASSERT_NE(ip_from_text(text, ip_back), nullptr);
    EXPECT_EQ(std::memcmp(ip, ip_back, 4), 0);
}

}  // namespace
