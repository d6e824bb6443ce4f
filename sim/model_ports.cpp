// The port pins: which module owns each pin, the level the outside world
// drives on the inputs, and the data registers as the firmware reads them.
#include <string.h>

#include "sim/model.h"

// Each pin's level is worked out from the register bits that hand pins to chip modules, the
// direction registers and a latch of the levels driven from outside. sim_port_input changes the
// latch and the data register between reports; sim_port_refresh then recomputes the data
// registers, compares them with last-seen copies and answers FLAG_PORTS if something moved. Reset
// must come first, since it loads the latch.
const uint8_t SIM_PORTS_ALL_HIGH[SIM_PORT_COUNT] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint8_t sim_pin_function[SIM_PORT_COUNT][8];
uint32_t sim_keypad_matrix[SIM_KEY_COUNT];
uint8_t sim_keypad_rows_changed;
uint8_t sim_port_change_pending;

struct PortsModel {
    // Keeps the outside level while a pin is an output, so that level returns once the direction
    // bit is 0 again.
    uint8_t input_latch[SIM_PORT_COUNT];
    // Last-seen copies, to notice changes.
    uint8_t last_data[SIM_PORT_COUNT];
    uint8_t last_direction[SIM_PORT_COUNT];
    uint8_t last_owned[SIM_PORT_COUNT];
    uint8_t last_ad_masked;
};

static PortsModel ports;

void ports_model_reset(const uint8_t inputs[SIM_PORT_COUNT])
{
    // The last-seen copies start at zero, so the first refresh reports a port with any nonzero
    // data, direction or owned bit.
    ports = PortsModel{};
    memcpy(ports.input_latch, inputs, sizeof ports.input_latch);
    memset(sim_pin_function, 0, sizeof sim_pin_function);
    memset(sim_keypad_matrix, 0, sizeof sim_keypad_matrix);
    sim_keypad_rows_changed = 1;
    sim_port_change_pending = 0;
}

uint8_t *ports_model_data(uint8_t port)
{
    switch (port) {
    case PORT_A: return &PORTA;
    case PORT_B: return &PORTB;
    case PORT_E: return &PORTE;
    case PORT_G: return &PTG;
    case PORT_H: return &PTH;
    case PORT_J: return &PTJ;
    case PORT_K: return &PORTK;
    case PORT_L: return &PTL;
    case PORT_S: return &PTS;
    case PORT_T: return &PTT;
    default: return &PORTAD;
    }
}

uint8_t *ports_model_direction(uint8_t port)
{
    switch (port) {
    case PORT_A: return &DDRA;
    case PORT_B: return &DDRB;
    case PORT_E: return &DDRE;
    case PORT_G: return &DDRG;
    case PORT_H: return &DDRH;
    case PORT_J: return &DDRJ;
    case PORT_K: return &DDRK;
    case PORT_L: return &DDRL;
    case PORT_S: return &DDRS;
    case PORT_T: return &DDRT;
    // Callers must single out PORT_AD before they dereference the result.
    default: return 0;
    }
}

// Answers a mask with bit n set when a module owns pin n; a null function_row asks for the mask
// alone.
uint8_t sim_pin_owners(uint8_t port, uint8_t *function_row)
{
    uint8_t owned = 0;
    switch (port) {
    case PORT_G:
    case PORT_H:
        if (NETCTL & NETCTL_EXTPHY)
            owned = 0x7F;
        break;
    case PORT_J:
        if (NETCTL & NETCTL_EXTPHY)
            owned |= 0x0F;
        if (IBCR & IBCR_IBEN)
            owned |= 0xC0;
        break;
    case PORT_L:
        if (EPHYCTL0 & EPHYCTL0_LEDEN)
            owned = 0x1F;
        break;
    case PORT_S:
        if (SCI0CR2 & SCICR2_TE) owned |= 0x02;
        if (SCI0CR2 & SCICR2_RE) owned |= 0x01;
        if (SCI1CR2 & SCICR2_TE) owned |= 0x08;
        if (SCI1CR2 & SCICR2_RE) owned |= 0x04;
        if (SPICR1 & SPICR1_SPE) owned |= 0x70;
        if (SPICR1 & SPICR1_SSOE) owned |= 0x80;
        break;
    case PORT_T:
        // Two TCTL1 bits govern each of the upper four pins, and either one claims the pin: 0x41
        // gives 0x80 | 0x10 = 0x90.
        if (TCTL1 & 0xC0) owned |= 0x80;
        if (TCTL1 & 0x30) owned |= 0x40;
        if (TCTL1 & 0x0C) owned |= 0x20;
        if (TCTL1 & 0x03) owned |= 0x10;
        break;
    case PORT_AD:
        owned = ATDDIEN;
        break;
    default:
        break;
    }
    if (function_row) {
        uint8_t function = port == PORT_H ? 3 : 2;
        for (int bit = 0; bit < 8; bit++)
            function_row[bit] = (owned >> bit) & 1 ? function : 0;
    }
    return owned;
}

