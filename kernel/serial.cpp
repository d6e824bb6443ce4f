// Serial (TTY) driver.
#include "kernel/serial.h"

#include "chip/hw_target.h"
#include "chip/sci.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"

// The buffers of each channel, null until opened.
static SerialBuffer *serial_rx[SERIAL_CHANNELS];
static SerialBuffer *serial_tx[SERIAL_CHANNELS];

#define SERIAL_FLOW (SERIAL_XON_XOFF | SERIAL_RTS_CTS)
// A length byte counts at most this many characters of one message.
#define SERIAL_PREFIX_MAX 255

static uint8_t *ring_next(const QueueBuffer *q, uint8_t *p)
{
    return ++p == q->end ? q->start : p;
}

// Empties the receive buffer; with a length prefix the first length byte is
// reserved at once.
static void serial_rx_reset(SerialBuffer *rx)
{
    QueueBuffer *q = &rx->ring;
    q->read = q->write = q->start;
    q->count = 0;
    rx->messages = 0;
    rx->message_chars = 0;
    if (rx->settings & SERIAL_LENGTH_PREFIX) {
        q->write = ring_next(q, q->write);
        q->count = 1;
    }
}

// With a length prefix one byte always stays free for the next message's
// length, so a message end never finds the buffer full, and a message never
// outgrows its length byte.
static bool serial_rx_room(const SerialBuffer *rx)
{
    if (rx->settings & SERIAL_LENGTH_PREFIX)
        return rx->ring.count + 1 < rx->ring.size && rx->message_chars < SERIAL_PREFIX_MAX;
    return rx->ring.count < rx->ring.size;
}

uint8_t serial_open(const SerialParams *params, uint8_t flags)
{
    uint8_t channel = params->channel;
    if (channel >= SERIAL_CHANNELS)
        return 0;
    uint8_t handle = driver_find(serial_entry, channel);
    if (handle && !(flags & SERIAL_OPEN_MODIFY))
        return handle;
    if (!handle)
        handle = driver_find(0, 0);
    if (!handle)
        return 0;
    DriverEntry *row = &driver_table[handle - 1];
    SerialBuffer *rx = (SerialBuffer *)row->rx;
    SerialBuffer *tx = (SerialBuffer *)row->tx;
    bool new_rx = false;
    // Buffers live for ever: a re-open only changes the settings.
    if ((flags & SERIAL_OPEN_TX) && !tx) {
        tx = (SerialBuffer *)heap_alloc(sizeof(SerialBuffer));
        if (!tx || !queue_init(&tx->ring, params->tx_size))
            return 0;
    }
    if ((flags & SERIAL_OPEN_RX) && !rx) {
        rx = (SerialBuffer *)heap_alloc(sizeof(SerialBuffer));
        if (!rx || !queue_init(&rx->ring, params->rx_size))
            return 0;
        new_rx = true;
    }
    // The transmit side needs the terminator and escape character too: escape
    // insertion looks for them in the outgoing bytes.
    if (tx) {
        tx->settings = params->settings;
        tx->terminator = params->terminator;
        tx->escape = params->escape;
    }
    if (rx) {
        uint16_t before = rx->settings;
        rx->settings = params->settings;
        rx->wake_task = params->wake_task;
        rx->high_water = (uint16_t)((uint32_t)params->high_water * rx->ring.size / 100);
        rx->low_water = (uint16_t)((uint32_t)params->low_water * rx->ring.size / 100);
        rx->terminator = params->terminator;
        rx->escape = params->escape;
        if (new_rx || ((before ^ rx->settings) & SERIAL_LENGTH_PREFIX))
            serial_rx_reset(rx);
    }
    row->rx = rx;
    row->tx = tx;
    row->routine = serial_entry;
    row->channel = channel;
    serial_rx[channel] = rx;
    serial_tx[channel] = tx;
    static const SciClient serial_sci_client = {serial_rx_byte, serial_tx_interrupt};
    sci_attach(&serial_sci_client);
    sci_configure(channel, params->settings, params->rate_code);
    return handle;
}

// The copy into the ring runs with interrupts enabled (queue_put locks
// around its own updates).
static uint16_t serial_write(uint8_t channel, SerialBuffer *tx, const uint8_t *bytes,
                             uint16_t n)
{
    if (!tx)
        return 0;
    if (!bytes) {
        // A room query: the task waits for room instead of losing output.
        int_lock();
        uint16_t room = (uint16_t)(tx->ring.size - tx->ring.count);
        int_unlock();
        return room >= n ? room : 0;
    }
    uint16_t stored = queue_put(&tx->ring, bytes, n);
    int_lock();
    if (!(tx->flags & (SERIAL_BUSY | SERIAL_PAUSED)))
        serial_tx_next(channel, tx);
    int_unlock();
    return stored;
}

