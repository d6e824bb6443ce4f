// IPv4 receive checks and headers, the shared checksum, and ICMP.
#include "stack/ip.h"

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "stack/arp.h"
#include "stack/netif.h"
#include "stack/udp.h"

// The identification of the next datagram built; it wraps.
static uint16_t ip_identification;

static const uint8_t broadcast_ip[4] = {0xFF, 0xFF, 0xFF, 0xFF};

enum {
    ICMP_ECHO_REPLY = 0,
    ICMP_UNREACHABLE = 3,
    ICMP_ECHO_REQUEST = 8,
    ICMP_PORT_UNREACHABLE = 3,  // code of ICMP_UNREACHABLE
    ICMP_HEADER_SIZE = 8,
    ICMP_CHECKSUM = 2,
    ICMP_IDENTIFIER = 4,
    ICMP_SEQUENCE = 6,
};
#define ICMP_TTL 128
// Payload bytes of the offending datagram that an error message quotes.
#define ICMP_QUOTED_PAYLOAD 8
#define ICMP_PING_SIZE 34

// Ones' complement sum of big-endian words, returned without the final inversion so that a result
// can be passed as the initial value of the next piece. Every piece but the last must have an even
// length, or the words after it shift. Data that includes its own correct checksum sums to 0xFFFF,
// which is what the receive paths test.
uint16_t ip_checksum(uint16_t initial, const uint8_t *data, uint16_t length)
{
    uint32_t sum = initial;
    uint16_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += wire_get16(data + i);
    // An odd last byte counts as the high half of a word padded with zero.
    if (i < length)
        sum += (uint32_t)data[i] << 8;
    // One fold can carry again: 0x1FFFF gives 0x10000, and the second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

uint16_t ip_pseudo_sum(const uint8_t *source, const uint8_t *destination, uint8_t protocol,
                       uint16_t length)
{
    uint8_t tail[4] = {0x00, protocol};
    wire_put16(tail + 2, length);
    uint16_t sum = ip_checksum(0, source, 4);
    sum = ip_checksum(sum, destination, 4);
    return ip_checksum(sum, tail, sizeof tail);
}

// The length covers only the bytes before the checksum field. The addresses behind it are added
// from the interface and the argument, so the field itself never enters the sum.
uint16_t ip_header_checksum(const uint8_t *header, const uint8_t *destination,
                            uint16_t length)
{
    uint16_t sum = ip_checksum(0, header, length);
    sum = ip_checksum(sum, net_interface.ip, 4);
    sum = ip_checksum(sum, destination, 4);
    return (uint16_t)~sum;
}

uint8_t ip_is_broadcast(const uint8_t *address, const uint8_t *mask, uint8_t length)
{
    for (uint8_t i = 0; i < length; i++)
        if ((uint8_t)(address[i] | mask[i]) != 0xFF)
            return 0;
    return 1;
}

uint8_t ip_in_subnet(const uint8_t *ip)
{
    const uint8_t *own = net_interface.ip;
    const uint8_t *mask = net_interface.mask;
    for (int i = 0; i < 4; i++)
        if ((ip[i] ^ own[i]) & mask[i])
            return 0;
    return 1;
}

// Returns the IP header length, or 0 when the datagram goes no further; the total length is
// written only on success.
uint8_t ip_receive(const EthFrame *frame, uint16_t *total_length)
{
    const uint8_t *data = frame->frame;
    uint16_t length = frame->length;
    if (length < ETH_HEADER_SIZE + IP_HEADER_SIZE ||
        wire_get16(data + ETH_TYPE) != ETH_TYPE_IPV4)
        return 0;
    const uint8_t *ip = data + ETH_HEADER_SIZE;
    if ((ip[IP_VERSION_LENGTH] >> 4) != 4)
        return 0;
    // The frame may be longer than the datagram, since Ethernet pads short frames, so callers must
    // use this length and not the frame's.
    uint16_t total = wire_get16(ip + IP_TOTAL_LENGTH);
    if (total > length - ETH_HEADER_SIZE)
        return 0;

    // Counting comes before the header length and checksum tests, so a datagram dropped by those
    // still shows in the statistics.
    uint8_t protocol = ip[IP_PROTOCOL];
    const uint8_t *destination = ip + IP_DESTINATION;
    if (mem_compare(destination, net_interface.ip, 4) == 0 ||
        ip_is_broadcast(destination, net_interface.mask, 4)) {
        eth_stats_count_rx(protocol);
    } else {
        eth_stats_count_rx((uint8_t)(protocol | ETH_RX_FOREIGN));
        // A ping to another address sent to the device's MAC is answered.
        if (protocol != IP_PROTO_ICMP || mem_compare(data + ETH_DEST_MAC, net_interface.mac, 6))
            return 0;
    }

    // A header length field below 5 wraps round: 4 gives 16 - 20, stored as 252, and fails the
    // limit of 40 just below.
    uint8_t options = (uint8_t)(4 * (ip[IP_VERSION_LENGTH] & 0x0F) - IP_HEADER_SIZE);
    if (options > 40 || options > length - (ETH_HEADER_SIZE + IP_HEADER_SIZE))
        return 0;
    uint8_t header_length = (uint8_t)(IP_HEADER_SIZE + options);
    // A total length shorter than the header would make the payload length
    // negative.
    if (total < header_length)
        return 0;
    if (ip_checksum(0, ip, header_length) != 0xFFFF)
        return 0;
    // The sender is learned only after the checksum has passed, so a damaged header does not feed
    // the ARP table.
    if (mem_compare(ip + IP_SOURCE, broadcast_ip, 4))
        arp_learn(ip + IP_SOURCE, data + ETH_SOURCE_MAC, ARP_KIND_LEARNED);
    if (ip[IP_FLAGS] & IP_MORE_FRAGMENTS)
        return 0;
    *total_length = total;
    return header_length;
}

// Without a resolved next hop nothing is sent or kept: the caller has to send again once ARP
// notifies the owner, with the reference telling which request it was. Returns 0 when the driver
// does not take the header.
uint16_t ip_send(const uint8_t *destination, uint8_t protocol, uint8_t tos, uint8_t ttl,
                 const uint8_t *payload, uint16_t length, char owner, uint8_t reference)
{
    const ArpEntry *hop = arp_resolve(destination, owner, reference);
    if (!hop)
        return IP_SEND_RESOLVING;

    uint8_t frame[ETH_HEADER_SIZE + IP_HEADER_SIZE];
    eth_header_put(frame, hop->mac, ETH_TYPE_IPV4);
    uint8_t *ip = frame + ETH_HEADER_SIZE;
    ip[IP_VERSION_LENGTH] = 0x45;
    ip[IP_TOS] = tos;
    wire_put16(ip + IP_TOTAL_LENGTH, (uint16_t)(length + IP_HEADER_SIZE));
    wire_put16(ip + IP_IDENTIFICATION, ip_identification++);
    ip[IP_FLAGS] = 0;
    ip[IP_FLAGS + 1] = 0;
    ip[IP_TTL] = ttl;
    ip[IP_PROTOCOL] = protocol;
    mem_copy(ip + IP_SOURCE, net_interface.ip, 4);
    mem_copy(ip + IP_DESTINATION, destination, 4);
    // Must follow the other header fields, because the sum reads them from the frame.
    wire_put16(ip + IP_CHECKSUM, ip_header_checksum(ip, destination, IP_CHECKSUM));
    // Counted before the driver is asked, so a refused frame is included.
    eth_stats_count_tx(protocol);

    if (!driver_write(eth_handle, frame, sizeof frame))
        return 0;
    driver_write(eth_handle, payload, length);
    return driver_write(eth_handle, 0, 0);
}

static void icmp_checksum_set(uint8_t *message, uint16_t length)
{
    // The sum covers this field too, so an old value has to be cleared first.
    wire_put16(message + ICMP_CHECKSUM, 0);
    wire_put16(message + ICMP_CHECKSUM, (uint16_t)~ip_checksum(0, message, length));
}

// A port unreachable for a UDP datagram the device sent goes to the socket
// it came from.
static void icmp_unreachable_receive(const uint8_t *message, const uint8_t *ip_header,
                                     uint16_t length)
{
    if (message[1] != ICMP_PORT_UNREACHABLE ||
        length < ICMP_HEADER_SIZE + IP_HEADER_SIZE)
        return;
    const uint8_t *quoted = message + ICMP_HEADER_SIZE;
    uint8_t quoted_length = (uint8_t)((quoted[IP_VERSION_LENGTH] & 0x0F) * 4);
    // The extra 4 bytes are the two UDP ports, all that is read behind the quoted header.
    if (quoted[IP_PROTOCOL] != IP_PROTO_UDP || quoted_length < IP_HEADER_SIZE ||
        length < ICMP_HEADER_SIZE + quoted_length + 4)
        return;
    const uint8_t *udp = quoted + quoted_length;
    // The quoted datagram was sent by the device, so its source port is the local one.
    udp_unreachable(wire_get16(udp + UDP_SOURCE_PORT), wire_get16(udp + UDP_DEST_PORT),
                    UDP_EVENT_PORT_UNREACHABLE, ip_header + IP_DESTINATION);
}

void icmp_receive(uint8_t *message, const uint8_t *ip_header, uint16_t length)
{
    // Every ICMP message has its 8-byte header; the fields read below lie in it.
    if (length < ICMP_HEADER_SIZE || ip_checksum(0, message, length) != 0xFFFF)
        return;
    switch (message[0]) {
    case ICMP_ECHO_REQUEST:
        // The reply is built in the received frame's buffer.
        message[0] = ICMP_ECHO_REPLY;
        // The changed type needs a new checksum; identifier, sequence and data go back as they
        // came.
        icmp_checksum_set(message, length);
        ip_send(ip_header + IP_SOURCE, IP_PROTO_ICMP, 0, ICMP_TTL, message, length, 0, 0);
        break;
    case ICMP_ECHO_REPLY: {
        // The reply itself tells whom to notify: icmp_ping put the owner in the first identifier
        // byte and the reference in the first sequence byte, so no list of open pings is kept. The
        // 2 is the payload length.
        const uint8_t result[MSG_HEADER_SIZE + 2] = {
            0, 0, message[ICMP_IDENTIFIER], 'i', 2, PING_RESULT, message[ICMP_SEQUENCE]};
        driver_write(MSG_ROUTE_HANDLE, result, sizeof result);
        break;
    }
    case ICMP_UNREACHABLE:
        icmp_unreachable_receive(message, ip_header, length);
        break;
    default:
        break;
    }
}

int16_t icmp_ping(const uint8_t *destination, uint8_t ttl, char owner, uint8_t reference)
{
    uint8_t message[ICMP_PING_SIZE];
    message[0] = ICMP_ECHO_REQUEST;
    message[1] = 0;
    message[ICMP_IDENTIFIER] = (uint8_t)owner;
    message[ICMP_IDENTIFIER + 1] = 0;
    message[ICMP_SEQUENCE] = reference;
    message[ICMP_SEQUENCE + 1] = 0;
    // The 26 letters after the 8-byte header fill the 34 bytes of the message.
    for (uint8_t i = 0; i < 26; i++)
        message[ICMP_HEADER_SIZE + i] = (uint8_t)('a' + i);
    icmp_checksum_set(message, sizeof message);
    return (int16_t)ip_send(destination, IP_PROTO_ICMP, 0, ttl, message, sizeof message, owner,
                            reference);
}

// For error messages only: the receiver is the source address of the IP header quoted right behind
// the ICMP header, so that quote must be in place.
void icmp_send(uint8_t *message, uint16_t length)
{
    icmp_checksum_set(message, length);
    ip_send(message + ICMP_HEADER_SIZE + IP_SOURCE, IP_PROTO_ICMP, 0, ICMP_TTL, message, length,
            0, 0);
}

void icmp_port_unreachable(const uint8_t *ip_header, uint8_t header_length)
{
    // The quote: the whole IP header (options included) and 8 payload bytes.
    uint8_t message[ICMP_HEADER_SIZE + 60 + ICMP_QUOTED_PAYLOAD];
    mem_set(message, 0, ICMP_HEADER_SIZE);
    message[0] = ICMP_UNREACHABLE;
    message[1] = ICMP_PORT_UNREACHABLE;
    // A 20-byte header gives a quote of 28 bytes and a message of 36. The header may have at most
    // 60 bytes, and 8 readable bytes must follow it.
    uint16_t quoted = (uint16_t)(header_length + ICMP_QUOTED_PAYLOAD);
    mem_copy(message + ICMP_HEADER_SIZE, ip_header, quoted);
    icmp_send(message, (uint16_t)(ICMP_HEADER_SIZE + quoted));
}
