// Inter-task messages and the input-queue driver.
#include "kernel/messages.h"

#include "chip/hw_target.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "kernel/text.h"

// A header call that was accepted and whose data call is still due.
static uint8_t route_handle;
// Kept because the data call carries payload only and no longer names the task to wake.
static char route_letter;

// A queue's driver row has the task letter as its channel, so the letter alone finds it. Null when
// the task has no open queue.
static QueueBuffer *queue_of(char letter, uint8_t *handle)
{
    *handle = driver_find(queue_driver_entry, (uint8_t)letter);
    DriverEntry *row = driver_row(*handle);
    return row ? (QueueBuffer *)row->rx : 0;
}

// Takes a message in one of two ways. With length 0, message holds the header and first payload
// byte, and the next call brings the rest; interrupts stay locked between the two, so an accepted
// header call must be followed by its data call. With any other length and no header pending,
// message is complete. Answers the bytes taken, 0 when refused.
uint16_t msg_route(const uint8_t *message, uint16_t length)
{
    uint8_t handle;
    if (length == 0) {
        if (message[MSG_ROUTE_A] != message[MSG_ROUTE_B])
            return 0;
        int_lock();
        char letter = (char)message[MSG_DESTINATION];
        QueueBuffer *q = queue_of(letter, &handle);
        // Room is needed for the whole message, not just the six bytes stored now: a payload of 10
        // takes 15, so a 64-byte queue holding 50 refuses it.
        if (!q || q->count + message[MSG_EVENT] + MSG_HEADER_SIZE > q->size) {
            int_unlock();
            return 0;
        }
        route_handle = handle;
        route_letter = letter;
        // The header and the first payload byte go in now; the count is
        // raised before the copy because interrupts stay locked until the
        // data call.
        uint8_t *p = q->write;
        q->count = (uint16_t)(q->count + MSG_HEADER_SIZE + 1);
        for (int i = 0; i < MSG_HEADER_SIZE + 1; i++) {
            *p++ = message[i];
            if (p == q->end)
                p = q->start;
        }
        q->write = p;
        return MSG_HEADER_SIZE + 1;
    }
    if (route_handle) {
        DriverEntry *row = driver_row(route_handle);
        char letter = route_letter;
        // Cleared before the lock is released; otherwise a message sent from an interrupt would be
        // taken for this payload.
        route_handle = 0;
        int_unlock();
        uint16_t n = row ? queue_put((QueueBuffer *)row->rx, message, length) : 0;
        task_state_change(letter, TASK_WOKEN);
        return n;
    }
    if (message[MSG_ROUTE_A] != message[MSG_ROUTE_B])
        return 0;
    char letter = (char)message[MSG_DESTINATION];
    QueueBuffer *q = queue_of(letter, &handle);
    // All or nothing: a message cut short would make the reader take payload bytes for the next
    // header.
    if (!q || q->count + length > q->size)
        return 0;
    queue_put(q, message, length);
    // Woken only after the bytes are in the queue, so the task finds them when it is called.
    task_state_change(letter, TASK_WOKEN);
    return length;
}

// Sends a bare header. The interrupt source tells the receiver that the last byte is an event code
// and that no payload follows.
uint16_t msg_post_event(char letter, uint8_t event)
{
    if (!letter)
        return 0;
    const uint8_t message[MSG_HEADER_SIZE] = {0, 0, (uint8_t)letter, MSG_SRC_INTERRUPT, event};
    return driver_write(MSG_ROUTE_HANDLE, message, MSG_HEADER_SIZE);
}

uint16_t msg_send_byte(char destination, char source, uint8_t byte)
{
    const uint8_t message[MSG_HEADER_SIZE + 1] = {0, 0, (uint8_t)destination, (uint8_t)source, 1,
                                                  byte};
    return driver_write(MSG_ROUTE_HANDLE, message, sizeof message);
}

