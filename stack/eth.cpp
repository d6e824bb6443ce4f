// The Ethernet task and the dispatch of received frames.
#include "stack/eth.h"

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "stack/arp.h"
#include "stack/ip.h"
#include "stack/udp.h"

uint8_t eth_next_event(TaskControl *task, uint8_t source, uint8_t *event)
{
    uint8_t header[MSG_HEADER_SIZE];
    while (driver_read(task->queue_handle, header, MSG_HEADER_SIZE) == MSG_HEADER_SIZE) {
        uint8_t from = header[MSG_SOURCE];
        if (from == source) {
            *event = header[MSG_EVENT];
            return 1;
        }
        // A message from a task carries a payload, read with it so that the
        // next header is found where it starts.
        if (from != MSG_SRC_TIMER && from != MSG_SRC_INTERRUPT)
            driver_read(task->queue_handle, 0, header[MSG_EVENT]);
    }
    return 0;
}

void eth_dispatch(EthFrame *frame)
{
    uint8_t *data = frame->frame;
    if (frame->length < ETH_HEADER_SIZE || data[ETH_TYPE] != 0x08)
        return;
    if (data[ETH_TYPE + 1] == 0x06 && arp_receive(frame))
        return;
    uint16_t total;
    uint8_t header_length = ip_receive(frame, &total);
    if (!header_length)
        return;
    uint8_t *ip = data + ETH_HEADER_SIZE;
    switch (ip[IP_PROTOCOL]) {
    case IP_PROTO_ICMP:
        icmp_receive(ip + header_length, ip, (uint16_t)(total - header_length));
        break;
    case IP_PROTO_UDP:
        udp_receive(header_length, ip);
        break;
    default:
        break;  // already counted
    }
}

void task_eth(TaskControl *task)
{
    uint8_t event;
    while (eth_next_event(task, MSG_SRC_INTERRUPT, &event)) {
        EthFrame frame;
        int8_t buffer;
        // The driver switches the event to the other buffer after each
        // frame, so both buffers are emptied in turn.
        while ((buffer = eth_rx_next(&event, &frame)) >= 0) {
            eth_dispatch(&frame);
            driver_rx_release(eth_handle, (uint16_t)buffer);
        }
    }
}
