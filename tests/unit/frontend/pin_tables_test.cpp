// The pin description line and the port panel characters, for the package
// this test program is built for (both are built).
#include <gtest/gtest.h>

#include <string>

#include "frontend/board_panel.h"
#include "sim/pin_tables.h"

namespace {

// Compares the text built for port pins with literal strings: describe() wraps port_sim_describe
// and panel() wraps port_panel_line, each turning a local buffer into a std::string. Pin positions
// count from the left while direction and owned are masks by bit number, so position 4 goes with
// mask 0x08, bit 3. Where the two packages differ, DEVSIM_PACKAGE_PINS picks the expected strings
// at compile time, and one build checks one package.
std::string describe(int port, int pin, uint32_t direction, uint32_t owned, uint8_t function = 2)
{
    // The whole row gets the same function, so the result does not depend on which entry is read
    // for the pin.
    uint8_t row[8];
    memset(row, function, sizeof row);
    char line[PIN_DESCRIPTION_LENGTH + 1];
    port_sim_describe(port, pin, direction, owned, row, line);
    EXPECT_EQ(strlen(line), (size_t)PIN_DESCRIPTION_LENGTH);
    std::string s = line;
    // The line is padded with blanks to its fixed length, checked above; they are cut so that the
    // expected strings can end at the text.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

std::string panel(int port, uint32_t value, uint32_t direction, uint32_t owned)
{
    // Eight characters of label, eight pins and the terminating null.
    char line[17];
    port_panel_line(port, value, direction, owned, line);
    return line;
}

// Port H gets an owned mask of 0xFF and still reads NA, so a missing pin is settled before its
// owner is looked at.
TEST(PinDescription, UnavailablePinStopsAfterItsText)
{
    EXPECT_EQ(describe(PORT_T, 7, 0, 0), "Port T Bit 0 Pin: NA");
    EXPECT_EQ(describe(PORT_H, 0, 0, 0xFF), "Port H Bit 7 Pin: NA");
}

TEST(PinDescription, OwnedPinNamesItsFunction)
{
#if DEVSIM_PACKAGE_PINS == 112
    const std::string ps3 = "Port S Bit 3 Pin: 33 {PS3/SCI1_TXD}";
    EXPECT_EQ(describe(PORT_H, 1, 0, 0x7F, 3), "Port H Bit 6 Pin: 1 {PH6/KWH6/MII_TXER} MII_TXER");
#else
    const std::string ps3 = "Port S Bit 3 Pin: 24 {PS3/SCI1_TXD}";
#endif
    // The pin's function picks one of its four names, whatever its direction.
    const struct {
        uint8_t function;
        const char *name;
    } functions[] = {{0, " Q"}, {1, " NA"}, {2, " SCI1_TXD"}, {3, " NA"}, {4, " ??"}, {7, " ??"}};
    for (const auto &f : functions) {
        EXPECT_EQ(describe(PORT_S, 4, 0x08, 0x0C, f.function), ps3 + f.name) << (int)f.function;
        EXPECT_EQ(describe(PORT_S, 4, 0, 0x08, f.function), ps3 + f.name) << (int)f.function;
    }
}

TEST(PinDescription, PlainPinSaysItsDirection)
{
#if DEVSIM_PACKAGE_PINS == 112
    EXPECT_EQ(describe(PORT_AD, 2, 0, 0), "Port AD Bit 5 Pin: 90 {PAD[5]/AN[5]} Input");
    EXPECT_EQ(describe(PORT_G, 7, 0x01, 0), "Port G Bit 0 Pin: 22 {PG0/KWG0/MII_RXD0} Output");
    EXPECT_EQ(describe(PORT_L, 1, 0, 0), "Port L Bit 6 Pin: 51  {PL6} Input");
#else
    EXPECT_EQ(describe(PORT_AD, 2, 0, 0), "Port AD Bit 5 Pin: 66 {PAD[5]/AN[5]} Input");
    EXPECT_EQ(describe(PORT_G, 7, 0x01, 0), "Port G Bit 0 Pin: 14 {PG0/KWG0/MII_RXD0} Output");
    EXPECT_EQ(describe(PORT_L, 1, 0, 0), "Port L Bit 6 Pin: NA");
#endif
}

TEST(PinDescription, PortsOfThePackage)
{
#if DEVSIM_PACKAGE_PINS == 112
    EXPECT_EQ(describe(PORT_A, 0, 0, 0), "Port A Bit 7 Pin: 80 {PA[7]/ADDR-DATA[15]} Input");
    EXPECT_EQ(describe(PORT_K, 7, 0, 0), "Port K Bit 0 Pin: 97 {PK0/XADDR14} Input");
#else
    for (int pin = 0; pin < 8; pin++)
        EXPECT_EQ(describe(PORT_A, pin, 0, 0),
                  "Port A - not available on 80 pin device Bit " + std::to_string(7 - pin) +
                      " Pin: NA");
    EXPECT_EQ(describe(PORT_E, 3, 0, 0), "Port E Bit 4 Pin: 29 {PE4/ECLK} Input");
    EXPECT_EQ(describe(PORT_E, 2, 0, 0), "Port E Bit 5 Pin: NA");
#endif
    // Port numbers outside the table give a placeholder, which describe() still requires to be
    // padded to full length.
    EXPECT_EQ(describe(11, 0, 0, 0), "?????");
    EXPECT_EQ(describe(-1, 0, 0, 0), "?????");
}

TEST(PortPanel, CharactersByPinState)
{
    // S: bit 7 owned high, 6 owned low, 5 output 1, 4 output 0, 3..0 inputs 1, 0, 1, 0.
    EXPECT_EQ(panel(PORT_S, 0xAA, 0x30, 0xC0), "PORT S  Pp10^v^v");
    // 0xDF has only bit 5 clear, hence the one v in third place.
    EXPECT_EQ(panel(PORT_AD, 0xDF, 0, 0), "PAD7-0  ^^v^^^^^");
}

TEST(PortPanel, PinsThePackageLacksShowDashes)
{
    // Bits 7 to 4 are outputs at 1; bits 3 to 0 have no pin, so their set value bits are not
    // shown.
    EXPECT_EQ(panel(PORT_T, 0xFF, 0xF0, 0), "PORT T  1111----");
    EXPECT_EQ(panel(PORT_H, 0xFF, 0, 0), "PORT H  -^^^^^^^");
#if DEVSIM_PACKAGE_PINS == 112
    EXPECT_EQ(panel(PORT_A, 0x0F, 0, 0), "PORT A  vvvv^^^^");
    EXPECT_EQ(panel(PORT_L, 0, 0, 0), "PORT L  -vvvvvvv");
#else
    EXPECT_EQ(panel(PORT_A, 0x0F, 0, 0), "PORT A  --------");
    EXPECT_EQ(panel(PORT_B, 0, 0xFF, 0), "PORT B  --------");
    EXPECT_EQ(panel(PORT_K, 0, 0, 0xFF), "PORT K  --------");
    EXPECT_EQ(panel(PORT_E, 0, 0, 0), "PORT E  ---v--vv");
    EXPECT_EQ(panel(PORT_L, 0, 0, 0), "PORT L  ---vvvvv");
#endif
}

}  // namespace
