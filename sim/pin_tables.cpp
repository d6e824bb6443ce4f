/*
 * Turns the state of one port pin into a fixed-width line of text. The build setting selects the
 * port names, pin texts and missing-pin masks of the 112 or the 80 pin package, while the
 * alternative-function names serve both. A description starts from the pin's text, found by port
 * and bit, and then gains the name of the function that owns the pin or, for a free pin, its
 * direction. The tables are constant and the caller passes in the pin state, so the result depends
 * only on the arguments and the chosen package.
 */
#include "sim/pin_tables.h"

#include <stdio.h>
#include <string.h>

#if !defined(DEVSIM_PACKAGE_PINS) || (DEVSIM_PACKAGE_PINS != 112 && DEVSIM_PACKAGE_PINS != 80)
#error "DEVSIM_PACKAGE_PINS must be 112 or 80"
#endif

// Marks a bit with no pin in the package. port_sim_describe compares against this text and then
// adds neither function nor direction, so such table places must hold exactly this.
static const char NA[] = "NA";

// Pin texts by port and bit (index = bit number).
const int pin_package = DEVSIM_PACKAGE_PINS;

#if DEVSIM_PACKAGE_PINS == 112
// Rows follow the port numbers, as in each table here that is indexed by port; a row moved in one
// must move in all of them.
static const char *const port_names[SIM_PORT_COUNT] = {
    "Port A", "Port B", "Port E", "Port G", "Port H", "Port J",
    "Port K", "Port L", "Port S", "Port T", "Port AD",
};

// A set bit is a pin the package lacks, and it must agree with the NA places in pin_texts. Port J
// has NA at bits 4 and 5, which gives 0x10 | 0x20 = 0x30.
const uint8_t port_panel_mask[SIM_PORT_COUNT] = {0x00, 0x00, 0x00, 0x00, 0x80, 0x30,
                                                 0x00, 0x80, 0x00, 0x0F, 0x00};

