// Real time for the ticks: tick n is due at the anchor + n periods on the
// monotonic clock, so the time a tick's work takes is not added to the
// period and the board's clock keeps step with the host's.
#ifndef FRONTEND_TICK_CLOCK_H
#define FRONTEND_TICK_CLOCK_H

#include <cstdint>

// After a stall (the process stopped, a loaded machine) the ticks that were
// missed run back to back, at most this many; the rest are given up and the
// clock is anchored anew (about one second of the board's time).
#define TICK_CLOCK_CATCH_UP_MAX 30

struct TickClock {
    int64_t period_ns;
    int64_t next_ns;       // when the next tick is due
    uint64_t reanchors;    // stalls longer than the catch-up allows
};

// The pure rules, on times in nanoseconds (the tests give their own).
// The next tick is due one period from now.
void tick_clock_anchor(TickClock &clock, int64_t now_ns);
// Nanoseconds until the next tick is due, 0 when it is; a stall past the
// catch-up bound moves the anchor so that that many ticks are left to run.
int64_t tick_clock_wait_ns(TickClock &clock, int64_t now_ns);
// The due tick ran.
void tick_clock_ticked(TickClock &clock);

// The host's real-time clock: one tick every 34 ms on CLOCK_MONOTONIC.
int64_t tick_clock_now_ns();
TickClock &host_tick_clock();
// Sleeps until the next tick is due (an absolute sleep).
void host_tick_clock_sleep();

#endif
