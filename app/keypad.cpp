// Keypad scanning. Debouncing is the scan period itself: a key counts when
// two samples 2 ticks apart differ.
#include "app/keypad.h"

#include "kernel/messages.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

#define KEY_COLUMNS 4
#define KEY_ROWS 4

// Per column, bit r set while the key in row r is down.
static uint8_t key_current[KEY_COLUMNS];
static uint8_t key_previous[KEY_COLUMNS];

void key_port_init(void)
{
    PTS &= 0x0F;  // columns released low
}

void task_key(TaskControl *task)
{
    (void)task;
    key_scan();
    key_compare();
}

void key_scan(void)
{
    for (uint8_t column = 0; column < KEY_COLUMNS; column++) {
        uint8_t bit = (uint8_t)(0x10 << column);
        PTS &= (uint8_t)~bit;
        DDRS |= bit;  // drive the column low
        sim_keypad_scan();
        key_read_rows(column);
        PTS |= bit;
        DDRS &= (uint8_t)~bit;  // release it
    }
    PTS &= 0x0F;
}

void key_read_rows(uint8_t column)
{
    uint8_t down = 0;
    for (uint8_t row = 0; row < KEY_ROWS; row++)
        if (!(PORTAD & (0x10 << row)))
            down |= (uint8_t)(1 << row);
    key_current[column] = down;
}

void key_compare(void)
{
    for (uint8_t column = 0; column < KEY_COLUMNS; column++) {
        if (key_current[column] != key_previous[column]) {
            key_report((uint8_t)(key_current[column] ^ key_previous[column]), key_current[column],
                       column);
            key_previous[column] = key_current[column];
        }
    }
}

void key_report(uint8_t changed, uint8_t current, uint8_t column)
{
    for (uint8_t row = 0; row < KEY_ROWS; row++) {
        uint8_t bit = (uint8_t)(1 << row);
        if (changed & bit)
            msg_post_event('a', (uint8_t)(8 * column + 2 * row + (current & bit ? 1 : 2)));
    }
}
