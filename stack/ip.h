// IPv4 and ICMP: the checks on every received datagram, the headers of every
// sent one, the echo responder, pings and port-unreachable reports.
#ifndef STACK_IP_H
#define STACK_IP_H

#include <stdint.h>

#include "stack/eth.h"

enum { IP_PROTO_ICMP = 1, IP_PROTO_TCP = 6, IP_PROTO_UDP = 17 };

// Offsets in the IPv4 header.
enum {
    IP_VERSION_LENGTH = 0,
    IP_TOS = 1,
    IP_TOTAL_LENGTH = 2,
    IP_IDENTIFICATION = 4,
    IP_FLAGS = 6,
    IP_TTL = 8,
    IP_PROTOCOL = 9,
    IP_CHECKSUM = 10,
    IP_SOURCE = 12,
    IP_DESTINATION = 16,
    IP_HEADER_SIZE = 20,
};
#define IP_MORE_FRAGMENTS 0x20  // in the flags byte

// What ip_send answers when the next hop's MAC address is not known yet.
#define IP_SEND_RESOLVING 0xFFFF

#define PING_RESULT 1

// One's-complement sum of big-endian words added to initial (not
// complemented: a block holding its own correct checksum sums to 0xFFFF).
uint16_t ip_checksum(uint16_t initial, const uint8_t *data, uint16_t length);
// The sum over the pseudo-header that UDP and TCP checksums cover: the two
// addresses, the protocol and the length of the UDP datagram or TCP segment.
uint16_t ip_pseudo_sum(const uint8_t *source, const uint8_t *destination, uint8_t protocol,
                       uint16_t length);
uint16_t ip_header_checksum(const uint8_t *header, const uint8_t *destination,
                            uint16_t length);
uint8_t ip_is_broadcast(const uint8_t *address, const uint8_t *mask, uint8_t length);
// 1 when the address is on the device's subnet.
uint8_t ip_in_subnet(const uint8_t *ip);

// The IPv4 header length when the datagram is to be delivered (its total
// length stored through total_length), 0 when it is dropped.
uint8_t ip_receive(const EthFrame *frame, uint16_t *total_length);

uint16_t ip_send(const uint8_t *destination, uint8_t protocol, uint8_t tos, uint8_t ttl,
                 const uint8_t *payload, uint16_t length, char owner, uint8_t reference);

void icmp_receive(uint8_t *message, const uint8_t *ip_header, uint16_t length);
int16_t icmp_ping(const uint8_t *destination, uint8_t ttl, char owner, uint8_t reference);
// Sends an ICMP error that quotes an IP header after its 8-byte header to
// the quoted header's source.
void icmp_send(uint8_t *message, uint16_t length);
// Answers a received datagram with a port unreachable that quotes its IP
// header and the first 8 bytes of its payload.
void icmp_port_unreachable(const uint8_t *ip_header, uint8_t header_length);

#endif
