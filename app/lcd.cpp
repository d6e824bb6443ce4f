// LCD driver and task. The display is brought up in steps spread over task
// runs; afterwards each message from "app" fills the output buffer, which is
// written out byte by byte.
#include "app/lcd.h"

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

enum {
    LCD_STEP_WRITING = 7,
    LCD_STEP_IDLE = 8,
    LCD_STEP_REPEAT = 9,  // and above: the character once more
};

#define LCD_APP 'a'

// The body of the largest message the task's queue holds.
#define LCD_BODY_SIZE 64

static uint16_t lcd_step_number;
static uint8_t lcd_buffer[LCD_BUFFER_SIZE];
static uint8_t lcd_fill;
static uint8_t lcd_position;
static uint8_t lcd_register_select;
static uint8_t lcd_done = 1;

void lcd_write_nibble(uint8_t rs, uint8_t value)
{
    PTJ = (uint8_t)((PTJ & 0xF0) | value >> 4);
    PTT = (uint8_t)((PTT & ~(LCD_E | LCD_RW | LCD_RS)) | rs);
    PTT |= LCD_E;
    DDRJ |= 0x0F;
    lcd_model_write(rs ? 1 : 0, (uint8_t)(value & 0xF0));
    PTT &= (uint8_t)~LCD_E;
}

void lcd_write_byte(uint8_t rs, uint8_t value)
{
    lcd_write_nibble(rs, value);
    lcd_write_nibble(rs, (uint8_t)(value << 4));
}

uint8_t lcd_read(uint8_t rs)
{
    PTT = (uint8_t)((PTT & ~(LCD_E | LCD_RW | LCD_RS)) | rs | LCD_RW);
    DDRJ &= 0xF0;
    PTT |= LCD_E;
    uint8_t nibble = PTJ & 0x0F;
    PTT &= (uint8_t)~LCD_E;
    PTT |= LCD_E;  // the second nibble is clocked out unread
    PTT &= (uint8_t)~LCD_E;
    DDRJ |= 0x0F;
    uint8_t value = (uint8_t)(nibble << 4 | nibble);
    if (!rs)
        value &= 0x7F;  // the busy flag reads clear
    return value;
}

static uint8_t lcd_busy(void)
{
    return lcd_read(0) & 0x80;
}

static uint8_t lcd_pending(void)
{
    return lcd_position < lcd_fill;
}

void lcd_queue(const uint8_t *bytes, uint8_t count, uint8_t rs)
{
    if (lcd_pending())
        return;
    if (count > LCD_BUFFER_SIZE)
        count = LCD_BUFFER_SIZE;
    mem_copy(lcd_buffer, bytes, count);
    lcd_fill = count;
    lcd_position = 0;
    lcd_register_select = rs;
}

uint8_t lcd_write_next(void)
{
    if (lcd_pending() && !lcd_busy()) {
        lcd_write_byte(lcd_register_select, lcd_buffer[lcd_position++]);
        if (lcd_position == lcd_fill) {
            lcd_fill = lcd_position = 0;
            lcd_done = 1;
            return 1;
        }
    }
    lcd_done = 0;
    return 0;
}

void lcd_force_4bit(uint8_t *bytes, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++)
        if ((bytes[i] & 0xE0) == 0x20)  // function set
            bytes[i] &= (uint8_t)~0x10;
}

static void lcd_answer(uint8_t value)
{
    const uint8_t message[MSG_HEADER_SIZE + 2] = {0, 0, LCD_APP, LCD_TASK, 2, LCD_ANSWER, value};
    driver_write(MSG_ROUTE_HANDLE, message, sizeof message);
}

