// The host loop shared by the window and the headless front-ends: one pass
// per tick, in a fixed order, until the run ends.
#ifndef FRONTEND_HOST_LOOP_H
#define FRONTEND_HOST_LOOP_H

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "draw/canvas.h"
#include "frontend/options.h"

// How a run ended; the values are the program's exit codes.
enum RunEnd {
    RUN_GOING = -1,
    RUN_NORMAL = 0,
    RUN_NOT_SAVED = 1,  // the flash image could not be saved at the end
    RUN_SETUP_ERROR = 2,  // what the command line asks for cannot be had (said on stderr)
    RUN_DEVICE_RESET = 3,
    RUN_WATCHDOG_RESET = 4,
    RUN_REPLAY_DIVERGED = 5,  // a replay's outputs differ from the recording's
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
// client rectangle the board needs. When the start fails (host_start_failed)
// the first pass ends the run with RUN_SETUP_ERROR.
CanvasRect host_start(const HostOptions &options);
bool host_start_failed();
// Chooses the host network at start: the interface of the pcap backend
// (opened later by the firmware), or the user-mode network with its forwards.
// False when the run cannot go on: a forward's host port given on the
// command line is busy.
bool host_network_start(const NetOptions &net);
// One pass of the loop after the window message: the user's keys and pins,
// the LEDs, the sleep, one tick and its report.
RunEnd host_pass();
// Writes the screenshot when asked for, sends the exit event (the flash
// image is saved) and answers the exit code.
int host_finish(RunEnd end);

// Asks the loop to end normally at the next pass (signal handlers use it).
void host_request_stop();
bool host_stop_requested();

// How fast the device runs; the monitor switches it during the run.
enum HostSpeed { SPEED_REALTIME, SPEED_FAST, SPEED_PAUSED };
HostSpeed host_speed();
void host_set_speed(HostSpeed speed);
// Ticks run since the start.
uint64_t host_ticks();
// RUN_GOING while the device runs, else how it ended. A device that ends
// while paused stays on the board, stopped, until the run is ended: the
// monitor can still read what it showed last.
RunEnd host_device_end();
// Ends the device as the board's reset does.
void host_device_reset();
// Real time without a tick for every period: when the device has nothing
// due for some ticks (it says so itself), the loop sleeps until the
// deadline of the tick that has work, or until an input comes, and then
// runs the ticks slept through back to back before it takes the input;
// the device sees the same ticks with the same inputs either way.
// When the loop wakes next (CLOCK_MONOTONIC nanoseconds): the next tick's
// deadline, or, beginning a sleep where it may, that of the tick with work.
int64_t host_next_wake_ns();
bool host_asleep();
// Ends a sleep: runs the ticks slept through whose deadlines have passed
// and lets a waiting frame in. False when the loop was not asleep.
bool host_wake_up();
// What ends a sleep early: a frame's wake-up and the COM ports' input.
void host_wake_fds(std::vector<pollfd> &fds);

// Writes the board panel as a PNG file, drawn up to date, with `scale`
// image pixels per board pixel; what the window shows stays as it was.
bool host_screenshot(const std::string &path, double scale = 1);

#endif
