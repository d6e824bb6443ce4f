// The register model: reset values, watchdog and forced reset.
#include "sim/peripherals.h"

#include <string.h>

#include "sim/registers.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

RegisterImage sim_regs;
uint8_t sim_flash[SIM_FLASH_SIZE];

static uint8_t pin_input_latch[SIM_PORT_COUNT];
static uint32_t watchdog_counter;

void sim_init_peripherals(const uint8_t inputs[SIM_PORT_COUNT])
{
    memset(sim_flash, 0xFF, sizeof sim_flash);
    memset(&sim_regs, 0, sizeof sim_regs);
    SCI0SR1 = 0xC0;  // TDRE, TC
    SCI1SR1 = 0xC0;
    SPICR1 = 0x04;
    SPISR = 0x20;
    IBSR = 0x80;
    INITRM = 0x09;
    MISC = 0x0D;
    MTST1 = 0x10;
    PARTID = 0x8201;
    PUCR = 0x90;
    INTCR = 0x40;
    memcpy(pin_input_latch, inputs, sizeof pin_input_latch);
    watchdog_counter = 0;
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
        watchdog_counter = 0;
    } else {
        watchdog_counter += SIM_CYCLES_PER_TICK;
        if (watchdog_counter > watchdog_timeout[rate])
            return SIM_RESULT_WATCHDOG;
    }
    ARMCOP = 0;
    return 0;
}
