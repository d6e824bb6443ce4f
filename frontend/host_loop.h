// The host loop shared by the window and the headless front-ends: one pass
// per tick, in a fixed order, until the run ends.
#ifndef FRONTEND_HOST_LOOP_H
#define FRONTEND_HOST_LOOP_H

#include <cstdint>

#include "frontend/options.h"

// How a run ended; the values are the program's exit codes.
enum RunEnd {
    RUN_GOING = -1,
    RUN_NORMAL = 0,
    RUN_DEVICE_RESET = 3,
    RUN_WATCHDOG_RESET = 4,
};

// Host period of one tick in milliseconds.
#define HOST_TICK_MS 34

// Starts the device; fills the project identification text.
void host_start(const HostOptions &options, char *project_text);
// Chooses the host network at start: the interface of the pcap backend
// (opened later by the firmware), or the user-mode network with its forwards.
void host_network_start(const NetOptions &net);
// One pass of the loop after the window message: sleep, tick, report.
RunEnd host_pass();
// Sends the exit event (the flash image is saved) and says how the run ended.
int host_finish(RunEnd end);

// Asks the loop to end normally at the next pass (signal handlers use it).
void host_request_stop();
bool host_stop_requested();

#endif
