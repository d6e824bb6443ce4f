// The real-time tick clock: absolute deadlines that do not drift with the
// work of each tick, and the catch-up after a stall.
#include <gtest/gtest.h>

#include "frontend/tick_clock.h"

namespace {

const int64_t MS = 1000000;

TEST(TickClock, TicksFallOnTheAnchorPlusWholePeriodsWhateverTheWorkTook)
{
    TickClock clock = {34 * MS, 0, 0};
    tick_clock_anchor(clock, 1000 * MS);
    // Each tick's work takes 5 ms and the wait ends 0.3 ms late: the next
    // deadline is still a whole number of periods after the anchor.
    int64_t now = 1000 * MS;
    for (int n = 1; n <= 1000; n++) {
        int64_t wait = tick_clock_wait_ns(clock, now);
        EXPECT_EQ(1000 * MS + n * 34 * MS, now + wait);
        now += wait + MS * 3 / 10;
        tick_clock_ticked(clock);
        now += 5 * MS;
    }
    EXPECT_EQ(0u, clock.reanchors);
}

TEST(TickClock, MissedTicksRunBackToBackUpToTheBoundThenTheClockIsAnchoredAnew)
{
    struct Case {
        int missed;         // periods the host was stopped for
        int back_to_back;   // ticks then due at once
        uint64_t reanchors;
    } cases[] = {
        {3, 3, 0},
        {TICK_CLOCK_CATCH_UP_MAX, TICK_CLOCK_CATCH_UP_MAX, 0},
        {TICK_CLOCK_CATCH_UP_MAX + 1, TICK_CLOCK_CATCH_UP_MAX, 1},
        {300, TICK_CLOCK_CATCH_UP_MAX, 1},  // ten seconds stopped
    };
    for (const Case &c : cases) {
        TickClock clock = {34 * MS, 0, 0};
        tick_clock_anchor(clock, 0);
        // Stopped just as the first tick fell due, woken `missed` periods on.
        int64_t now = 34 * MS + c.missed * 34 * MS;
        // Asked twice, a moment apart, before the first tick runs.
        tick_clock_wait_ns(clock, now - MS / 10);
        int due = 0;
        while (tick_clock_wait_ns(clock, now) == 0) {
            tick_clock_ticked(clock);
            due++;
        }
        // The due tick plus the missed ones, up to the bound, then one
        // period's rhythm again.
        EXPECT_EQ(c.back_to_back + 1, due) << c.missed;
        EXPECT_EQ(c.reanchors, clock.reanchors) << c.missed;
        // (anchored at the first question, a tenth of a millisecond before)
        EXPECT_NEAR(34 * MS, tick_clock_wait_ns(clock, now), MS / 10) << c.missed;
    }
}

}  // namespace
