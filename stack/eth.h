// The Ethernet task: takes every received frame from the Ethernet driver,
// hands it to ARP or IP (and from there to ICMP, UDP or TCP) and gives the
// receive buffer back. The frame is processed in place.
#ifndef STACK_ETH_H
#define STACK_ETH_H

#include <stdint.h>

#include "base/wire.h"
#include "hw/emac.h"
#include "kernel/kernel.h"
#include "stack/eth_stats.h"

// Frame offsets shared by the protocol modules.
enum {
    ETH_DEST_MAC = 0,
    ETH_SOURCE_MAC = 6,
    ETH_TYPE = 12,  // two bytes, big-endian
    ETH_HEADER_SIZE = 14,
};

// EtherTypes the stack speaks.
#define ETH_TYPE_IPV4 0x0800
#define ETH_TYPE_ARP 0x0806

// The Ethernet task's driver handle; 0 until the driver is opened.
extern uint8_t eth_handle;

void task_eth(TaskControl *task);

// The receive hand-over from the driver: for ETH_EVENT_RX_A/B the frame of
// buffer A/B (result 0/1, and the event switches to the other buffer), else
// the event is counted and the result is -1.
int8_t eth_rx_next(uint8_t *event, EthFrame *frame);

// Hands one received frame to ARP or IP and the protocol above it.
void eth_dispatch(EthFrame *frame);

// The Ethernet header of a frame the device sends: the destination, the
// interface's own address as the source, the EtherType.
void eth_header_put(uint8_t *frame, const uint8_t *destination_mac, uint16_t ether_type);

// Reads the task's input queue up to the next message from the given source
// (MSG_SRC_TIMER or MSG_SRC_INTERRUPT); other messages are read and dropped
// with their payload. 1 with its event byte, 0 when the queue is empty.
uint8_t eth_next_event(TaskControl *task, uint8_t source, uint8_t *event);

#endif