// The message count and the ring's read position change under one lock;
// queue_get releases it for the copy.
static uint16_t serial_read(uint8_t channel, SerialBuffer *rx, SerialBuffer *tx,
                            uint8_t *destination, uint16_t n)
{
    if (!rx)
        return 0;
    int_lock();
    if (rx->settings & (SERIAL_MESSAGE | SERIAL_LENGTH_PREFIX | SERIAL_NO_WAKE)) {
        if (rx->messages == 0) {
            int_unlock();
            return 0;
        }
        rx->messages--;
    }
    uint16_t got = queue_get(&rx->ring, destination, n);
    int_lock();
    if ((rx->settings & SERIAL_FLOW) && (rx->flags & SERIAL_STOPPED) &&
        rx->ring.count <= rx->low_water) {
        rx->flags &= (uint8_t)~SERIAL_STOPPED;
        if ((rx->settings & SERIAL_XON_XOFF) && tx) {
            tx->flags |= SERIAL_SEND_XON;
            serial_tx_next(channel, tx);
        }
    }
    int_unlock();
    return got;
}

static uint16_t serial_rx_count(const SerialBuffer *rx)
{
    if (!rx)
        return 0;
    if (rx->settings & SERIAL_MESSAGE)
        return (rx->settings & SERIAL_LENGTH_PREFIX) ? (uint16_t)((rx->messages + 1) / 2)
                                                     : rx->messages;
    return rx->ring.count;
}

static void serial_flush(uint8_t channel, SerialBuffer *rx, SerialBuffer *tx, uint16_t side)
{
    if (side != 0) {
        if (tx) {
            tx->ring.read = tx->ring.write = tx->ring.start;
            tx->ring.count = 0;
            tx->flags &= (uint8_t)~SERIAL_ESCAPING;  // its character is gone
        }
        return;
    }
    if (!rx)
        return;
    if (rx->flags & SERIAL_STOPPED) {
        rx->flags &= (uint8_t)~SERIAL_STOPPED;
        if (tx && (tx->settings & SERIAL_XON_XOFF)) {
            tx->flags |= SERIAL_SEND_XON;
            serial_tx_next(channel, tx);
        }
    }
    serial_rx_reset(rx);
}

static uint16_t serial_control(uint8_t channel, SerialBuffer *rx, SerialBuffer *tx,
                               uint16_t bits, uint16_t value)
{
    if (bits & SERIAL_CTL_RX_ON)
        sci_rx_enable(channel);
    else if (bits & SERIAL_CTL_RX_OFF)
        sci_rx_disable(channel);
    if (bits & SERIAL_CTL_TX_ON)
        sci_tx_enable(channel);
    else if (bits & SERIAL_CTL_TX_OFF)
        sci_tx_disable(channel);

    SerialBuffer *b = (value & SERIAL_SELECT_TX) ? tx : rx;
    if (!b)
        return 0;
    if (bits & SERIAL_CTL_ECHO_ON)
        b->settings |= SERIAL_ECHO;
    else if (bits & SERIAL_CTL_ECHO_OFF)
        b->settings &= (uint16_t)~SERIAL_ECHO;
    if (bits & SERIAL_CTL_WAKE_TASK)
        b->wake_task = (char)(value & 0x7F);
    uint16_t before = b->settings;
    if (bits & SERIAL_CTL_TERMINATOR) {
        b->terminator = (uint8_t)(value & 0xFF);
        b->settings |= SERIAL_MESSAGE | SERIAL_LENGTH_PREFIX;
    } else if (bits & SERIAL_CTL_NO_MESSAGES) {
        b->settings &= (uint16_t)~(SERIAL_MESSAGE | SERIAL_LENGTH_PREFIX);
    }
    // Switching the length prefix on or off changes the layout of what is
    // held: start again empty, with the first length byte when needed.
    if (b == rx && ((before ^ b->settings) & SERIAL_LENGTH_PREFIX))
        serial_rx_reset(rx);
    return b->settings;
}

uint16_t serial_entry(uint8_t channel, void *data, uint16_t count, uint8_t call_type,
                      uint8_t row)
{
    SerialBuffer *rx = (SerialBuffer *)driver_table[row].rx;
    SerialBuffer *tx = (SerialBuffer *)driver_table[row].tx;
    // Reads and writes lock around their own updates and copy unlocked.
    if (call_type == DRIVER_WRITE)
        return serial_write(channel, tx, (const uint8_t *)data, count);
    if (call_type == DRIVER_READ)
        return serial_read(channel, rx, tx, (uint8_t *)data, count);
    uint16_t result = 0;
    int_lock();
    switch (call_type) {
    case DRIVER_CONTROL:
        result = serial_control(channel, rx, tx, count, (uint16_t)(uintptr_t)data);
        break;
    case DRIVER_RX_COUNT:
        result = serial_rx_count(rx);
        break;
    case DRIVER_FLUSH:
        serial_flush(channel, rx, tx, count);
        break;
    default:
        break;
    }
    int_unlock();
    return result;
}

