// The Ethernet statistics: eighteen event counters that the receive and send
// paths of the stack count and the command line and web pages show.
#ifndef STACK_ETH_STATS_H
#define STACK_ETH_STATS_H

#include <stdint.h>

// Counter indexes, in the order they are shown.
enum {
    ETH_STATS_TOTAL_RX = 0,
    ETH_STATS_RX_OVERRUNS = 1,
    ETH_STATS_RX_ARP = 2,
    ETH_STATS_RX_ICMP = 3,
    ETH_STATS_RX_UDP = 4,
    ETH_STATS_RX_TCP = 5,
    ETH_STATS_RX_CHECKSUM_ERRORS = 6,  // TCP segments dropped for their checksum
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

// Adds one to a counter; the receive counts 1..11 (but the checksum errors,
// whose frames their protocol counted) also count "Total Rx frames", the
// send counts 13..16 "Total Tx frames".
void eth_stats_count(uint8_t index);
uint32_t eth_stats_get(uint8_t index);
// Receive counts by IPv4 protocol (bit 7: the datagram was not for the
// device) and send counts by protocol; both count the totals too.
#define ETH_RX_FOREIGN 0x80
void eth_stats_count_rx(uint8_t protocol);
void eth_stats_count_tx(uint8_t protocol);
void eth_stats_reset(void);

#endif
