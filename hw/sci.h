// The MC9S12NE64's two serial communication interfaces (SCI0, SCI1): the
// hardware half of the serial driver.
#ifndef HW_SCI_H
#define HW_SCI_H

#include <stdint.h>

struct SerialParams;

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

void sci_configure(uint8_t channel, const struct SerialParams *params);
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
