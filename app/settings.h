// The settings services that the application task, the command line and the
// web pages share: the trial of new network settings, the reset a page asks
// for, the return to the saved settings, and serial channel 1 opened with
// the working set's line settings.
#ifndef APP_SETTINGS_H
#define APP_SETTINGS_H

#include <stdint.h>

#include "kernel/kernel.h"

#define APP_TASK 'a'

// Application states.
enum {
    APP_NOT_STARTED = 0,
    APP_RUNNING = 1,
    APP_PARAMETER_TEST = 4,
};

// Events of the application task's one timer: the trial and the reset start
// it here, the LCD's steps in the task.
enum {
    APP_TIMER_TEST_EXPIRED = 3,
    APP_TIMER_LCD_STEP = 9,
    APP_TIMER_RESET = 0x83,
};

// A trial of new network settings lasts 120 seconds.
#define APP_TEST_TICKS (120 * TICKS_PER_SECOND)
// A reset asked for by a page comes after the page was sent.
#define APP_RESET_TICKS (2 * TICKS_PER_SECOND)

// Takes and loads the stored configuration at the task's start; a temporary
// set begins the trial, a valid one lets the LCD greet.
void app_settings_load(void);
uint8_t app_state(void);
uint8_t app_in_parameter_test(void);
// The trial's settings were validated: the device runs on with them.
void app_end_parameter_test(void);
// The trial ran out without validation: the device restarts with the valid set.
void app_trial_expired(void);
void app_schedule_reset(void);
// Once a reset is due, the task's timer is kept for it.
uint8_t app_reset_pending(void);
// The working set back to the active records; the serial line and the
// servers whose settings differed follow.
void app_revert_changes(void);
// Opens (3) or modifies (4) serial channel 1 with the working set's
// settings; answers the handle, 0 when it could not be opened.
uint8_t app_serial_open(uint8_t flags);
// The handle of serial channel 1; 0 until it is open.
uint8_t app_serial_handle(void);

#endif