// One step of the bring-up or of writing; answers the next step.
static uint16_t lcd_step(uint16_t step)
{
    if (lcd_pending() && !lcd_write_next())
        return step;
    if (step >= 3 && lcd_busy())
        return step;
    switch (step) {
    case 0:
        DDRJ = 0;
        PTT = (uint8_t)((PTT & 0x0F) | 0x80 | LCD_RW);
        DDRT |= 0xF0;
        lcd_write_nibble(0, 0x30);
        task_timer_start(LCD_TASK, 0, 1);
        return 1;  // the first nibble once more on the next run
    case 1:
        lcd_write_nibble(0, 0x30);
        task_timer_start(LCD_TASK, 0, 1);
        return 2;
    case 2:
        lcd_write_nibble(0, 0x30);
        lcd_write_nibble(0, 0x20);  // 4-bit interface from here on
        task_state_change(LCD_TASK, TASK_RUNNING);
        return 3;
    case 3:
        lcd_write_byte(0, 0x28);  // 4-bit, two lines, 5 x 8 dots
        return 4;
    case 4:
        lcd_write_byte(0, 0x08);  // display off
        return 5;
    case 5:
        lcd_write_byte(0, 0x01);  // clear
        return 6;
    case 6:
        lcd_write_byte(0, 0x0C);  // display on, cursor off
        msg_send_byte(LCD_APP, LCD_TASK, LCD_READY);
        return LCD_STEP_IDLE;
    case LCD_STEP_WRITING:
        task_state_change(LCD_TASK, TASK_WAITING);
        msg_send_byte(LCD_APP, LCD_TASK, LCD_WRITTEN);
        return LCD_STEP_IDLE;
    case LCD_STEP_IDLE:
        return LCD_STEP_IDLE;
    default:
        lcd_queue(lcd_buffer, 1, LCD_RS);
        return step == LCD_STEP_REPEAT ? LCD_STEP_WRITING : step - 1;
    }
}

static void lcd_message(uint8_t *body, uint8_t length)
{
    if (length && body[0] == LCD_MSG_STATUS) {
        msg_send_byte(LCD_APP, LCD_TASK, lcd_read(0));
        lcd_answer(lcd_read(0));
        return;
    }
    if (length && body[0] == LCD_MSG_READ) {
        lcd_answer(lcd_read(LCD_RS));
        return;
    }
    // A message that comes while the previous output is still being written
    // is dropped whole: a command written now would move the address under it.
    if (lcd_pending())
        return;
    uint8_t type = length ? body[0] : 0;
    uint8_t *bytes = body + 1;
    uint8_t count = length ? (uint8_t)(length - 1) : 0;
    task_state_change(LCD_TASK, TASK_RUNNING);
    if (type == LCD_MSG_REPEAT) {
        // Count n writes the character n times: steps n + 7 down to 9, then
        // the writing step. One or no character is the writing step alone.
        uint8_t times = count >= 1 ? bytes[0] : 0;
        if (times && count >= 2)
            lcd_queue(bytes + 1, 1, LCD_RS);
        lcd_step_number = times >= 2 && count >= 2 ? (uint16_t)(times + 7)
                                                    : (uint16_t)LCD_STEP_WRITING;
        lcd_step_number = lcd_step(lcd_step_number);
        return;
    }
    switch (type) {
    case LCD_MSG_COMMANDS:
        lcd_force_4bit(bytes, count);
        lcd_queue(bytes, count, 0);
        break;
    case LCD_MSG_TEXT:
        lcd_queue(bytes, count, LCD_RS);
        break;
    case LCD_MSG_COMMAND_TEXT:
        if (count) {
            lcd_queue(bytes, 1, 0);
            while (!lcd_write_next()) {
            }
            lcd_queue(bytes + 1, (uint8_t)(count - 1), LCD_RS);
        }
        break;
    default:
        break;  // a write of nothing: the writing step reports it done
    }
    lcd_step_number = LCD_STEP_WRITING;
    if (lcd_pending())
        lcd_write_next();
}

void task_lcd(TaskControl *task)
{
    if (lcd_step_number != LCD_STEP_IDLE) {
        do {
            lcd_step_number = lcd_step(lcd_step_number);
        } while (!lcd_done && lcd_step_number != LCD_STEP_IDLE);
    }
    uint8_t header[MSG_HEADER_SIZE];
    uint8_t body[LCD_BODY_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t source = header[MSG_SOURCE];
        if (source == MSG_SRC_TIMER || source == MSG_SRC_INTERRUPT)
            continue;  // the bring-up's timer event: it only woke the task
        uint8_t length = msg_read_payload(task->queue_handle, header, body, LCD_BODY_SIZE);
        if (source == LCD_APP)
            lcd_message(body, length < LCD_BODY_SIZE ? length : LCD_BODY_SIZE);
    }
}