// Each text starts with the package pin number, followed in braces by the port pin and the signals
// that share it.
static const char *const pin_texts[SIM_PORT_COUNT][8] = {
    {"60 {PA[0]/ADDR-DATA[8]}", "61 {PA[1]/ADDR-DATA[9]}", "62 {PA[2]/ADDR-DATA[10]}",
     "63 {PA[3]/ADDR-DATA[11]}", "77 {PA[4]/ADDR-DATA[12]}", "78 {PA[5]/ADDR-DATA[13]}",
     "79 {PA[6]/ADDR-DATA[14]}", "80 {PA[7]/ADDR-DATA[15]}"},
    {"10 {PB[0]/ADDR-DATA[8]}", "11 {PB[1]/ADDR-DATA[9]}", "12 {PB[2]/ADDR-DATA[10]}",
     "13 {PB[3]/ADDR-DATA[11]}", "16 {PB[4]/ADDR-DATA[12]}", "17 {PB[5]/ADDR-DATA[13]}",
     "18 {PB[6]/ADDR-DATA[14]}", "19 {PB[7]/ADDR-DATA[15]}"},
    {"56 {PE0/XIRQ}", "55 {PE1/IRQ}", "54 {PE2/RW}", "53 {PE3/TAGLO/LSTRB}", "41 {PE4/ECLK}",
     "40 {PE5/PIPE0/MODA}", "39 {PE6/PIPE1/MODB}", "38 {PE7/NOACC}"},
    {"22 {PG0/KWG0/MII_RXD0}", "23 {PG1/KWG1/MII_RXD1}", "24 {PG2/KWG2/MII_RXD2}",
     "25 {PG3/KWG3/MII_RXD3}", "26 {PG4/KWG4/MII_RXCLK}", "27 {PG5/KWG5/MII_RXDV}",
     "28 {PG6/KWG6/MII_RXER}", "29 {PG7/KWG7}"},
    {"7 {PH0/KWH0/MII_TXD0}", "6 {PH1/KWH1/MII_TXD1}}", "5 {PH2/KWH2/MII_TXD2}",
     "4 {PH3/KWH3/MII_TXD3}", "3 {PH4/KWH4/MII_TXCLK}", "2 {PH5/KWH5/MII_TXEN}",
     "1 {PH6/KWH6/MII_TXER}", NA},
    {"8 {PJ0/KWJ0/MII_MDC}", "9 {PJ1/KWJ1/MII_MDIO}", "20 {PJ2/KWJ2/MII_CRS}",
     "21 {PJ3/KWJ3/MII_COL}", NA, NA, "112 {PJ6/KWJ6/IIC_SDA}", "111 {PJ7/KWJ7/IIC_SSL}"},
    {"97 {PK0/XADDR14}", "98 {PK1/XADDR15}", "99 {PK2/XADDR16}", "100 {PK3/XADDR17}",
     "103 {PK4/XADDR18}", "104 {PK5/XADDR19}", "105 {PK6/XCS}", "106 {PK7/ECS/ROMCTL}"},
    {"84 {PL0/ACTLED}", "83 {PL1/LNKLED}", "81 {PL2/SPDLED}", "59 {PL3/DUPLED}",
     "58 {PL4/COLLED}", "53 {PL5}", "51  {PL6}", NA},
    {"30 {PS0/SCI0_RXD}", "31 {PS1/SCI0_TXD}", "32 {PS2/SCI1_RXD}", "33 {PS3/SCI1_TXD}",
     "34 {PS4/SPI_MISO}", "35 {PS5/SPI_MOSI}", "36 {PS6/SPI_SCK}", "37 {PS7/SPI_SS}"},
    {NA, NA, NA, NA, "110 {PT[4]/TIM_IOC[4]}", "109 {PT[5]/TIM_IOC[5]}",
     "108 {PT[6]/TIM_IOC[6]}", "107 {PT[7]/TIM_IOC[7]}"},
    {"85 {PAD[0]/AN[0]}", "86 {PAD[1]/AN[1]}", "87 {PAD[2]/AN[2]}", "88 {PAD[3]/AN[3]}",
     "89 {PAD[4]/AN[4]}", "90 {PAD[5]/AN[5]}", "91 {PAD[6]/AN[6]}", "92 {PAD[7]/AN[7]}"},
};
#else
// Ports A, B and K have no pins in this package but keep their rows, so a port number means the
// same in both builds.
static const char *const port_names[SIM_PORT_COUNT] = {
    "Port A - not available on 80 pin device", "Port B - not available on 80 pin device",
    "Port E", "Port G", "Port H", "Port J",
    "Port K - not available on 80 pin device", "Port L", "Port S", "Port T", "Port AD",
};

// Again the NA places as bits: port E has only bits 0, 1 and 4, which leaves 0xEC, and a port
// missing altogether has 0xFF.
const uint8_t port_panel_mask[SIM_PORT_COUNT] = {0xFF, 0xFF, 0xEC, 0x80, 0x80, 0x30,
                                                 0xFF, 0xE0, 0x00, 0x0F, 0x00};

