#include "frontend/tick_clock.h"

#include <cerrno>
#include <ctime>

#include "frontend/host_loop.h"

void tick_clock_anchor(TickClock &clock, int64_t now_ns)
{
    clock.next_ns = now_ns + clock.period_ns;
}

int64_t tick_clock_wait_ns(TickClock &clock, int64_t now_ns)
{
    int64_t late = now_ns - clock.next_ns;
    // Half a period's slack: asked again a moment after a re-anchor (the
    // loop waking from a sleep through ticks asks twice), the clock is
    // not anchored anew for the microseconds between.
    if (late > TICK_CLOCK_CATCH_UP_MAX * clock.period_ns + clock.period_ns / 2) {
        clock.next_ns = now_ns - TICK_CLOCK_CATCH_UP_MAX * clock.period_ns;
        clock.reanchors++;
    }
    return late >= 0 ? 0 : -late;
}

void tick_clock_ticked(TickClock &clock)
{
    clock.next_ns += clock.period_ns;
}

int64_t tick_clock_now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

TickClock &host_tick_clock()
{
    static TickClock clock = {(int64_t)HOST_TICK_MS * 1000000, 0, 0};
    return clock;
}

void host_tick_clock_sleep()
{
    TickClock &clock = host_tick_clock();
    if (tick_clock_wait_ns(clock, tick_clock_now_ns()) == 0)
        return;
    timespec due = {(time_t)(clock.next_ns / 1000000000), (long)(clock.next_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}
