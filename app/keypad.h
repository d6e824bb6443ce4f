// The 4 x 4 keypad: columns on port S bits 4-7, driven low one at a time;
// rows on port AD bits 4-7, read low where a key is down. Task "Key" scans it
// every 2 ticks and posts each change to "app": 8c + 2r + 1 when the key at
// column c, row r goes down, 8c + 2r + 2 when it comes up.
#ifndef APP_KEYPAD_H
#define APP_KEYPAD_H

#include <stdint.h>

#include "kernel/kernel.h"

#define KEY_TASK 'K'

void key_port_init(void);
void task_key(TaskControl *task);
void key_scan(void);
void key_read_rows(uint8_t column);
void key_compare(void);
void key_report(uint8_t changed, uint8_t current, uint8_t column);

#endif
