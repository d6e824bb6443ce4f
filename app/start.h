// The firmware's start: what the chip's reset vector would run.
#ifndef APP_START_H
#define APP_START_H

// Starts the hardware, registers the board's drivers beyond the kernel's own
// (the Ethernet controller), hands the stack the routine that fills its
// interface record from the network settings, and starts the heap and the
// kernel with the task table.
void app_start(void);

// The firmware as the simulator sees it: app_start and the routines it runs
// for ticks, scheduling passes and the host's view of the network.
extern const struct SimFirmware app_firmware;

#endif
