// The clock and reset generator: the PLL, the watchdog (computer operating
// properly) and the forced reset.
#include "sim/model.h"
#include "sim/sim_event.h"

struct CrgModel {
    uint32_t watchdog_counter;  // oscillator cycles since the last service
};

static CrgModel crg;

void crg_model_reset(void)
{
    crg = CrgModel{};
}

void sim_pll_wait(void)
{
    // The model's PLL locks as soon as it is on.
    if (PLLCTL & PLLCTL_PLLON)
        CRGFLG |= CRGFLG_LOCK;
}

// Watchdog time-outs in oscillator cycles by COPCTL rate bits CR2:CR0.
static const uint32_t watchdog_timeout[8] = {
    0, 1u << 14, 1u << 16, 1u << 18, 1u << 20, 1u << 22, 1u << 23, 1u << 24,
};

int32_t sim_timer_tick(void)
{
    if (ARMCOP != 0 && ARMCOP != 0xAA)
        return SIM_RESULT_RESET;
    uint8_t rate = COPCTL & 0x07;
    if (rate == 0)
        return 0;
    if (ARMCOP == 0xAA) {
        crg.watchdog_counter = 0;
    } else {
        crg.watchdog_counter += SIM_CYCLES_PER_TICK;
        if (crg.watchdog_counter > watchdog_timeout[rate])
            return SIM_RESULT_WATCHDOG;
    }
    ARMCOP = 0;
    return 0;
}
