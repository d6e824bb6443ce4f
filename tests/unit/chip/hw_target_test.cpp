/*
 * Calls the chip layer's start-up, tick, watchdog and reset routines and reads the simulated
 * registers to see what each one left there. The registers are shared, so the tests that depend on
 * their state call hw_init() first.
 */
#include <gtest/gtest.h>

#include "chip/hw_target.h"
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

static int ticks_seen;
static void count_tick(void)
{
    ticks_seen++;
}

TEST(HwTarget, TickStartProgramsThe34msInterruptThatRunsTheTickRoutine)
{
    hw_init();
    hw_tick_start(count_tick);
    EXPECT_EQ(RTICTL, 0x7C);
    EXPECT_EQ(CRGINT, CRGINT_RTIE);
    hw_tick_interrupt();
    // The counter is never set back, so 1 holds for a single run of this test.
    EXPECT_EQ(ticks_seen, 1);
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
    // 0x33 is neither 0x55 nor 0xAA; the reset then shows up as the result of the next simulated
    // timer tick.
    EXPECT_EQ(ARMCOP, 0x33);
    EXPECT_EQ(sim_timer_tick(), SIM_RESULT_RESET);
}
