// The 4 x 4 keypad: columns on port S bits 4-7, rows on port AD bits 4-7.
#ifndef APP_KEYPAD_H
#define APP_KEYPAD_H

void key_port_init(void);

#endif
