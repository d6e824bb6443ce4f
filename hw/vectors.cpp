// The interrupt vector table of the firmware.
#include "hw/emac.h"
#include "hw/sci.h"
#include "sim/sim_hooks.h"

const InterruptRoutine interrupt_vectors[VECTOR_COUNT] = {
    sci0_interrupt,          // SCI0
    sci1_interrupt,          // SCI1
    emac_rx_a_interrupt,     // EMAC receive buffer A complete
    emac_rx_b_interrupt,     // EMAC receive buffer B complete
    emac_tx_done_interrupt,  // EMAC transmit complete
};
