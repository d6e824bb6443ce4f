// The whole firmware booted once per process, for the frame and TCP
// targets: the test services of the TCP harness (or the application's own
// servers only) listen on its TCP, frames go
// in through the simulation entry, and what the device sends is collected
// from a network behind the bridge.
#ifndef FUZZ_FUZZ_DEVICE_H
#define FUZZ_FUZZ_DEVICE_H

#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> FuzzFrame;

extern const uint8_t fuzz_device_mac[6];
extern const uint8_t fuzz_peer_mac[6];
extern const uint8_t fuzz_peer_ip[4];

// Boots the device on the first call; later calls do nothing. The peer is
// the mail server of its parameters.
void fuzz_device_boot();
// The same device without the TCP test services, so that the application's
// own servers have all the sockets, and with the default site in its flash.
void fuzz_device_boot_application();
void fuzz_device_inject(const uint8_t *frame, uint16_t length);
// Ticks of the device's clock; a reset or a watchdog expiry is a fault.
void fuzz_device_ticks(int count);
// The frames the device sent since the last call.
std::vector<FuzzFrame> fuzz_device_take_sent();

// Puts the checksums of an IPv4 frame right, as far as the frame holds its
// headers: the IP header's and that of an ICMP, UDP or TCP payload (within
// the IP total length, or the frame's end if that is shorter).
void fuzz_fix_checksums(FuzzFrame &frame);
// An IPv4 frame from the peer to the device, checksums right.
FuzzFrame fuzz_ip_frame(uint8_t protocol, const uint8_t *payload, uint16_t length);

#endif
