// SCI0 and SCI1 at register level.
#include "chip/sci.h"

#include "sim/registers.h"
#include "sim/sim_hooks.h"

// The registers of one channel by their data-sheet names.
#define SCIxBD(ch) (*((ch) ? &SCI1BD : &SCI0BD))
#define SCIxCR1(ch) (*((ch) ? &SCI1CR1 : &SCI0CR1))
#define SCIxCR2(ch) (*((ch) ? &SCI1CR2 : &SCI0CR2))
#define SCIxSR1(ch) (*((ch) ? &SCI1SR1 : &SCI0SR1))
#define SCIxDRL(ch) (*((ch) ? &SCI1DRL : &SCI0DRL))

// 25,000,000 / (16 x rate), rounded; codes 0 to 11.
static const uint16_t sci_divisors[] = {
    5208,  // 300
    2604,  // 600
    1302,  // 1200
    651,   // 2400
    326,   // 4800
    163,   // 9600
    109,   // 14400
    81,    // 19200
    41,    // 38400
    27,    // 57600
    14,    // 115200
    7,     // 230400
};
#define SCI_DEFAULT_CODE 7

// Simulated build: the register image has one SCIxDRL cell for both
// directions, while the chip keeps received and transmitted data apart. The
// character waiting to go out is kept here and put back after a received
// character has been read from the cell.
static uint8_t sci_tx_data[2];

uint16_t sci_divisor(uint8_t rate_code)
{
    if (rate_code >= sizeof sci_divisors / sizeof sci_divisors[0])
        rate_code = SCI_DEFAULT_CODE;
    return sci_divisors[rate_code];
}

void sci_configure(uint8_t channel, uint16_t line_settings, uint8_t rate_code)
{
    uint16_t divisor = sci_divisor(rate_code);
    SCIxBD(channel) = divisor;
    if (line_settings & SCI_LINE_ODD)
        SCIxCR1(channel) = SCICR1_M | SCICR1_PE | SCICR1_PT;
    else if (line_settings & SCI_LINE_EVEN)
        SCIxCR1(channel) = SCICR1_M | SCICR1_PE;
    else
        SCIxCR1(channel) = 0;
    SCIxCR2(channel) = 0;  // off until the serial driver enables them
    // Simulated build: the SCI's interrupt reaches its routine.
    sim_interrupt_attach(channel == 0 ? VECTOR_SCI0 : VECTOR_SCI1,
                         channel == 0 ? sci0_interrupt : sci1_interrupt);
    sim_uart_settings(channel, SCI_BUS_CLOCK / (16u * divisor), &line_settings);
}

void sci_rx_enable(uint8_t channel)
{
    SCIxCR2(channel) |= SCICR2_RE | SCICR2_RIE;
}

void sci_rx_disable(uint8_t channel)
{
    SCIxCR2(channel) &= (uint8_t)~(SCICR2_RE | SCICR2_RIE);
}

void sci_tx_enable(uint8_t channel)
{
    SCIxCR2(channel) |= SCICR2_TE;
    // The dummy write that starts the transmit interrupts must not replace a
    // character that is still waiting in the data register.
    if (SCIxSR1(channel) & SCISR1_TDRE)
        SCIxDRL(channel) = 0x55;
    SCIxCR2(channel) |= SCICR2_TIE;
}

void sci_tx_disable(uint8_t channel)
{
    SCIxCR2(channel) &= (uint8_t)~SCICR2_TE;
}

uint8_t sci_send_byte(uint8_t channel, uint8_t byte)
{
    if (!(SCIxSR1(channel) & SCISR1_TDRE))
        return 1;
    SCIxDRL(channel) = byte;
    sci_tx_data[channel] = byte;
    SCIxCR2(channel) |= SCICR2_TIE;
    // Simulated build: the model takes the byte when it paces the line.
    SCIxSR1(channel) &= (uint8_t)~SCISR1_TDRE;
    sim_uart_tx_pending[channel] = 1;
    return 0;
}

void sci_tx_idle(uint8_t channel)
{
    SCIxCR2(channel) &= (uint8_t)~SCICR2_TIE;
}

static const SciClient *sci_client;

void sci_attach(const SciClient *client)
{
    sci_client = client;
}

static void sci_interrupt(uint8_t channel)
{
    uint8_t pending;
    while ((pending = (uint8_t)(SCIxSR1(channel) & SCIxCR2(channel) &
                                (SCISR1_TDRE | SCISR1_RDRF))) != 0) {
        if (pending & SCISR1_RDRF) {
            uint8_t c = SCIxDRL(channel);
            // Simulated build: the chip clears RDRF when the data register is read.
            SCIxSR1(channel) &= (uint8_t)~SCISR1_RDRF;
            if (!(SCIxSR1(channel) & SCISR1_TDRE))
                SCIxDRL(channel) = sci_tx_data[channel];
            if (sci_client)
                sci_client->rx_byte(c, channel);
        }
        if ((SCIxSR1(channel) & SCISR1_TDRE) && (SCIxCR2(channel) & SCICR2_TIE) && sci_client)
            sci_client->tx_ready(channel);
    }
}

void sci0_interrupt(void)
{
    sci_interrupt(0);
}

void sci1_interrupt(void)
{
    sci_interrupt(1);
}
