// The application task "app": brings the demonstration up from its stored
// configuration, greets on the LCD, prints the keypad's keys, hands the
// serial line's input to the command line and, on its timer, ends a trial of
// new network settings or resets the device.
#ifndef APP_APP_H
#define APP_APP_H

#include <stdint.h>

#include "app/settings.h"
#include "kernel/kernel.h"

// A step of the LCD's moving display every 14 ticks.
#define APP_LCD_STEP_TICKS 14

void task_app(TaskControl *task);

// A message of count + 1 bytes to task "LCD": the type, then the bytes.
void lcd_send(uint8_t type, const uint8_t *bytes, uint8_t count);

#endif
