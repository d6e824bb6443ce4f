// The application task "app": brings the demonstration up from its stored
// configuration, runs the trial of new network settings, greets on the LCD,
// prints the keypad's keys and restarts the services a change concerns.
#ifndef APP_APP_H
#define APP_APP_H

#include <stdint.h>

#include "kernel/kernel.h"

#define APP_TASK 'a'

// Application states.
enum {
    APP_NOT_STARTED = 0,
    APP_RUNNING = 1,
    APP_PARAMETER_TEST = 4,
};

// Events of the task's own timer.
enum {
    APP_TIMER_TEST_EXPIRED = 3,
    APP_TIMER_LCD_STEP = 9,
    APP_TIMER_RESET = 0x83,
};

// A trial of new network settings lasts 120 seconds.
#define APP_TEST_TICKS (120 * TICKS_PER_SECOND)
// A reset asked for by a page comes after the page was sent.
#define APP_RESET_TICKS (2 * TICKS_PER_SECOND)
#define APP_LCD_STEP_TICKS 14

void task_app(TaskControl *task);

uint8_t app_state(void);
uint8_t app_in_parameter_test(void);
void app_end_parameter_test(void);
void app_revert_changes(void);
void app_schedule_reset(void);
// Opens (3) or modifies (4) serial channel 1 with the working set's
// settings; answers the handle, 0 when it could not be opened.
uint8_t app_serial_open(uint8_t flags);
// The handle of serial channel 1; 0 until it is open.
uint8_t app_serial_handle(void);

// A message of count + 1 bytes to task "LCD": the type, then the bytes.
void lcd_send(uint8_t type, const uint8_t *bytes, uint8_t count);

#endif
