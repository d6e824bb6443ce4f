// The run's seed: drawn from the kernel's random source on first use, so
// every run of the program gets its own, or fixed by the host.
#include "sim/run_seed.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sim/sim_hooks.h"

static std::mutex seed_lock;
static bool seed_known;
static uint32_t seed_value;

static uint32_t seed_draw(void)
{
    uint32_t seed;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == (ssize_t)sizeof seed)
        return seed;
    // Early in a boot the random source may not be ready: the clock and the
    // process number still differ between runs.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (uint32_t)now.tv_nsec * 2654435761u ^ (uint32_t)now.tv_sec ^ (uint32_t)getpid() << 16;
}

uint32_t sim_run_seed(void)
{
    std::lock_guard<std::mutex> hold(seed_lock);
    if (!seed_known) {
        seed_value = seed_draw();
        seed_known = true;
    }
    return seed_value;
}

void sim_run_seed_fix(uint32_t seed)
{
    std::lock_guard<std::mutex> hold(seed_lock);
    seed_value = seed;
    seed_known = true;
}

bool sim_run_seed_setup(void)
{
    const char *text = getenv(SIM_RUN_SEED_VARIABLE);
    if (!text)
        return true;
    int base = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    const char *digits = base == 16 ? text + 2 : text;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(digits, &end, base);
    // strtoull would also take a sign or leading blanks.
    bool digit_first = (*digits >= '0' && *digits <= '9') ||
                       (base == 16 && ((*digits | 0x20) >= 'a' && (*digits | 0x20) <= 'f'));
    if (!digit_first || *end || errno || value > 0xFFFFFFFFull) {
        fprintf(stderr, "devsim: %s=%s: not a number from 0 to 4294967295\n",
                SIM_RUN_SEED_VARIABLE, text);
        return false;
    }
    sim_run_seed_fix((uint32_t)value);
    return true;
}
