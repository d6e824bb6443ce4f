// The firmware's start: what the chip's reset vector would run.
#ifndef APP_START_H
#define APP_START_H

// Starts the hardware, the heap and the kernel with the task table, after
// handing the lower layers the application's routines they call: the
// network settings the stack's interface is filled from.
void app_start(void);

#endif
