// Capture playback: the input is ethernet.eth (either byte order, pcapng),
// played pass by pass into a receiver that checks what it is offered.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "sim/files.h"
#include "sim/net_bridge.h"

namespace {

int check_frame(const uint8_t *frame, uint16_t length)
{
    if (length > CAPTURE_FRAME_LIMIT || (length && !frame))
        fuzz_fault("playback offered a frame longer than its limit");
    return 1;
}

}  // namespace

int fuzz_capture_file(const uint8_t *data, size_t size)
{
    sim_set_directory(fuzz_directory());
    net_device_receive = check_frame;
    fuzz_write_file(sim_file_path("ethernet.eth"), data, size);
    capture_play_step(true);
    // Recorded gaps can be hours long: playback ends after a bounded number
    // of passes.
    for (int pass = 0; pass < 2000 && capture_play_running(); pass++)
        capture_play_step(false);
    capture_play_stop();
    return 0;
}
