// Frames as a wire carries them, from what the local kernel hands a capture.
//
// A frame sent by this machine (over a veth pair, a bridge or a tap, or out
// of the interface the device shares) may still be waiting for the network
// card: its transport checksum holds only the pseudo-header's sum, and a TCP
// packet may be one segmentation-offload packet of many segments. A real
// NIC of the device never receives such frames from a wire, so the bridge
// finishes them first.
#ifndef SIM_NET_OFFLOAD_H
#define SIM_NET_OFFLOAD_H

#include <cstddef>
#include <cstdint>

// What the kernel says a captured frame still needs (in host order).
struct NetOffloadWork {
    bool checksum_left = false;   // the checksum below is to be completed
    uint16_t checksum_start = 0;  // where the checksummed part begins
    uint16_t checksum_offset = 0; // where the checksum field is, from checksum_start
    enum Segmentation { NONE, TCP_IPV4, TCP_IPV6, OTHER } segmentation = NONE;
    uint16_t segment_size = 0;    // payload bytes per segment
};

// The frames a wire would carry for the captured frame, each handed to
// deliver(frame, length, context). A frame with nothing left to do is
// handed over as it is, whatever its checksums say: one that came bad from
// a wire stays bad. Returns false (nothing delivered) for a frame whose
// offload data does not fit it.
typedef void (*NetOffloadDeliver)(const uint8_t *frame, size_t length, void *context);
bool net_offload_finish(uint8_t *frame, size_t length, const NetOffloadWork &work,
                        NetOffloadDeliver deliver, void *context);

#endif
