// Line rates that have no Bxxx constant (14,400 baud) are set through the
// kernel's termios2 interface, whose header cannot live beside <termios.h>.
#ifndef SIM_COM_RATE_H
#define SIM_COM_RATE_H

#include <cstdint>

// Sets both directions of a tty to the rate; false when the tty refused it.
bool com_rate_set_other(int fd, uint32_t rate);

#endif
