// The user port pins and outputs: eight pins on port G, of which pins 0-3
// can be switched between input and output, and four user outputs "a".."d"
// (port G bits 6 and 7, port L bits 5 and 6). Their settings live in the
// working set, so saved settings come back after a restart.
#ifndef APP_PORTS_H
#define APP_PORTS_H

#include <stdint.h>

// Pins are "1".."8" (pin 0..7) here ...
uint8_t port_read(char pin);
uint8_t port_is_input(char pin);
// ... and "0".."7" here.
int8_t port_set_direction(char pin, char letter);
void port_write_outputs(uint8_t value);

uint8_t user_output_state(char letter);
void user_output_toggle(char letter);
void user_outputs_apply(uint16_t mask);
void user_output_enable(char letter);

void port_init(void);
void port_save_defaults(void);

#endif