void serial_rx_byte(uint8_t c, uint8_t channel)
{
    if (channel >= SERIAL_CHANNELS || !serial_rx[channel])
        return;
    SerialBuffer *rx = serial_rx[channel];
    SerialBuffer *tx = serial_tx[channel];
    uint16_t settings = rx->settings;

    bool escaped = false;
    if (settings & SERIAL_ESCAPE_RX) {
        if (rx->flags & SERIAL_ESCAPING) {
            rx->flags &= (uint8_t)~SERIAL_ESCAPING;
            escaped = true;
        } else if (c == rx->escape) {
            rx->flags |= SERIAL_ESCAPING;
            return;
        }
    }
    bool ends = !escaped && (settings & SERIAL_MESSAGE) && c == rx->terminator;

    if (settings & SERIAL_XON_XOFF) {
        if (c == SERIAL_XOFF) {
            if (tx)
                tx->flags |= SERIAL_PAUSED;
            return;
        }
        if (c == SERIAL_XON && tx && (tx->flags & SERIAL_PAUSED)) {
            tx->flags &= (uint8_t)~SERIAL_PAUSED;
            serial_tx_next(channel, tx);
            return;
        }
    }

    if ((settings & SERIAL_ECHO) && tx) {
        queue_put(&tx->ring, &c, 1);  // a full transmit buffer drops the echo
        if (!(tx->flags & (SERIAL_BUSY | SERIAL_PAUSED)))
            serial_tx_next(channel, tx);
    }

    QueueBuffer *q = &rx->ring;
    if (!ends) {
        if (serial_rx_room(rx)) {
            queue_put(q, &c, 1);
            rx->message_chars++;
        }
        if ((settings & SERIAL_FLOW) && !(rx->flags & SERIAL_STOPPED) &&
            q->count >= rx->high_water) {
            rx->flags |= SERIAL_STOPPED;
            if ((settings & SERIAL_XON_XOFF) && tx) {
                tx->flags |= SERIAL_SEND_XOFF;
                serial_tx_next(channel, tx);
            }
        }
        if (settings & (SERIAL_MESSAGE | SERIAL_NO_WAKE))
            return;
    } else if (settings & SERIAL_LENGTH_PREFIX) {
        if (rx->message_chars) {
            // The length goes into the byte reserved just before the message.
            uint16_t at = (uint16_t)(q->write - q->start);
            at = (uint16_t)((at + q->size - rx->message_chars - 1) % q->size);
            q->start[at] = (uint8_t)rx->message_chars;
            q->write = ring_next(q, q->write);
            q->count++;
            rx->messages = (uint16_t)(rx->messages + 2);
            rx->message_chars = 0;
        }
    } else {
        rx->messages++;
        queue_put(q, &c, 1);
    }
    if (rx->wake_task)
        task_state_change(rx->wake_task, TASK_WOKEN);
}

void serial_tx_next(uint8_t channel, SerialBuffer *tx)
{
    if (tx->flags & (SERIAL_SEND_XON | SERIAL_SEND_XOFF)) {
        // Flow-control characters go out ahead of the data, even while paused.
        uint8_t c = (tx->flags & SERIAL_SEND_XON) ? SERIAL_XON : SERIAL_XOFF;
        if (sci_send_byte(channel, c) == 0) {
            tx->flags |= SERIAL_BUSY;
            tx->flags &= (uint8_t)~(SERIAL_SEND_XON | SERIAL_SEND_XOFF);
        }
        return;
    }
    if (tx->flags & SERIAL_PAUSED) {
        sci_tx_idle(channel);
        return;
    }
    QueueBuffer *q = &tx->ring;
    if (q->count == 0) {
        tx->flags &= (uint8_t)~SERIAL_BUSY;
        sci_tx_idle(channel);
        return;
    }
    uint8_t c = *q->read;
    // A terminator that is the last byte held ends the output unescaped.
    bool escape = (tx->settings & SERIAL_ESCAPE_TX) && !(tx->flags & SERIAL_ESCAPING) &&
                  (c == tx->escape || (c == tx->terminator && q->count > 1));
    if (sci_send_byte(channel, escape ? tx->escape : c))
        return;  // the data register is still full: the next interrupt sends it
    tx->flags |= SERIAL_BUSY;
    if (escape) {
        tx->flags |= SERIAL_ESCAPING;  // the character itself follows
        return;
    }
    tx->flags &= (uint8_t)~SERIAL_ESCAPING;
    q->read = ring_next(q, q->read);
    q->count--;
    SerialBuffer *rx = serial_rx[channel];
    uint16_t low_water = rx ? rx->low_water : 0;
    // The task is told once; it stays set until the message got through.
    if (tx->wake_task && q->count <= low_water && msg_post_event(tx->wake_task, EVENT_TX_ROOM))
        tx->wake_task = 0;
}

void serial_tx_interrupt(uint8_t channel)
{
    SerialBuffer *tx = channel < SERIAL_CHANNELS ? serial_tx[channel] : 0;
    if (!tx) {
        sci_tx_idle(channel);
        return;
    }
    serial_tx_next(channel, tx);
}
