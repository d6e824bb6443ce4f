// The host loop shared by the window and the headless front-ends: one pass
// per tick, in a fixed order, until the run ends.
#ifndef FRONTEND_HOST_LOOP_H
#define FRONTEND_HOST_LOOP_H

#include <cstdint>

#include "draw/canvas.h"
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

// What the user did since the last pass, for the device.
enum {
    UI_KEYS_CHANGED = 0x01,  // send the key state
    UI_PIN_CLICKED = 0x02,   // toggle the clicked pin
};
extern uint32_t host_ui_flags;

// Starts the device, the LCD model and the board canvas; answers the
// client rectangle the board needs.
CanvasRect host_start(const HostOptions &options);
// Chooses the host network at start: the interface of the pcap backend
// (opened later by the firmware), or the user-mode network with its forwards.
void host_network_start(const NetOptions &net);
// One pass of the loop after the window message: the user's keys and pins,
// the LEDs, the sleep, one tick and its report.
RunEnd host_pass();
// Writes the screenshot when asked for, sends the exit event (the flash
// image is saved) and answers the exit code.
int host_finish(RunEnd end);

// Asks the loop to end normally at the next pass (signal handlers use it).
void host_request_stop();
bool host_stop_requested();

#endif
