// The host side of the register model.
#ifndef SIM_PERIPHERALS_H
#define SIM_PERIPHERALS_H

#include <stdint.h>

// Oscillator cycles per tick: 34 ms at 25 MHz, the host loop period.
#define SIM_CYCLES_PER_TICK 850000u

// First step of every tick: a forced reset or an expired watchdog ends the run.
int32_t sim_timer_tick(void);

#endif
