// Start-up, periodic tick, watchdog and reset, written at register level.
#include "chip/hw_target.h"

#include "sim/registers.h"
#include "sim/sim_hooks.h"

// A RAM word the start-up leaves alone: on the chip its power-up content is
// random. On the simulator it is an ordinary static word and stays 0.
static uint16_t random_seed_word;

static void (*tick_routine)(void);

void hw_init(void)
{
    sim_init_peripherals(SIM_PORTS_ALL_HIGH);

    if (!(CLKSEL & CLKSEL_PLLSEL)) {
        PLLCTL |= PLLCTL_PLLON;
        while (!(CRGFLG & CRGFLG_LOCK))
            sim_pll_wait();  // simulated build: time passes in the model's PLL
        CLKSEL |= CLKSEL_PLLSEL;
        COPCTL = 0x47;  // watchdog on, stopped in background debug, 2^24 cycles (671 ms)
    }
    ARMCOP = 0x55;
    ARMCOP = 0xAA;
}

void hw_tick_start(void (*on_tick)(void))
{
    tick_routine = on_tick;
    RTICTL = 0x7C;  // 13 x 2^16 oscillator cycles: 34.08 ms
    CRGFLG = CRGFLG_RTIF;
    CRGINT = CRGINT_RTIE;
}

void hw_tick_interrupt(void)
{
    CRGFLG = CRGFLG_RTIF;
    if (tick_routine)
        tick_routine();
}

void hw_watchdog_retrigger(void)
{
    ARMCOP = 0x55;
    ARMCOP = 0xAA;
    PTG ^= 0x01;  // heartbeat: the pin blinks while the scheduler runs
}

void hw_reset(void)
{
    ARMCOP = 0x33;  // anything but the service sequence resets the chip at once
}

uint16_t hw_random_seed(void)
{
    uint16_t seed = random_seed_word;
    return seed ? seed : HW_RANDOM_SEED_DEFAULT;
}
