// The network around the booted firmware for the targets of the UDP clients
// and responders (DHCP, DNS, NetBIOS): a server at the factory gateway's
// address that answers the device's ARP requests, the device's datagrams as
// fields, every frame the device sends checked as it leaves, datagrams
// handed to a listener in a buffer of exactly their length (a read beyond
// one is caught by AddressSanitizer), and time skipped ahead to a task's
// next timer.
#ifndef FUZZ_UDP_PEER_H
#define FUZZ_UDP_PEER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stack/udp.h"

extern const uint8_t fuzz_server_ip[4];  // the factory gateway and DNS server
extern const uint8_t fuzz_server_mac[6];

struct FuzzDatagram {
    uint8_t dest_mac[6];
    uint8_t source_ip[4], dest_ip[4];
    uint16_t source_port, dest_port;
    std::vector<uint8_t> payload;
};

// Boots the device (fuzz_device_boot) and runs it until the application
// has started its clients and responders.
void fuzz_peer_start();

// Whose addresses the device's ARP requests find: nobody's, the server's,
// or any address but the device's own (the peer's MAC address answers).
enum FuzzArpHosts { FUZZ_ARP_NONE, FUZZ_ARP_SERVER, FUZZ_ARP_ANY };

typedef std::array<uint8_t, 4> FuzzAddress;

// What the device sent since the last call, each frame checked (a broken
// header, length or checksum is a fault), its ARP requests answered as
// `hosts` says; the addresses they asked for go to *asked when given.
std::vector<FuzzDatagram> fuzz_peer_take(FuzzArpHosts hosts = FUZZ_ARP_SERVER,
                                         std::vector<FuzzAddress> *asked = nullptr);
// An ARP reply from the host that holds the address.
void fuzz_arp_reply(const uint8_t *ip, const uint8_t *mac);

// The datagram as the stack delivers it to the listener of the socket bound
// to the port (none bound: nothing happens), from the address and port.
void fuzz_udp_deliver(UdpListener listener, uint16_t local_port, const uint8_t *from_ip, uint16_t from_port,
                      const uint8_t *data, size_t length);
// The datagram as a frame through the whole receive path, checksums right.
void fuzz_udp_inject(const uint8_t *from_ip, const uint8_t *to_ip, uint16_t from_port,
                     uint16_t to_port, const uint8_t *data, uint16_t length);

// Ticks as far as the input's budget of ticks reaches; *spent counts them.
void fuzz_ticks_within(int count, int budget, int *spent);

// The task's running timer expires at the next tick, as if the time up to
// it had passed; one tick follows. 0 when the task had no timer running.
int fuzz_timer_skip(char task);

#endif
