// Frames into the whole booted firmware: the input is a sequence of
// records, each one frame or a run of ticks. A frame is offered as it is, or
// shaped: addressed to the device (or broadcast) from the peer, with its IP
// and protocol checksums put right so that it gets past them.
#include <cstring>

#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"

enum { RECORD_TICKS = 0, RECORD_RAW = 1, RECORD_TO_DEVICE = 2, RECORD_BROADCAST = 3 };
// A frame longer than the controller's buffers, to see that it is dropped.
#define LONGEST_FRAME 1600
// Ticks one input may take: the TCP timer runs once a second (29 ticks).
#define TICKS_PER_INPUT 200

int fuzz_frames(const uint8_t *data, size_t size)
{
    fuzz_device_boot();
    FuzzInput in(data, size);
    int ticks = 0;
    while (in.left() > 0) {
        uint8_t record = in.byte();
        if ((record & 3) == RECORD_TICKS) {
            int count = (record >> 2) + 1;
            if (ticks + count > TICKS_PER_INPUT)
                count = TICKS_PER_INPUT - ticks;
            fuzz_device_ticks(count);
            ticks += count;
            continue;
        }
        size_t got;
        const uint8_t *bytes = in.take(in.word() % (LONGEST_FRAME + 1), &got);
        FuzzFrame frame(bytes, bytes + got);
        if ((record & 3) != RECORD_RAW && frame.size() >= 14) {
            static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            memcpy(&frame[0], (record & 3) == RECORD_BROADCAST ? broadcast : fuzz_device_mac, 6);
            memcpy(&frame[6], fuzz_peer_mac, 6);
            fuzz_fix_checksums(frame);
        }
        fuzz_device_inject(frame.data(), (uint16_t)frame.size());
    }
    fuzz_device_ticks(1);
    fuzz_device_take_sent();
    return 0;
}
