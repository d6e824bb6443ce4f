// The interrupt vector table of the firmware.
#include "sim/sim_hooks.h"

const InterruptRoutine interrupt_vectors[VECTOR_COUNT] = {
    0,  // SCI0
    0,  // SCI1
    0,  // EMAC receive buffer A complete
    0,  // EMAC receive buffer B complete
};
