// The bridge between the simulated Ethernet controller and a host network.
#ifndef SIM_NET_BRIDGE_H
#define SIM_NET_BRIDGE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A frame the device sends; nothing happens while no network is open.
void pcap_bridge_send(const uint8_t *frame, uint16_t length);
// True while a frame is being handed to the host network; scheduling passes
// wait for it.
bool pcap_bridge_sending();

// The interface dialog: the descriptions of the listed capture devices (those
// with a name and a description), the current interface index (-1: none),
// and what OK does with the index chosen in it.
std::vector<std::string> pcap_bridge_descriptions();
int pcap_bridge_current_index();
void pcap_bridge_dialog_ok(int initial_index, int chosen_index);

// Capture playback of ethernet.eth: one step per host loop pass, or a start.
void pcap_bridge_suspend();
void capture_play_step(bool start);

// Activity of the board's receive and transmit LEDs, counted down by the
// host loop.
extern std::atomic<int> led_rx_count;
extern std::atomic<int> led_tx_count;

#endif
