// Inter-task messages: a five-byte header, then the payload, written into the
// destination task's input queue (a byte ring buffer behind a driver row).
#ifndef KERNEL_MESSAGES_H
#define KERNEL_MESSAGES_H

#include <stdint.h>

enum {
    MSG_ROUTE_A = 0,
    MSG_ROUTE_B = 1,
    MSG_DESTINATION = 2,
    MSG_SOURCE = 3,
    MSG_EVENT = 4,  // event code, or payload length when the source is a task
    MSG_HEADER_SIZE = 5,
};

#define MSG_SRC_TIMER 0
#define MSG_SRC_INTERRUPT 1

// Events of the kernel-level drivers, sent with MSG_SRC_INTERRUPT (the
// Ethernet controller's are ETH_EVENT_ in hw/emac.h).
#define EVENT_TX_ROOM 0xDF

typedef struct QueueBuffer {
    uint8_t *start;
    uint8_t *read;
    uint8_t *write;
    uint8_t *end;  // one past the last byte
    uint16_t count;
    uint16_t size;
} QueueBuffer;

uint16_t msg_route(const uint8_t *message, uint16_t length);
uint16_t msg_post_event(char letter, uint8_t event);
uint16_t msg_send_byte(char destination, char source, uint8_t byte);
// The next message's header from a task's input queue: 1 when one was read,
// 0 when the queue is empty. A task's message leaves its payload to be read
// next (msg_read_payload).
uint8_t msg_next_header(uint8_t handle, uint8_t *header);
// The payload of a task's message whose header was just read from the
// queue: its first size bytes into data, the rest read and dropped, so that
// the next header is found where it starts. Answers the payload length.
uint8_t msg_read_payload(uint8_t handle, const uint8_t *header, uint8_t *data, uint8_t size);

uint8_t *queue_init(QueueBuffer *queue, uint16_t size);
uint16_t queue_put(QueueBuffer *queue, const uint8_t *bytes, uint16_t n);
uint16_t queue_get(QueueBuffer *queue, uint8_t *destination, uint16_t n);
uint16_t queue_driver_entry(uint8_t channel, void *data, uint16_t count, uint8_t call_type,
                            uint8_t row);

#endif
