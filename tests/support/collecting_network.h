// A network behind the bridge for a device booted in process: nothing
// arrives from it, and every frame the device sends is kept until taken.
// The device tests and the fuzz targets put it in place of a host network
// with pcap_bridge_use(&collecting_network).
#ifndef TESTS_SUPPORT_COLLECTING_NETWORK_H
#define TESTS_SUPPORT_COLLECTING_NETWORK_H

#include <poll.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/net_bridge.h"

// Frames past this many since the last take are dropped, so that a device
// left sending while nobody takes cannot fill the memory.
const size_t COLLECTING_NETWORK_KEPT = 4096;

inline std::mutex collecting_network_lock;
inline std::vector<std::vector<uint8_t>> collecting_network_sent;

inline const NetBackend collecting_network = {
    "collecting", [] { return true; },
    [](int wake_fd) {  // nothing arrives: waits for the stop
        pollfd stop = {wake_fd, POLLIN, 0};
        return poll(&stop, 1, -1) >= 0;
    },
    [](const uint8_t *frame, uint16_t length) {
        std::lock_guard<std::mutex> hold(collecting_network_lock);
        if (collecting_network_sent.size() < COLLECTING_NETWORK_KEPT)
            collecting_network_sent.emplace_back(frame, frame + length);
    },
    [] {}};

// The frames the device sent since the last call, oldest first.
inline std::vector<std::vector<uint8_t>> collecting_network_take()
{
    std::lock_guard<std::mutex> hold(collecting_network_lock);
    std::vector<std::vector<uint8_t>> frames;
    frames.swap(collecting_network_sent);
    return frames;
}

#endif