uint8_t msg_next_header(uint8_t handle, uint8_t *header)
{
    return driver_read(handle, header, MSG_HEADER_SIZE) == MSG_HEADER_SIZE;
}

uint8_t msg_read_payload(uint8_t handle, const uint8_t *header, uint8_t *data, uint8_t size)
{
    uint8_t length = header[MSG_EVENT];
    uint8_t kept = length < size ? length : size;
    if (kept)
        driver_read(handle, data, kept);
    // A null destination makes queue_get step over the bytes without copying. With length 20 and
    // size 16, 16 bytes are kept and 4 dropped, and the answer is still 20.
    if (length > kept)
        driver_read(handle, 0, (uint16_t)(length - kept));
    return length;
}

uint8_t *queue_init(QueueBuffer *queue, uint16_t size)
{
    uint8_t *bytes = (uint8_t *)heap_alloc(size);
    if (!bytes)
        return 0;
    // Read and write positions are equal both when the ring is empty and when it is full; count
    // tells the two apart.
    queue->start = queue->read = queue->write = bytes;
    queue->end = bytes + size;
    queue->count = 0;
    queue->size = size;
    return bytes;
}

// Stores as much as fits and answers that number, so a caller that needs the whole block stored
// must check the room first, as msg_route does.
uint16_t queue_put(QueueBuffer *queue, const uint8_t *bytes, uint16_t n)
{
    int_lock();
    uint16_t room = (uint16_t)(queue->size - queue->count);
    if (n > room)
        n = room;
    uint8_t *p = queue->write;
    uint16_t to_end = (uint16_t)(queue->end - p);
    uint16_t first = n < to_end ? n : to_end;
    // Wraps at the end: in an 8-byte ring with write at offset 6, 5 bytes split into 2 and 3, and
    // write moves to offset 3. An exact fit goes back to start, never to end.
    queue->write = (n < to_end) ? p + n : queue->start + (n - to_end);
    int_unlock();

    // The write position is reserved before the copy and the count published
    // after it, so a reader never sees bytes that are not yet copied.
    mem_copy(p, bytes, first);
    mem_copy(queue->start, bytes + first, (uint16_t)(n - first));

    int_lock();
    queue->count = (uint16_t)(queue->count + n);
    int_unlock();
    return n;
}

// Entered with interrupts locked by the entry routine.
uint16_t queue_get(QueueBuffer *queue, uint8_t *destination, uint16_t n)
{
    if (n > queue->count)
        n = queue->count;
    if (n == 0) {
        int_unlock();
        return 0;
    }
    uint8_t *p = queue->read;
    uint16_t to_end = (uint16_t)(queue->end - p);
    uint16_t first = n < to_end ? n : to_end;
    queue->read = (n < to_end) ? p + n : queue->start + (n - to_end);
    int_unlock();

    if (destination) {
        mem_copy(destination, p, first);
        mem_copy(destination + first, queue->start, (uint16_t)(n - first));
    }

    // The count drops only after the copy, so a writer cannot reuse the space while it is still
    // being read.
    int_lock();
    queue->count = (uint16_t)(queue->count - n);
    int_unlock();
    return n;
}

// Serves the reading side only. A write call falls to the default and answers 0, because messages
// enter through msg_route.
uint16_t queue_driver_entry(uint8_t channel, void *data, uint16_t count, uint8_t call_type,
                            uint8_t row)
{
    (void)channel;
    QueueBuffer *q = (QueueBuffer *)driver_table[row].rx;
    switch (call_type) {
    case DRIVER_READ:
        // queue_get releases this lock on each of its paths.
        int_lock();
        return queue_get(q, (uint8_t *)data, count);
    case DRIVER_RX_COUNT:
        return q->count;
    case DRIVER_FLUSH:
        int_lock();
        q->read = q->write = q->start;
        q->count = 0;
        int_unlock();
        return 0;
    default:
        return 0;
    }
}
