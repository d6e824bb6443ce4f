// The bridge between the simulated Ethernet controller and a host network.
#ifndef SIM_NET_BRIDGE_H
#define SIM_NET_BRIDGE_H

#include <atomic>
#include <cstdint>

// A frame the device sends; nothing happens while no network is open.
void pcap_bridge_send(const uint8_t *frame, uint16_t length);
// True while a frame is being handed to the host network; scheduling passes
// wait for it.
bool pcap_bridge_sending();

// Activity of the board's receive and transmit LEDs, counted down by the
// host loop.
extern std::atomic<int> led_rx_count;
extern std::atomic<int> led_tx_count;

#endif