// For a pin present in both packages only the number in front differs: PS0 is pin 21 here and pin
// 30 in the larger one.
static const char *const pin_texts[SIM_PORT_COUNT][8] = {
    {NA, NA, NA, NA, NA, NA, NA, NA},
    {NA, NA, NA, NA, NA, NA, NA, NA},
    {"40 {PE0/XIRQ}", "39 {PE1/IRQ}", NA, NA, "29 {PE4/ECLK}", NA, NA, NA},
    {"14 {PG0/KWG0/MII_RXD0}", "15 {PG1/KWG1/MII_RXD1}", "16 {PG2/KWG2/MII_RXD2}",
     "17 {PG3/KWG3/MII_RXD3}", "18 {PG4/KWG4/MII_RXCLK}", "19 {PG5/KWG5/MII_RXDV}",
     "20 {PG6/KWG6/MII_RXER}", NA},
    {"7 {PH0/KWH0/MII_TXD0}", "6 {PH1/KWH1/MII_TXD1}}", "5 {PH2/KWH2/MII_TXD2}",
     "4 {PH3/KWH3/MII_TXD3}", "3 {PH4/KWH4/MII_TXCLK}", "2 {PH5/KWH5/MII_TXEN}",
     "1 {PH6/KWH6/MII_TXER}", NA},
    {"8 {PJ0/KWJ0/MII_MDC}", "9 {PJ1/KWJ1/MII_MDIO}", "12 {PJ2/KWJ2/MII_CRS}",
     "13 {PJ3/KWJ3/MII_COL}", NA, NA, "80 {PJ6/KWJ6/IIC_SDA}", "79 {PJ7/KWJ7/IIC_SSL}"},
    {NA, NA, NA, NA, NA, NA, NA, NA},
    {"60 {PL0/ACTLED}", "59 {PL1/LNKLED}", "57 {PL2/SPDLED}", "43 {PL3/DUPLED}",
     "44 {PL4/COLLED}", NA, NA, NA},
    {"21 {PS0/SCI0_RXD}", "22 {PS1/SCI0_TXD}", "23 {PS2/SCI1_RXD}", "24 {PS3/SCI1_TXD}",
     "25 {PS4/SPI_MISO}", "26 {PS5/SPI_MOSI}", "27 {PS6/SPI_SCK}", "28 {PS7/SPI_SS}"},
    {NA, NA, NA, NA, "78 {PT[4]/TIM_IOC[4]}", "77 {PT[5]/TIM_IOC[5]}",
     "76 {PT[6]/TIM_IOC[6]}", "75 {PT[7]/TIM_IOC[7]}"},
    {"61 {PAD[0]/AN[0]}", "62 {PAD[1]/AN[1]}", "63 {PAD[2]/AN[2]}", "64 {PAD[3]/AN[3]}",
     "65 {PAD[4]/AN[4]}", "66 {PAD[5]/AN[5]}", "67 {PAD[6]/AN[6]}", "68 {PAD[7]/AN[7]}"},
};
#endif

// Alternative-function names 2 and 3 by port and bit, the same in both
// packages; name 0 is "Q" and name 1 "NA" on every pin.
static const char *const function_names[SIM_PORT_COUNT][8][2] = {
    {{"AD[8]", "INVALID"}, {"AD[9]", "INVALID"}, {"AD[10]", "INVALID"}, {"AD[11]", "INVALID"},
     {"AD[12]", "INVALID"}, {"AD[13]", "INVALID"}, {"AD[14]", "INVALID"},
     {"AD[15]", "INVALID"}},
    {{"AD[0]", "INVALID"}, {"AD[1]", "INVALID"}, {"AD[2]", "INVALID"}, {"AD[3]", "INVALID"},
     {"AD[4]", "INVALID"}, {"AD[5]", "INVALID"}, {"AD[6]", "INVALID"}, {"AD[7]", "INVALID"}},
    {{"XIRQ", "INVALID"}, {"IRQ", "INVALID"}, {"RW", "INVALID"}, {"TAGLO", "LSTRB"},
     {"ECK", "INVALID"}, {"PIPE0", "MODA"}, {"PIPE1", "MODB"}, {"NOACC", "INVALID"}},
    {{"KWG0", "MII_RXD0"}, {"KWG1", "MII_RXD1"}, {"KWG2", "MII_RXD2"}, {"KWG3", "MII_RXD3"},
     {"KWG4", "MII_RXCLK"}, {"KWG5", "MII_RXDV"}, {"KWG6", "MII_RXER"}, {"KWG7", "INVALID"}},
    {{"KWH0", "MII_TXD0"}, {"KWH1", "MII_TXD1"}, {"KWH2", "MII_TXD2"}, {"KWH3", "MII_TXD3"},
     {"KWH4", "MII_TXCLK"}, {"KWH5", "MII_EN"}, {"KWH6", "MII_TXER"}, {NA, NA}},
    {{"KWJ0", "MII_MDIO"}, {"KWJ1", "MII_MDC"}, {"KWJ2", "MII_CRS"}, {"KWJ3", "MIICOL"},
     {NA, NA}, {NA, NA}, {"KWJ6", "IIC_SDA"}, {"KWJ7", "IIC_SCL"}},
    {{"XADDR[14]", "INVALID"}, {"XADDR[15]", "INVALID"}, {"XADDR[16]", "INVALID"},
     {"XADDR[17]", "INVALID"}, {"XADDR[18]", "INVALID"}, {"XADDR[19]", "INVALID"},
     {"XCS", "INVALID"}, {"ECS", "INVALID"}},
    {{"ACTLED", "INVALID"}, {"LNKLED", "INVALID"}, {"SPDLED", "INVALID"},
     {"DUPLED", "INVALID"}, {"COLLED", "INVALID"}, {"INVALID", "INVALID"},
     {"INVALID", "INVALID"}, {NA, NA}},
    {{"SCI0_RXD", NA}, {"SCI0_TXD", NA}, {"SCI1_RXD", NA}, {"SCI1_TXD", NA},
     {"SPI_MISO", NA}, {"SPI_MOSI", NA}, {"SPI_SCK", NA}, {"SPI_SS", NA}},
    {{NA, NA}, {NA, NA}, {NA, NA}, {NA, NA}, {"TIM_IOC[4]", "INVALID"},
     {"TIM_IOC[5]", "INVALID"}, {"TIM_IOC[6]", "INVALID"}, {"TIM_IOC[7]", "INVALID"}},
    {{"AN[0]", "INVALID"}, {"AN[1]", "INVALID"}, {"AN[2]", "INVALID"}, {"AN[3]", "INVALID"},
     {"AN[4]", "INVALID"}, {"AN[5]", "INVALID"}, {"AN[6]", "INVALID"}, {"AN[7]", "INVALID"}},
};

