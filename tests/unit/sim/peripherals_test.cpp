#include <gtest/gtest.h>

#include "chip/hw_target.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

static void reset_model()
{
    sim_init_peripherals(SIM_PORTS_ALL_HIGH);
}

TEST(Peripherals, ResetValues)
{
    reset_model();
    struct { const char *name; unsigned value; unsigned expected; } cases[] = {
        {"SCI0SR1", SCI0SR1, 0xC0}, {"SCI1SR1", SCI1SR1, 0xC0}, {"SPICR1", SPICR1, 0x04},
        {"SPISR", SPISR, 0x20},     {"IBSR", IBSR, 0x80},       {"INITRM", INITRM, 0x09},
        {"MISC", MISC, 0x0D},       {"0x0017", MTST1, 0x10},    {"PARTID", PARTID, 0x8201},
        {"PUCR", PUCR, 0x90},       {"INTCR", INTCR, 0x40},     {"COPCTL", COPCTL, 0},
        {"PTS", PTS, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(Peripherals, WatchdogEndsTheRunOnThe20thUnservicedTick)
{
    reset_model();
    // The low three bits of 0x47 are rate 7, so 19 ticks pass and the 20th expires.
    COPCTL = 0x47;
    for (int tick = 1; tick <= 19; tick++)
        ASSERT_EQ(sim_timer_tick(), 0) << tick;
    EXPECT_EQ(sim_timer_tick(), SIM_RESULT_WATCHDOG);
}

TEST(Peripherals, ServiceEveryTickNeverTimesOut)
{
    reset_model();
    COPCTL = 0x47;
    for (int tick = 0; tick < 1000; tick++) {
        // The service sequence needs 0x55 before 0xAA.
        ARMCOP = 0x55;
        ARMCOP = 0xAA;
        ASSERT_EQ(sim_timer_tick(), 0);
        ASSERT_EQ(ARMCOP, 0);
    }
}

TEST(Peripherals, RateBitsSelectTheTimeout)
{
    // Ticks of 850,000 cycles until a time-out for rates 1..7.
    const int ticks_to_timeout[8] = {0, 1, 1, 1, 2, 5, 10, 20};
    for (int rate = 1; rate <= 7; rate++) {
        reset_model();
        COPCTL = (uint8_t)rate;
        int tick = 1;
        // tick rises only after a tick that returned 0, so it ends as the number of the expiring
        // one.
        while (sim_timer_tick() == 0)
            ASSERT_LT(++tick, 100);
        EXPECT_EQ(tick, ticks_to_timeout[rate]) << rate;
    }
}

TEST(Peripherals, WatchdogOffAndForcedReset)
{
    reset_model();
    for (int tick = 0; tick < 100; tick++)
        ASSERT_EQ(sim_timer_tick(), 0);  // rate 0: off
    ARMCOP = 0x33;
    EXPECT_EQ(sim_timer_tick(), SIM_RESULT_RESET);
}
