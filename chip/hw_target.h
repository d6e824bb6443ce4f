// Start-up, periodic tick, watchdog and interrupt lock of the MC9S12NE64.
#ifndef CHIP_HW_TARGET_H
#define CHIP_HW_TARGET_H

#include <stdint.h>

// The seed used when the power-up content of the seed word is 0.
#define HW_RANDOM_SEED_DEFAULT 4731

void hw_init(void);
// Starts the periodic interrupt; each one runs on_tick (the kernel's tick).
void hw_tick_start(void (*on_tick)(void));
void hw_tick_interrupt(void);
void hw_watchdog_retrigger(void);
void hw_reset(void);
uint16_t hw_random_seed(void);

// On the simulator the device lock taken by the simulation entry keeps
// interrupt routines and task code apart, so these do nothing.
static inline void int_lock(void) {}
static inline void int_unlock(void) {}

#endif
