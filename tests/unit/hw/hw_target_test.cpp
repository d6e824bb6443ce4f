/*
 * Checks what the start-up, tick, watchdog and reset routines leave in the simulated registers.
 * The tests that look at registers call hw_init first, so they start from the cold-start values.
 */
#include <gtest/gtest.h>

#include "hw/hw_target.h"
#include "kernel/kernel.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "sim/sim_event.h"

TEST(HwTarget, ColdStartSelectsPllAndStartsWatchdog)
{
    hw_init();
    EXPECT_TRUE(CLKSEL & CLKSEL_PLLSEL);
    EXPECT_TRUE(PLLCTL & PLLCTL_PLLON);
    EXPECT_EQ(COPCTL, 0x47);
    EXPECT_EQ(ARMCOP, 0xAA);  // 0x55 then 0xAA
}

TEST(HwTarget, TickStartProgramsThe34msInterrupt)
{
    hw_init();
    hw_tick_start(kernel_tick);
    EXPECT_EQ(RTICTL, 0x7C);
    EXPECT_EQ(CRGINT, CRGINT_RTIE);
}

TEST(HwTarget, SeedIsTheDefaultOnTheSimulator)
{
    EXPECT_EQ(hw_random_seed(), 4731);
}

TEST(HwTarget, RetriggerServicesWatchdogAndBlinksPortG0)
{
    hw_init();
    uint8_t before = PTG;
    hw_watchdog_retrigger();
    EXPECT_EQ(ARMCOP, 0xAA);
    EXPECT_EQ(PTG, before ^ 0x01);
    hw_watchdog_retrigger();
    EXPECT_EQ(PTG, before);
}

TEST(HwTarget, ResetWritesAnythingButTheServiceSequence)
{
    hw_init();
    hw_reset();
    // A value other than 0x55 or 0xAA in ARMCOP forces the reset; the simulator reports it at the
    // next timer tick.
    EXPECT_EQ(ARMCOP, 0x33);
    EXPECT_EQ(sim_timer_tick(), SIM_RESULT_RESET);
}
