// The board's character LCD: an HD44780-type display on a 4-bit bus, data
// lines DB4-DB7 on port J bits 0-3, E, R/W and RS on port T bits 4-6. Task
// "LCD" brings it up and writes what task "app" sends it.
#ifndef APP_LCD_H
#define APP_LCD_H

#include <stdint.h>

#include "kernel/kernel.h"

#define LCD_TASK 'L'

#define LCD_E 0x10
#define LCD_RW 0x20
#define LCD_RS 0x40  // register select: data
#define LCD_BUFFER_SIZE 40

// Message types from "app" (the first body byte).
enum {
    LCD_MSG_COMMANDS = 1,
    LCD_MSG_TEXT = 2,
    LCD_MSG_REPEAT = 3,
    LCD_MSG_STATUS = 4,
    LCD_MSG_READ = 5,
    LCD_MSG_COMMAND_TEXT = 6,
};
// Messages to "app".
enum { LCD_READY = 1, LCD_WRITTEN = 2, LCD_ANSWER = 3 };

void task_lcd(TaskControl *task);

void lcd_write_nibble(uint8_t rs, uint8_t value);
void lcd_write_byte(uint8_t rs, uint8_t value);
uint8_t lcd_read(uint8_t rs);
void lcd_queue(const uint8_t *bytes, uint8_t count, uint8_t rs);
uint8_t lcd_write_next(void);
void lcd_force_4bit(uint8_t *bytes, uint8_t count);

#endif
