// Serial (TTY) driver: a UART channel as a buffered character device behind
// the driver framework, with XON/XOFF or RTS/CTS bookkeeping, echo, message
// modes, escape characters and wake-ups.
#ifndef KERNEL_SERIAL_H
#define KERNEL_SERIAL_H

#include <stdint.h>

#include "chip/sci.h"
#include "kernel/messages.h"

#define SERIAL_CHANNELS 2

// Settings word.
#define SERIAL_7_BITS 0x0001        // the host's serial bridge only; the UART keeps 8
#define SERIAL_EVEN SCI_LINE_EVEN
#define SERIAL_ODD SCI_LINE_ODD     // wins over SERIAL_EVEN
#define SERIAL_STOP_1_5 0x0008      // the host's serial bridge only
#define SERIAL_STOP_2 0x0010        // the host's serial bridge only
#define SERIAL_XON_XOFF 0x0020
#define SERIAL_RTS_CTS 0x0040       // bookkeeping only; the line is the bridge's business
#define SERIAL_MESSAGE 0x0080       // the terminator ends a message; reads take whole ones
#define SERIAL_LENGTH_PREFIX 0x0100 // with SERIAL_MESSAGE: a length byte before each message
#define SERIAL_ESCAPE_TX 0x0400
#define SERIAL_ESCAPE_RX 0x0800
#define SERIAL_ECHO 0x1000
#define SERIAL_NO_WAKE 0x8000       // no wake-up per character; reads wait for a message

// Open flags.
#define SERIAL_OPEN_RX 0x01
#define SERIAL_OPEN_TX 0x02
#define SERIAL_OPEN_MODIFY 0x04

// DRIVER_CONTROL bits (the count argument). The value's bit
// SERIAL_SELECT_TX picks the transmit buffer for the bits that act on one.
#define SERIAL_CTL_RX_ON 0x0001
#define SERIAL_CTL_RX_OFF 0x0002
#define SERIAL_CTL_TX_ON 0x0004
#define SERIAL_CTL_TX_OFF 0x0008
#define SERIAL_CTL_ECHO_ON 0x0010
#define SERIAL_CTL_ECHO_OFF 0x0020
#define SERIAL_CTL_WAKE_TASK 0x0040
#define SERIAL_CTL_TERMINATOR 0x0800
#define SERIAL_CTL_NO_MESSAGES 0x1000
#define SERIAL_SELECT_TX 0x1000

// State flags of a SerialBuffer.
#define SERIAL_SEND_XON 0x01    // transmit side
#define SERIAL_SEND_XOFF 0x02   // transmit side
#define SERIAL_ESCAPING 0x04
#define SERIAL_STOPPED 0x10     // receive side: the sender has been told to stop
#define SERIAL_PAUSED 0x20      // transmit side: a received XOFF holds output
#define SERIAL_BUSY 0x40        // transmit side: a character is on its way

#define SERIAL_XON 0x11
#define SERIAL_XOFF 0x13

// What the opener passes; its first field is the settings word, which the
// simulated UART reports to the host.
typedef struct SerialParams {
    uint16_t settings;
    uint16_t rx_size;
    uint16_t tx_size;
    uint8_t channel;
    uint8_t terminator;
    uint8_t escape;
    uint8_t rate_code;   // bit-rate code of the SCI driver
    char wake_task;      // woken on reception; 0 = none
    uint8_t high_water;  // percent of the receive buffer size
    uint8_t low_water;   // percent
} SerialParams;

// One per direction and channel. The ring comes first so that queue_put and
// queue_get serve it.
typedef struct SerialBuffer {
    QueueBuffer ring;
    uint16_t messages;       // complete messages held (twice each with a length prefix)
    uint16_t message_chars;  // characters of the message being received
    uint16_t high_water;     // characters; receive side only
    uint16_t low_water;
    uint16_t settings;
    uint8_t flags;
    uint8_t terminator;
    uint8_t escape;
    char wake_task;  // receive side: on reception; transmit side: when room returns
} SerialBuffer;

uint8_t serial_open(const SerialParams *params, uint8_t flags);
uint16_t serial_entry(uint8_t channel, void *data, uint16_t count, uint8_t call_type,
                      uint8_t row);

// Interrupt side: every received character, and the transmit data register
// running empty.
void serial_rx_byte(uint8_t c, uint8_t channel);
void serial_tx_interrupt(uint8_t channel);
void serial_tx_next(uint8_t channel, SerialBuffer *tx);

#endif
