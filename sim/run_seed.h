// The host side of the run's seed (sim_run_seed in sim/sim_hooks.h).
#ifndef SIM_RUN_SEED_H
#define SIM_RUN_SEED_H

#include <stdint.h>

// The environment variable that fixes the seed of a run (decimal or 0x
// hexadecimal): a test that needs the device's choices of a run again sets it.
#define SIM_RUN_SEED_VARIABLE "DEVSIM_SEED"

// Fixes the seed from the environment variable when it is set; false after
// a message when its value is not a 32-bit number.
bool sim_run_seed_setup(void);

// From now on sim_run_seed answers this seed; a replay or a test that needs
// the device's choices again fixes the seed before the device starts.
void sim_run_seed_fix(uint32_t seed);

#endif
