// Keypad scanning.
#include "app/keypad.h"

#include "sim/registers.h"

void key_port_init(void)
{
    PTS &= 0x0F;  // columns released low
}
