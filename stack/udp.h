// UDP: four sockets, each with a listener that sees received datagrams in
// the receive buffer (inside the Ethernet task) and port-unreachable reports.
#ifndef STACK_UDP_H
#define STACK_UDP_H

#include <stdint.h>

#define UDP_SOCKET_COUNT 4
#define UDP_HEADER_SIZE 8
// Offsets in the UDP header.
enum { UDP_SOURCE_PORT = 0, UDP_DEST_PORT = 2, UDP_LENGTH = 4, UDP_CHECKSUM = 6 };
#define UDP_MAX_LENGTH 1472  // header and payload

enum { UDP_FREE = 0, UDP_ALLOCATED = 1, UDP_BOUND = 2 };
enum { UDP_OPT_CHECKSUM_SEND = 0x01, UDP_OPT_CHECKSUM_VERIFY = 0x02 };
enum { UDP_EVENT_RXDATA = 1, UDP_EVENT_PORT_UNREACHABLE = 2 };

// One-byte results; udp_send answers them sign-extended to 16 bits.
#define UDP_ERR_NO_LISTENER 0xF5
#define UDP_ERR_NO_SOCKET 0xF4
#define UDP_ERR_INVALID_SOCKET 0xF3
#define UDP_ERR_INVALID_PORT 0xF2
#define UDP_ERR_INVALID_DEST 0xFFF1
#define UDP_ERR_INVALID_DEST_PORT 0xFFF0
#define UDP_ERR_NOT_BOUND 0xFFEF
#define UDP_ERR_NO_LOCAL_PORT 0xFFEE
#define UDP_ERR_NOT_LISTENING 0xED
#define UDP_ERR_NO_TABLE 0xEC

// (socket, event, remote IP address, remote port, data, data length); the
// result is ignored.
typedef int16_t (*UdpListener)(uint8_t socket, uint8_t event, const uint8_t *remote_ip,
                               uint16_t remote_port, const uint8_t *data, uint16_t length);

typedef struct UdpSocket {
    UdpListener listener;
    uint8_t state;
    uint16_t local_port;
    uint8_t options;
} UdpSocket;

uint8_t udp_socket_get(UdpListener listener, uint8_t options);
uint8_t udp_bind(uint8_t socket, uint16_t local_port);
uint8_t udp_socket_release(uint8_t socket);
// The buffer starts with 8 bytes of room for the UDP header, then the payload.
uint16_t udp_send(uint8_t socket, const uint8_t *destination, uint16_t port, uint8_t *buffer,
                  uint16_t length, char owner);
void udp_receive(uint8_t header_length, const uint8_t *ip_header);
uint8_t udp_find_socket(uint16_t local_port);
void udp_unreachable(uint16_t local_port, uint16_t remote_port, uint8_t event,
                     const uint8_t *address);

#endif