static const char *function_name(int port, int bit, uint8_t number)
{
    switch (number) {
    case 0:
        return "Q";
    case 1:
        return NA;
    case 2:
    case 3:
        return function_names[port][bit][number - 2];
    default:
        return "??";
    }
}

void port_sim_describe(int port, int pin_index, uint32_t direction, uint32_t owned,
                       const uint8_t function_row[8], char line[PIN_DESCRIPTION_LENGTH + 1])
{
    char text[256];
    // Tested before any table is touched; a bad port or pin still yields a full line, so the
    // caller needs no error path.
    if (port < 0 || port >= SIM_PORT_COUNT || pin_index < 0 || pin_index > 7) {
        snprintf(text, sizeof text, "?????");
    } else {
        // Pin index 0 is the top bit, while the tables, the masks and function_row all count from
        // bit 0. Index 6 on port S is bit 1: owned with function 2, in the larger package, it
        // reads "Port S Bit 1 Pin: 31 {PS1/SCI0_TXD} SCI0_TXD".
        int bit = 7 - pin_index;
        const char *pin = pin_texts[port][bit];
        // n is where the tail is appended. The table texts are far shorter than the buffer, so n
        // stays inside it and the space left is positive.
        int n = snprintf(text, sizeof text, "%s Bit %i Pin: %s", port_names[port], bit, pin);
        if (strcmp(pin, NA) != 0) {
            const char *tail;
            // The shift binds tighter than the mask, so this tests a single bit. Ownership is
            // asked first: an owned pin shows its function whatever its direction bit says.
            if (owned & 1u << bit)
                tail = function_name(port, bit, function_row[bit]);
            else
                tail = direction & 1u << bit ? "Output" : "Input";
            snprintf(text + n, sizeof text - n, " %s", tail);
        }
    }
    size_t length = strlen(text);
    // A longer text is cut at the line width, and the spaces laid down first fill up a shorter
    // one. The copy brings no terminator, so it is set by hand in the extra byte the caller must
    // provide.
    if (length > PIN_DESCRIPTION_LENGTH)
        length = PIN_DESCRIPTION_LENGTH;
    memset(line, ' ', PIN_DESCRIPTION_LENGTH);
    memcpy(line, text, length);
    line[PIN_DESCRIPTION_LENGTH] = 0;
}
