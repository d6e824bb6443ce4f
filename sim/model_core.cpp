// The register model's image and its reset: every chip module sets its own
// reset values; the core, SPI and IIC registers, which the model only
// resets, are set here.
#include <string.h>

#include "sim/flash_file.h"
#include "sim/model.h"

RegisterImage sim_regs;
uint8_t sim_flash[SIM_FLASH_SIZE];

// The routines the drivers attached; the chip's vectors are not reset.
static InterruptRoutine interrupt_vectors[VECTOR_COUNT];

void sim_interrupt_attach(uint8_t vector, InterruptRoutine routine)
{
    if (vector < VECTOR_COUNT)
        interrupt_vectors[vector] = routine;
}

void model_raise_interrupt(int vector)
{
    if (interrupt_vectors[vector])
        interrupt_vectors[vector]();
}

// Reset values of the registers no module of the model acts on.
static void core_model_reset(void)
{
    SPICR1 = 0x04;
    SPISR = 0x20;
    IBSR = 0x80;
    INITRM = 0x09;
    MISC = 0x0D;
    MTST1 = 0x10;
    PARTID = 0x8201;
    PUCR = 0x90;
    INTCR = 0x40;
}

void sim_init_peripherals(const uint8_t inputs[SIM_PORT_COUNT])
{
    memset(sim_flash, 0xFF, sizeof sim_flash);
    flash_file_load();
    memset(&sim_regs, 0, sizeof sim_regs);
    core_model_reset();
    crg_model_reset();
    sci_model_reset();
    emac_model_reset();
    ephy_model_reset();
    flash_model_reset();
    ports_model_reset(inputs);
    report_model_reset();
}
