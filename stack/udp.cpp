// UDP sockets, datagram checksums and port-unreachable answers.
#include "stack/udp.h"

#include "kernel/heap.h"
#include "kernel/text.h"
#include "stack/eth.h"
#include "stack/ip.h"
#include "stack/netif.h"

// Matches datagrams to a small table of sockets, hands received payloads to their listeners and
// builds the header of outgoing ones. The table is allocated by the first udp_socket_get and
// shared by all the functions here; until then sends and lookups answer an error. A socket must be
// obtained and then bound before it can send or receive. udp_receive and udp_unreachable both find
// it by local port and call its listener directly, in their caller's context.
static UdpSocket *udp_table;

#define UDP_TTL 128

static uint8_t udp_socket_valid(uint8_t socket)
{
    return udp_table && socket < UDP_SOCKET_COUNT;
}

uint8_t udp_socket_get(UdpListener listener, uint8_t options)
{
    if (!listener)
        return UDP_ERR_NO_LISTENER;
    if (!udp_table) {
        udp_table = (UdpSocket *)heap_alloc(UDP_SOCKET_COUNT * sizeof(UdpSocket));
        if (!udp_table)
            return UDP_ERR_NO_SOCKET;
    }
    for (uint8_t i = 0; i < UDP_SOCKET_COUNT; i++) {
        UdpSocket *s = &udp_table[i];
        // UDP_FREE is 0, so an entry of zero bytes counts as free; udp_socket_release relies on
        // this.
        if (s->state == UDP_FREE) {
            s->listener = listener;
            s->state = UDP_ALLOCATED;
            s->local_port = 0;
            s->options = options;
            return i;
        }
    }
    return UDP_ERR_NO_SOCKET;
}

// The socket must come from udp_socket_get first, because receiving calls the listener without
// testing it. Port 0 is refused; a port already bound to another socket is not.
uint8_t udp_bind(uint8_t socket, uint16_t local_port)
{
    if (!udp_socket_valid(socket))
        return UDP_ERR_INVALID_SOCKET;
    if (!local_port)
        return UDP_ERR_INVALID_PORT;
    udp_table[socket].state = UDP_BOUND;
    udp_table[socket].local_port = local_port;
    return socket;
}

uint8_t udp_socket_release(uint8_t socket)
{
    if (!udp_socket_valid(socket))
        return UDP_ERR_INVALID_SOCKET;
    mem_set(&udp_table[socket], 0, sizeof(UdpSocket));
    return socket;
}

// If two sockets share a port, the lower number wins. The error codes all lie above the socket
// numbers, so callers need only compare the answer with UDP_SOCKET_COUNT.
uint8_t udp_find_socket(uint16_t local_port)
{
    if (!udp_table)
        return UDP_ERR_NO_TABLE;
    for (uint8_t i = 0; i < UDP_SOCKET_COUNT; i++)
        if (udp_table[i].state == UDP_BOUND && udp_table[i].local_port == local_port)
            return i;
    return UDP_ERR_NOT_LISTENING;
}

// The sum over the pseudo-header and the datagram.
static uint16_t udp_sum(const uint8_t *source, const uint8_t *destination,
                        const uint8_t *datagram, uint16_t length)
{
    return ip_checksum(ip_pseudo_sum(source, destination, IP_PROTO_UDP, length), datagram, length);
}

