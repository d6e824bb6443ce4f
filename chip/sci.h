// The MC9S12NE64's two serial communication interfaces (SCI0, SCI1): the
// hardware half of the serial driver.
#ifndef CHIP_SCI_H
#define CHIP_SCI_H

#include <stdint.h>

// Bus clock of the SCI bit-rate generator.
#define SCI_BUS_CLOCK 25000000u

// SCIxBD divisor of a bit-rate code; unknown codes give 19200 baud.
uint16_t sci_divisor(uint8_t rate_code);

// The receiver of what the interrupt routines take from the SCIs: the
// serial driver installs its routines when it opens a channel.
typedef struct SciClient {
    void (*rx_byte)(uint8_t c, uint8_t channel);  // a received character
    void (*tx_ready)(uint8_t channel);            // room for the next one
} SciClient;
void sci_attach(const SciClient *client);

// The parity bits of the line-settings word the serial driver keeps; the
// word's other bits concern the host's end of the line or the driver itself.
#define SCI_LINE_EVEN 0x0002
#define SCI_LINE_ODD 0x0004  // wins over SCI_LINE_EVEN

// Programs the rate and the frame of a channel, leaves its receiver and
// transmitter off and tells the host the line settings.
void sci_configure(uint8_t channel, uint16_t line_settings, uint8_t rate_code);
void sci_rx_enable(uint8_t channel);
void sci_rx_disable(uint8_t channel);
void sci_tx_enable(uint8_t channel);
void sci_tx_disable(uint8_t channel);
// 0 when the byte was sent, 1 when the data register is still full.
uint8_t sci_send_byte(uint8_t channel, uint8_t byte);
void sci_tx_idle(uint8_t channel);

void sci0_interrupt(void);
void sci1_interrupt(void);

#endif
