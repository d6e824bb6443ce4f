// The Ethernet task: takes every received frame from the Ethernet driver,
// hands it to ARP or IP (and from there to ICMP, UDP or TCP) and gives the
// receive buffer back. The frame is processed in place.
#ifndef STACK_ETH_H
#define STACK_ETH_H

#include <stdint.h>

#include "kernel/kernel.h"

// Frame offsets shared by the protocol modules.
enum {
    ETH_DEST_MAC = 0,
    ETH_SOURCE_MAC = 6,
    ETH_TYPE = 12,  // two bytes, big-endian
    ETH_HEADER_SIZE = 14,
};

// A received frame: it stays in the driver's receive buffer.
typedef struct EthFrame {
    uint16_t length;  // Ethernet header included, no check sequence
    uint8_t *frame;   // the destination address first
} EthFrame;

// Statistics counters, in the order the command line shows them.
enum {
    ETH_STATS_TOTAL_RX = 0,
    ETH_STATS_RX_OVERRUNS = 1,
    ETH_STATS_RX_ARP = 2,
    ETH_STATS_RX_ICMP = 3,
    ETH_STATS_RX_UDP = 4,
    ETH_STATS_RX_TCP = 5,
    ETH_STATS_RX_CHECKSUM_ERRORS = 6,
    ETH_STATS_RX_OTHER = 7,
    ETH_STATS_FOREIGN_ARP = 8,
    ETH_STATS_FOREIGN_ICMP = 9,
    ETH_STATS_FOREIGN_UDP = 10,
    ETH_STATS_FOREIGN_TCP = 11,
    ETH_STATS_TOTAL_TX = 12,
    ETH_STATS_ARP_SENT = 13,
    ETH_STATS_ICMP_SENT = 14,
    ETH_STATS_UDP_SENT = 15,
    ETH_STATS_TCP_SENT = 16,
    ETH_STATS_OTHER_EVENTS = 17,
    ETH_STATS_COUNT = 18,
};
#define ETH_RX_FOREIGN 0x80

extern uint8_t eth_handle;  // the opened Ethernet driver; 0 until then

void eth_stats_count(uint8_t index);
void eth_stats_count_rx(uint8_t protocol);
void eth_stats_count_tx(uint8_t protocol);
uint32_t eth_stats_get(uint8_t index);
void eth_stats_reset(void);

// The driver's receive hand-over: the next frame for the event (which it
// switches to the other buffer), or -1.
int8_t eth_rx_next(uint8_t *event, EthFrame *frame);

void task_eth(TaskControl *task);

// Hands one received frame to ARP or IP and the protocol above it.
void eth_dispatch(EthFrame *frame);

// Reads the task's input queue up to the next message from the given source
// (MSG_SRC_TIMER or MSG_SRC_INTERRUPT); other messages are read and dropped
// with their payload. 1 with its event byte, 0 when the queue is empty.
uint8_t eth_next_event(TaskControl *task, uint8_t source, uint8_t *event);

// The device's own addresses, from the active network record.
const uint8_t *eth_own_mac(void);
const uint8_t *eth_own_ip(void);
const uint8_t *eth_subnet_mask(void);
const uint8_t *eth_gateway(void);

// Big-endian 16-bit fields of frames and headers.
static inline uint16_t eth_get16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
static inline void eth_put16(uint8_t *p, uint16_t value)
{
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

#endif