uint32_t sim_port_refresh(void)
{
    bool changed = false;
    static const uint8_t order[] = {PORT_A, PORT_B, PORT_E, PORT_K, PORT_G,
                                    PORT_H, PORT_J, PORT_L, PORT_S, PORT_T};
    for (uint8_t port : order) {
        uint8_t owned = sim_pin_owners(port, 0);
        uint8_t *data = ports_model_data(port);
        // An output bit keeps the written value unless a module owns the pin, when it reads 0; an
        // input bit takes the latch. With ddr 0xF0, owned 0x80, data 0xFF and latch 0x05 the
        // result is 0x70 | 0x05 = 0x75.
        uint8_t ddr = *ports_model_direction(port);
        *data = (uint8_t)((ddr & ~owned & *data) | (~ddr & ports.input_latch[port]));
        if (owned != ports.last_owned[port]) {
            ports.last_owned[port] = owned;
            sim_pin_owners(port, sim_pin_function[port]);
            changed = true;
        }
        if (*data != ports.last_data[port] || ddr != ports.last_direction[port]) {
            ports.last_data[port] = *data;
            ports.last_direction[port] = ddr;
            changed = true;
        }
    }
    uint8_t mask = sim_pin_owners(PORT_AD, 0);
    if (mask != ports.last_owned[PORT_AD]) {
        ports.last_owned[PORT_AD] = mask;
        sim_pin_owners(PORT_AD, sim_pin_function[PORT_AD]);
    }
    PORTAD = (uint8_t)((PORTAD & mask) | (ports.input_latch[PORT_AD] & ~mask));
    if ((PORTAD & mask) != ports.last_ad_masked) {
        ports.last_ad_masked = PORTAD & mask;
        changed = true;
    }
    // A pending change set elsewhere forces a ports report even when no register differs, and is
    // used up here.
    uint32_t result = (changed || sim_port_change_pending) ? (uint32_t)FLAG_PORTS : 0u;
    sim_port_change_pending = 0;
    return result;
}

void sim_port_input(uint8_t port, uint8_t pin_index, uint8_t action)
{
    if (port >= SIM_PORT_COUNT || pin_index > 7)
        return;
    // Pins count from the top bit: index 0 is 0x80, index 7 is 0x01.
    uint8_t bit = (uint8_t)(1u << (7 - pin_index));
    uint8_t outputs = port == PORT_AD ? ATDDIEN : *ports_model_direction(port);
    if (outputs & bit)
        return;
    uint8_t *data = ports_model_data(port);
    // Latch and data register change together, so the firmware reads the new level before the next
    // refresh, which would otherwise restore the old one from the latch. An unknown action changes
    // nothing.
    switch (action) {
    case SIM_PIN_LOW:
        ports.input_latch[port] &= (uint8_t)~bit;
        *data &= (uint8_t)~bit;
        break;
    case SIM_PIN_HIGH:
        ports.input_latch[port] |= bit;
        *data |= bit;
        break;
    case SIM_PIN_TOGGLE:
        ports.input_latch[port] ^= bit;
        *data ^= bit;
        break;
    }
}
