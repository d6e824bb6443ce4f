// The on-chip PHY and the EMAC's management interface that reaches it. The
// model's link is up at 100 Mbit/s from the start, with the link change
// still flagged, so the firmware's first look at the PHY finds it up.
#include "sim/model.h"

struct EphyModel {
    uint16_t reg[PHY_REGISTER_COUNT];
};

static EphyModel ephy;

void ephy_model_reset(void)
{
    ephy = EphyModel{};
    ephy.reg[PHY_CONTROL] = PHY_CONTROL_100 | PHY_CONTROL_ANE | PHY_CONTROL_FULL_DUPLEX;
    ephy.reg[PHY_INTERRUPT_CONTROL] = PHY_INT_LCIF;
    ephy.reg[PHY_PROPRIETARY_STATUS] = PHY_PSTAT_SPD;
}

static void phy_register_write(uint8_t reg, uint16_t value)
{
    switch (reg) {
    case PHY_INTERRUPT_CONTROL:
        // Only the enables are written. Reading does not clear the flags
        // either: every PHY write of the driver ends with a read of this
        // register, which would take the link change away from the PHY
        // interrupt.
        ephy.reg[reg] = (uint16_t)((value & PHY_INTERRUPT_ENABLES) |
                                   (ephy.reg[reg] & PHY_INT_FLAGS));
        break;
    case PHY_PROPRIETARY_STATUS:
        break;  // read-only
    default:
        ephy.reg[reg] = value;
        break;
    }
}

void sim_mii_command(void)
{
    // The board has this one PHY: it answers whatever address is asked.
    uint8_t reg = MRADR % PHY_REGISTER_COUNT;
    // A write keeps the read bit an earlier read left in MCMST: the write
    // bit decides.
    if (MCMST & MCMST_OP_WRITE)
        phy_register_write(reg, MWDATA);
    else if (MCMST & MCMST_OP_READ)
        MRDATA = ephy.reg[reg];
    else
        return;
    IEVENT |= IEVENT_MMCIF;
}