uint16_t udp_send(uint8_t socket, const uint8_t *destination, uint16_t port, uint8_t *buffer,
                  uint16_t length, char owner)
{
    static const uint8_t zero_ip[4] = {0, 0, 0, 0};
    // Without a table no socket number is valid yet.
    if (!udp_socket_valid(socket))
        return (uint16_t)(0xFF00 | UDP_ERR_INVALID_SOCKET);
    if (mem_compare(destination, zero_ip, 4) == 0)
        return UDP_ERR_INVALID_DEST;
    if (!port)
        return UDP_ERR_INVALID_DEST_PORT;
    // The sum can wrap in 16 bits, so the limit is tested on length itself. A payload of 2000 is
    // cut to 1464 bytes, giving 1472 with the header.
    uint16_t udp_length = (uint16_t)(length + UDP_HEADER_SIZE);
    if (length > UDP_MAX_LENGTH - UDP_HEADER_SIZE)
        udp_length = UDP_MAX_LENGTH;
    const UdpSocket *s = &udp_table[socket];
    if (s->state != UDP_BOUND)
        return UDP_ERR_NOT_BOUND;
    if (!s->local_port)
        return UDP_ERR_NO_LOCAL_PORT;

    wire_put16(buffer + UDP_SOURCE_PORT, s->local_port);
    wire_put16(buffer + UDP_DEST_PORT, port);
    wire_put16(buffer + UDP_LENGTH, udp_length);
    // The checksum field is part of the sum and must be zero while it is computed.
    wire_put16(buffer + UDP_CHECKSUM, 0);
    if (s->options & UDP_OPT_CHECKSUM_SEND) {
        uint16_t checksum = (uint16_t)~udp_sum(net_interface.ip, destination, buffer, udp_length);
        // In UDP a zero field means that no checksum was made, so a computed 0 goes out as 0xFFFF,
        // its equal in ones' complement.
        wire_put16(buffer + UDP_CHECKSUM, checksum ? checksum : 0xFFFF);
    }
    return ip_send(destination, IP_PROTO_UDP, 0, UDP_TTL, buffer, udp_length, owner, socket);
}

void udp_receive(uint8_t header_length, const uint8_t *ip_header)
{
    const uint8_t *udp = ip_header + header_length;
    // Nothing beyond the datagram is read: it must hold the UDP header and
    // the whole length its header claims.
    uint16_t total = wire_get16(ip_header + IP_TOTAL_LENGTH);
    if (total < header_length + UDP_HEADER_SIZE)
        return;
    uint16_t source_port = wire_get16(udp + UDP_SOURCE_PORT);
    uint16_t udp_length = wire_get16(udp + UDP_LENGTH);
    // The claimed length may be shorter than the IP payload but not longer: with a total of 48 and
    // a 20-byte IP header, 8 to 28 pass.
    if (udp_length < UDP_HEADER_SIZE || udp_length > total - header_length)
        return;

    uint8_t socket = udp_find_socket(wire_get16(udp + UDP_DEST_PORT));
    if (socket >= UDP_SOCKET_COUNT) {
        // A broadcast to a port nobody has bound stays unanswered; otherwise every host on the
        // network might reply.
        if (!ip_is_broadcast(ip_header + IP_DESTINATION, net_interface.mask, 4))
            icmp_port_unreachable(ip_header, header_length);
        return;
    }
    const UdpSocket *s = &udp_table[socket];
    // A zero field means the sender made no checksum, and the datagram passes. Otherwise the sum,
    // checksum included, must be 0xFFFF; the swapped addresses do not change it.
    if ((s->options & UDP_OPT_CHECKSUM_VERIFY) && wire_get16(udp + UDP_CHECKSUM) &&
        udp_sum(ip_header + IP_DESTINATION, ip_header + IP_SOURCE, udp, udp_length) != 0xFFFF)
        return;
    // The address and payload are pointers into the received packet, not copies. A datagram with
    // only a header arrives with length 0.
    s->listener(socket, UDP_EVENT_RXDATA, ip_header + IP_SOURCE, source_port,
                udp + UDP_HEADER_SIZE, (uint16_t)(udp_length - UDP_HEADER_SIZE));
}

void udp_unreachable(uint16_t local_port, uint16_t remote_port, uint8_t event,
                     const uint8_t *address)
{
    // The local port is the one the failed datagram was sent from, so it leads back to the sending
    // socket.
    uint8_t socket = udp_find_socket(local_port);
    if (socket < UDP_SOCKET_COUNT)
        udp_table[socket].listener(socket, event, address, remote_port, 0, 0);
}
