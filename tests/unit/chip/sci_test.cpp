/*
 * Sets up the two serial ports through sci_configure() and checks divisor, frame and transmit
 * behaviour in the simulated registers. The rate is also read back from the report that the
 * simulator builds from those registers.
 */
#include <gtest/gtest.h>

#include "chip/hw_target.h"
#include "chip/sci.h"
#include "sim/peripherals.h"
#include "sim/registers.h"

static uint32_t be32(const uint8_t *p)
{
    // The casts come before the shifts, so a high top byte is not shifted into the sign of an int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

TEST(Sci, EachRateCodeProgramsItsDivisorAndReportsItsRate)
{
    static const struct {
        uint8_t code;
        uint16_t divisor;
        // Each rate is 1562500 / divisor rounded down: 1562500 / 326 gives 4792. Codes above 11
        // take the divisor of code 7.
        uint32_t baud;
    } cases[] = {
        {0, 5208, 300},   {1, 2604, 600},    {2, 1302, 1200},  {3, 651, 2400},
        {4, 326, 4792},   {5, 163, 9585},    {6, 109, 14334},  {7, 81, 19290},
        {8, 41, 38109},   {9, 27, 57870},    {10, 14, 111607}, {11, 7, 223214},
        {12, 81, 19290},  {255, 81, 19290},
    };
    for (const auto &c : cases) {
        hw_init();
        sci_configure(1, 0x0020, c.code);
        EXPECT_EQ(SCI1BD, c.divisor) << "code " << (int)c.code;
        uint8_t report[10000] = {};
        ASSERT_EQ(sim_build_report(report), 1);
        ASSERT_EQ(report[0], REPORT_UART1_SETTINGS);
        EXPECT_EQ(be32(report + 2), c.baud) << "code " << (int)c.code;
        EXPECT_EQ(report[6] << 8 | report[7], 0x0020);
    }
}

TEST(Sci, ParityBitsSelectTheFrame)
{
    static const struct {
        uint16_t settings;
        uint8_t cr1;
    } cases[] = {
        {0x0000, 0x00}, {0x0001, 0x00}, {0x0002, 0x12}, {0x0004, 0x13}, {0x0006, 0x13},
        {0x0018, 0x00},
    };
    for (const auto &c : cases) {
        hw_init();
        // Filled beforehand, so that the zero below proves sci_configure() cleared it.
        SCI0CR2 = 0xFF;
        sci_configure(0, c.settings, 7);
        EXPECT_EQ(SCI0CR1, c.cr1) << "settings " << c.settings;
        EXPECT_EQ(SCI0CR2, 0);  // off until the serial driver enables them
    }
}

TEST(Sci, SendingWaitsForAnEmptyDataRegister)
{
    hw_init();
    EXPECT_EQ(sci_send_byte(0, 'A'), 0);
    EXPECT_EQ(SCI0DRL, 'A');
    EXPECT_EQ(SCI0SR1 & SCISR1_TDRE, 0);
    EXPECT_TRUE(SCI0CR2 & SCICR2_TIE);
    EXPECT_EQ(sim_uart_tx_pending[0], 1);

    // A result of 1 means the byte was not taken, and the caller has to offer it again.
    EXPECT_EQ(sci_send_byte(0, 'B'), 1);  // still full
    EXPECT_EQ(SCI0DRL, 'A');

    sci_tx_idle(0);
    EXPECT_FALSE(SCI0CR2 & SCICR2_TIE);
}

TEST(Sci, EnablingTheTransmitterKeepsAWaitingCharacter)
{
    hw_init();
    sci_tx_enable(1);
    // With no character waiting, enabling the transmitter puts 0x55 in the data register.
    EXPECT_EQ(SCI1DRL, 0x55);
    EXPECT_EQ(SCI1CR2, SCICR2_TE | SCICR2_TIE);
    sci_send_byte(1, 'x');
    sci_tx_disable(1);
    EXPECT_EQ(SCI1CR2, SCICR2_TIE);
    sci_tx_enable(1);
    EXPECT_EQ(SCI1DRL, 'x');  // not yet on the line: not replaced
}
