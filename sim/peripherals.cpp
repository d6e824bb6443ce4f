// The register model: reset values, watchdog and forced reset, UART receive
// and transmit pacing, the Ethernet controller's receive buffers and transmit
// hand-off, port pins, and the per-tick device report.
#include "sim/peripherals.h"

#include <string.h>

#include "kernel/text.h"
#include "sim/flash_file.h"
#include "sim/net_bridge.h"
#include "sim/registers.h"
#include "sim/sim_event.h"

RegisterImage sim_regs;
uint8_t sim_flash[SIM_FLASH_SIZE];

uint8_t sim_pin_function[SIM_PORT_COUNT][8];
uint8_t sim_pin_function_reported[SIM_PORT_COUNT][8];
uint32_t sim_keypad_matrix[SIM_KEY_COUNT];
uint8_t sim_port_change_pending;
// uart_pacing clears a channel's entry before it raises the interrupt, so a routine that loads
// another byte can set it again for the next round.
uint8_t sim_uart_tx_pending[SIM_UART_COUNT];

// Report flags.
enum : uint32_t {
    // Flags gather until sim_build_report turns them into entries and clears them together, so
    // several events of one kind between two reports give one entry.
    FLAG_UART0_SETTINGS = 0x0001,
    FLAG_UART0_DATA = 0x0002,
    FLAG_UART1_SETTINGS = 0x0004,
    FLAG_UART1_DATA = 0x0008,
    FLAG_UART2_SETTINGS = 0x0010,
    FLAG_UART2_DATA = 0x0020,
    FLAG_PORTS = 0x0040,
    FLAG_UART0_BREAK_ON = 0x0080,
    FLAG_UART0_BREAK_OFF = 0x0100,
    FLAG_UART1_BREAK_ON = 0x0200,
    FLAG_UART1_BREAK_OFF = 0x0400,
    FLAG_UART2_BREAK_ON = 0x0800,
    FLAG_UART2_BREAK_OFF = 0x1000,
    FLAG_NETWORK = 0x2000,
    FLAG_RTS_ASSERT = 0x4000,
    FLAG_RTS_NEGATE = 0x8000,
};

// Per UART channel: settings flag, data flag, break on/off flags in channel order.
static const uint32_t settings_flag[SIM_UART_COUNT] = {FLAG_UART0_SETTINGS, FLAG_UART1_SETTINGS,
                                                       FLAG_UART2_SETTINGS};
static const uint32_t data_flag[SIM_UART_COUNT] = {FLAG_UART0_DATA, FLAG_UART1_DATA,
                                                   FLAG_UART2_DATA};
static const uint32_t break_on_flag[SIM_UART_COUNT] = {FLAG_UART0_BREAK_ON, FLAG_UART1_BREAK_ON,
                                                       FLAG_UART2_BREAK_ON};
static const uint32_t break_off_flag[SIM_UART_COUNT] = {
    FLAG_UART0_BREAK_OFF, FLAG_UART1_BREAK_OFF, FLAG_UART2_BREAK_OFF};

struct UartModel {
    // Set when a byte is still waiting after the budget is spent. It takes the channel out of the
    // pacing loop, which could not end otherwise, and is cleared when the loop is done.
    uint8_t budget_exhausted;
    uint32_t baud;
    uint16_t settings_word;
    uint32_t budget;  // characters per tick
    uint32_t remaining;
    // Building a report resets the count but leaves the bytes, so the host can still read them
    // afterwards, until the next pacing pass writes over them.
    uint8_t collected[SIM_UART_COLLECT_SIZE];
    uint32_t collected_count;
};

static UartModel uarts[SIM_UART_COUNT];
static uint32_t report_flags;
static uint32_t watchdog_counter;

static uint8_t *emac_tx_buffer;
static uint8_t *emac_rx_buffer[2];
static uint8_t emac_rx_toggle;  // 0: buffer A next

// The levels the outside world puts on the pins. Kept apart from the data registers, so a firmware
// write to an input pin is undone by the next refresh.
static uint8_t pin_input_latch[SIM_PORT_COUNT];
// The port state as the last refresh left it; a difference from these values is what makes a
// refresh ask for a ports entry.
static uint8_t last_data[SIM_PORT_COUNT];
static uint8_t last_direction[SIM_PORT_COUNT];
static uint8_t last_owned[SIM_PORT_COUNT];
static uint8_t last_ad_masked;

// Only channels 0 and 1 have a register block. Channel 2 gives null, so a caller must test the
// result or stay below 2.
static SciRegisters *sci_of(uint8_t channel)
{
    return channel == 0 ? &sim_regs.sci0 : channel == 1 ? &sim_regs.sci1 : 0;
}

// Runs the handler as a plain call on the caller's thread: it has finished when this returns, and
// whatever it changed in the registers is visible to the next line. An empty vector is skipped.
static void raise_interrupt(int vector)
{
    if (interrupt_vectors[vector])
        interrupt_vectors[vector]();
}

void sim_init_peripherals(const uint8_t inputs[SIM_PORT_COUNT])
{
    // Erased flash reads as 0xFF. The fill has to come before the load, or it would wipe what the
    // load put there.
    memset(sim_flash, 0xFF, sizeof sim_flash);
    flash_file_load();
    memset(&sim_regs, 0, sizeof sim_regs);
    SCI0SR1 = 0xC0;  // TDRE, TC
    SCI1SR1 = 0xC0;
    SPICR1 = 0x04;
    SPISR = 0x20;
    IBSR = 0x80;
    INITRM = 0x09;
    MISC = 0x0D;
    MTST1 = 0x10;
    PARTID = 0x8201;
    PUCR = 0x90;
    INTCR = 0x40;
    memcpy(pin_input_latch, inputs, sizeof pin_input_latch);
    watchdog_counter = 0;
}

// --- watchdog and forced reset ---------------------------------------------

// Watchdog time-outs in oscillator cycles by COPCTL rate bits CR2:CR0.
static const uint32_t watchdog_timeout[8] = {
    0, 1u << 14, 1u << 16, 1u << 18, 1u << 20, 1u << 22, 1u << 23, 1u << 24,
};

int32_t sim_timer_tick(void)
{
    // ARMCOP serves as a mailbox between ticks: 0 means nothing was written, 0xAA that the
    // watchdog was served. Any other value ends the run, and this is tested before the rate, so a
    // forced reset works with the watchdog off.
    if (ARMCOP != 0 && ARMCOP != 0xAA)
        return SIM_RESULT_RESET;
    uint8_t rate = COPCTL & 0x07;
    if (rate == 0)
        return 0;
    if (ARMCOP == 0xAA) {
        watchdog_counter = 0;
    } else {
        // Time counts in whole ticks. At rate 5 the limit is 4194304 cycles: four unserved ticks
        // make 3400000 and pass, the fifth makes 4250000 and ends the run. Rates 1 to 3 have
        // limits below one tick, so the first unserved tick is enough.
        watchdog_counter += SIM_CYCLES_PER_TICK;
        if (watchdog_counter > watchdog_timeout[rate])
            return SIM_RESULT_WATCHDOG;
    }
    // Emptied so that the next tick sees only what is written from now on; a 0xAA left here would
    // count as service every time.
    ARMCOP = 0;
    return 0;
}

// --- UARTs -----------------------------------------------------------------

void sim_uart_receive(uint8_t channel, const uint8_t *bytes, uint16_t count)
{
    SciRegisters *sci = sci_of(channel);
    if (!sci)
        return;
    // With the receiver off the chip drops what arrives: the data register
    // keeps what the device last wrote to it.
    if (!(sci->cr2 & SCICR2_RE))
        return;
    // The interrupt routine runs inside the loop, so it can take each byte from the data register
    // before the next one replaces it.
    for (uint16_t i = 0; i < count; i++) {
        sci->sr1 |= SCISR1_RDRF;
        sci->drl = bytes[i];
        raise_interrupt(channel == 0 ? VECTOR_SCI0 : VECTOR_SCI1);
    }
}

const uint8_t *sim_uart_collected(uint8_t channel)
{
    return channel < SIM_UART_COUNT ? uarts[channel].collected : 0;
}

void sim_uart_settings(uint8_t channel, uint32_t baud, const void *settings_record)
{
    if (channel >= SIM_UART_COUNT)
        return;
    UartModel &u = uarts[channel];
    u.baud = baud;
    // Copied as bytes because the record comes without a type or a promise of alignment; only its
    // first two bytes are used, in the host's byte order.
    memcpy(&u.settings_word, settings_record, sizeof u.settings_word);
    // Ten bits go on the line per character, and 34 ms ticks come about 29 times a second. 9600
    // baud gives 960 characters a second and 33 per tick; 110 baud gives 11 / 29 = 0, which is
    // raised to 1 so that a slow line still moves. Until settings arrive the budget is 0 and
    // nothing is sent.
    u.budget = baud / 10 / 29;
    if (u.budget < 1)
        u.budget = 1;
    report_flags |= settings_flag[channel];
}

void sim_uart_line_request(uint8_t channel, uint8_t request)
{
    if (channel >= SIM_UART_COUNT)
        return;
    switch (request) {
    case SIM_LINE_BREAK_ON:
        report_flags |= break_on_flag[channel];
        break;
    case SIM_LINE_BREAK_OFF:
        report_flags |= break_off_flag[channel];
        break;
    case SIM_LINE_RTS_ASSERT:
        // The RTS report entry carries no channel number, so only channel 0 may raise it.
        if (channel == 0)
            report_flags |= FLAG_RTS_ASSERT;
        break;
    case SIM_LINE_RTS_NEGATE:
        if (channel == 0)
            report_flags |= FLAG_RTS_NEGATE;
        break;
    }
}

// Sends at most each channel's budget of characters in this tick; the SCI
// interrupt routine loads the next byte after each one.
static void uart_pacing(void)
{
    // Unused budget does not carry over: each tick starts afresh.
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++)
        uarts[c].remaining = uarts[c].budget;
    // Each round sends at most one character per channel, so the two channels take turns. Every
    // round either spends budget or marks a channel exhausted, which bounds the loop even if the
    // interrupt routine always loads another byte. With a budget of 33, the 34th byte stays
    // pending and leaves in the next tick.
    for (;;) {
        bool more = false;
        for (uint8_t c = 0; c < 2; c++)
            if (sim_uart_tx_pending[c] && !uarts[c].budget_exhausted)
                more = true;
        if (!more)
            break;
        for (uint8_t c = 0; c < 2; c++) {
            if (!sim_uart_tx_pending[c] || uarts[c].budget_exhausted)
                continue;
            UartModel &u = uarts[c];
            if (u.remaining == 0) {
                u.budget_exhausted = 1;
                continue;
            }
            SciRegisters *sci = sci_of(c);
            u.remaining--;
            // Must come before the interrupt: the routine may load the next byte, and clearing the
            // mark afterwards would lose it.
            sim_uart_tx_pending[c] = 0;
            // With the buffer full the byte is not collected, yet the transmitter still reports
            // ready, so the firmware's sending goes on.
            if (u.collected_count < SIM_UART_COLLECT_SIZE)
                u.collected[u.collected_count++] = sci->drl;
            report_flags |= data_flag[c];
            sci->sr1 |= SCISR1_TDRE;
            // In loop mode the transmitter feeds the receiver. The data register still holds the
            // byte just sent, so setting the receive flag is enough for the routine to read it
            // back.
            if (sci->cr1 & SCICR1_LOOPS)
                sci->sr1 |= SCISR1_RDRF;
            raise_interrupt(c == 0 ? VECTOR_SCI0 : VECTOR_SCI1);
        }
    }
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++)
        uarts[c].budget_exhausted = 0;
}

// --- Ethernet controller ---------------------------------------------------

void sim_emac_buffers(uint8_t *transmit, uint8_t *receive_a, uint8_t *receive_b)
{
    // Only the pointers are kept, so the buffers must stay valid while frames can come and go.
    // Null pointers make receive and transmit drop their frames.
    emac_tx_buffer = transmit;
    emac_rx_buffer[0] = receive_a;
    emac_rx_buffer[1] = receive_b;
}

static const uint8_t broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static bool sim_emac_accept(const uint8_t *frame, uint16_t length)
{
    // A frame shorter than its Ethernet header never reaches a buffer, even
    // while promiscuous: the receive routine would find nothing to take.
    if (length < 14)
        return false;
    // The device never receives its own transmissions back from the network.
    if (memcmp(frame + 6, MACAD, 6) == 0)
        return false;
    if (RXCTS & RXCTS_PROM)
        return true;
    // Bytes 0 to 5 hold the destination address. Multicast has no match of its own here, so such
    // frames get through in promiscuous mode.
    return memcmp(frame, MACAD, 6) == 0 || memcmp(frame, broadcast_mac, 6) == 0;
}

int sim_emac_receive(const uint8_t *frame, uint16_t length)
{
    if (!sim_emac_accept(frame, length))
        return 0;
    uint8_t *buffer = emac_rx_buffer[emac_rx_toggle];
    // Without published buffers there is nowhere to put a frame, and a frame
    // longer than a buffer would overrun it: both are dropped.
    if (!buffer || length > SIM_EMAC_BUFFER_SIZE)
        return 0;
    // The length and the frame must both be in place before the flag and the interrupt, because
    // the routine can run within this call and read them at once.
    if (emac_rx_toggle == 0)
        RXAEFP = length;
    else
        RXBEFP = length;
    memcpy(buffer, frame, length);
    if (emac_rx_toggle == 0) {
        // The flag is set even when the interrupt is masked, so firmware that polls IEVENT still
        // finds the frame.
        IEVENT |= IEVENT_RXACIF;
        if (IMASK & IEVENT_RXACIF)
            raise_interrupt(VECTOR_EMAC_RX_A);
    } else {
        IEVENT |= IEVENT_RXBCIF;
        if (IMASK & IEVENT_RXBCIF)
            raise_interrupt(VECTOR_EMAC_RX_B);
    }
    // Reached only for a frame that was stored; a dropped one leaves the turn where it was, and
    // the buffers go on alternating A, B, A.
    emac_rx_toggle ^= 1;
    return 1;
}

void sim_emac_transmit(uint16_t length)
{
    if (!emac_tx_buffer || length > SIM_EMAC_BUFFER_SIZE)
        return;
    pcap_bridge_send(emac_tx_buffer, length);
}

void sim_network_status_changed(void)
{
    report_flags |= FLAG_NETWORK;
}

// --- ports -----------------------------------------------------------------

// Data and direction registers by port index; port AD has no direction
// register (its mask is ATDDIEN's position).
static uint8_t *port_data(uint8_t port)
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

// Port AD gives null here, so callers must single it out before they read through the result.
static uint8_t *port_direction(uint8_t port)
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
    default: return 0;
    }
}

uint8_t sim_pin_owners(uint8_t port, uint8_t *function_row)
{
    // Ownership is worked out from the peripheral enable bits on every call and not stored. With
    // transmitter and receiver of SCI0 both on, for example, port S gives 0x02 | 0x01 = 0x03.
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
        // The SPI enable claims bits 4 to 6 only; the select pin, bit 7, depends on its own output
        // enable.
        if (SPICR1 & SPICR1_SPE) owned |= 0x70;
        if (SPICR1 & SPICR1_SSOE) owned |= 0x80;
        break;
    case PORT_T:
        // TCTL1 holds two bits for each of timer channels 7 to 4, and a pair other than 00
        // connects the channel to its pin. 0x41 has the top and the bottom pair set, which gives
        // 0x80 | 0x10 = 0x90.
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
        // These numbers select a text in the pin tables; a pin that nobody owns gets 0, shown as
        // "Q".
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
        uint8_t *data = port_data(port);
        // Free output pins keep the firmware's level, owned output pins read 0 and input pins
        // follow the latch. With direction 0x0F, owners 0x03, data 0xFF and latch 0xA0 the result
        // is 0x0C | 0xA0 = 0xAC.
        uint8_t ddr = *port_direction(port);
        *data = (uint8_t)((ddr & ~owned & *data) | (~ddr & pin_input_latch[port]));
        // The function table is rewritten only when ownership changes. Both it and the remembered
        // masks start as zero, so they agree from the first refresh on.
        if (owned != last_owned[port]) {
            last_owned[port] = owned;
            sim_pin_owners(port, sim_pin_function[port]);
            changed = true;
        }
        if (*data != last_data[port] || ddr != last_direction[port]) {
            last_data[port] = *data;
            last_direction[port] = ddr;
            changed = true;
        }
    }
    // Port AD stands outside the loop because it has no direction register: bits under its mask
    // keep the register's value, the others follow the latch.
    uint8_t mask = sim_pin_owners(PORT_AD, 0);
    if (mask != last_owned[PORT_AD]) {
        last_owned[PORT_AD] = mask;
        sim_pin_owners(PORT_AD, sim_pin_function[PORT_AD]);
    }
    PORTAD = (uint8_t)((PORTAD & mask) | (pin_input_latch[PORT_AD] & ~mask));
    // Only levels under the mask count as a change; one on a pin outside it updates PORTAD without
    // asking for a report.
    if ((PORTAD & mask) != last_ad_masked) {
        last_ad_masked = PORTAD & mask;
        changed = true;
    }
    // The result is the report flag itself, so the caller can merge it directly. A pending change
    // forces it even when no register differs.
    uint32_t result = (changed || sim_port_change_pending) ? (uint32_t)FLAG_PORTS : 0u;
    sim_port_change_pending = 0;
    return result;
}

void sim_port_input(uint8_t port, uint8_t pin_index, uint8_t action)
{
    if (port >= SIM_PORT_COUNT || pin_index > 7)
        return;
    // Pin indexes run from the top bit down: index 0 is 0x80 and index 7 is 0x01.
    uint8_t bit = (uint8_t)(1u << (7 - pin_index));
    uint8_t outputs = port == PORT_AD ? ATDDIEN : *port_direction(port);
    // An output pin is driven by the device, so input from outside is ignored.
    if (outputs & bit)
        return;
    uint8_t *data = port_data(port);
    switch (action) {
    case SIM_PIN_LOW:
        // The latch makes the level last through later refreshes; the data register is changed
        // too, so firmware sees it before the next one. The remembered value stays old, and the
        // refresh therefore reports the change.
        pin_input_latch[port] &= (uint8_t)~bit;
        *data &= (uint8_t)~bit;
        break;
    case SIM_PIN_HIGH:
        pin_input_latch[port] |= bit;
        *data |= bit;
        break;
    case SIM_PIN_TOGGLE:
        pin_input_latch[port] ^= bit;
        *data ^= bit;
        break;
    }
}

// --- the device report -----------------------------------------------------

#define REPORT_SIZE 10000

static const char *dhcp_suffix(uint8_t state)
{
    switch (state) {
    case 0x01: case 0x02: case 0x04: case 0x08: case 0x10:
        return " (Resolving)";
    case 0x20:
        return " (Resolved)";
    case 0x40: case 0x80:
        return " (Rebinding)";
    default:
        return "";
    }
}

uint8_t sim_network_text(char *text)
{
    uint8_t ip[4], mac[6], dhcp_state;
    app_network_identity(ip, mac, &dhcp_state);
    // "255.255.255.255 : ff-ff-ff-ff-ff-ff (Rebinding)" fits in 64 bytes.
    char buffer[64];
    char *p = ip_to_text(ip, buffer);
    p = text_copy(p, " : ") - 1;
    p = mac_to_text(mac, p) - 1;
    p = text_copy(p, dhcp_suffix(dhcp_state)) - 1;
    // The longest text is 15 + 3 + 17 + 12 = 47 characters, well within one byte.
    uint8_t length = (uint8_t)(p - buffer);
    memcpy(text, buffer, length);
    return length;
}

// Appends entries after the last one in the buffer.
struct ReportWriter {
    uint8_t *report;
    // Offset of the next entry.
    uint32_t end;
    bool wrote;
};

static ReportWriter report_open(uint8_t *report)
{
    // Entries are type, length, then that many bytes, so an entry of length 7 moves the offset by
    // 9. Starting at the first end mark keeps entries the host has not yet cleared. No end mark is
    // written after new entries, so the rest of the buffer must already be zero.
    uint32_t at = 0;
    while (at + 1 < REPORT_SIZE && report[at] != REPORT_END)
        at += report[at + 1] + 2u;
    return ReportWriter{report, at, false};
}

static uint8_t *report_entry(ReportWriter &w, uint8_t type, uint8_t length)
{
    // A full report gives null, and the caller then leaves its entry out whole; nothing is cut
    // short.
    if (w.end + 2u + length + 1u > REPORT_SIZE)  // keep room for the end mark
        return 0;
    uint8_t *p = w.report + w.end;
    p[0] = type;
    p[1] = length;
    // Callers fill in only the bytes that differ from zero; the RTS negate and break entries rely
    // on this entirely.
    memset(p + 2, 0, length);
    w.end += 2u + length;
    w.wrote = true;
    return p + 2;
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static void report_ports(ReportWriter &w)
{
    // The length must fit the entry's one length byte, which allows up to 21 ports at 12 bytes
    // each.
    uint8_t *p = report_entry(w, REPORT_PORTS, SIM_PORT_COUNT * 12);
    if (!p)
        return;
    // Copied only once the entry has its place, so the table the host reads matches the ports it
    // was sent.
    memcpy(sim_pin_function_reported, sim_pin_function, sizeof sim_pin_function_reported);
    for (uint8_t port = 0; port < SIM_PORT_COUNT; port++, p += 12) {
        uint32_t value = *port_data(port);
        uint32_t direction = port == PORT_AD ? 0 : *port_direction(port);
        // Pins 0 to 3 of port T are not brought out in either package, so their bits are hidden.
        if (port == PORT_T) {
            value &= 0xF0;
            direction &= 0xF0;
        }
        put_be32(p, value);
        put_be32(p + 4, direction);
        put_be32(p + 8, sim_pin_owners(port, 0));
    }
}

int sim_build_report(uint8_t *report)
{
    // Pacing goes first because the interrupt routines it runs can change port registers, and the
    // refresh after it picks that up in the same report.
    uart_pacing();
    report_flags |= sim_port_refresh();
    if (!report_flags)
        return 0;

    ReportWriter w = report_open(report);
    uint8_t *p;
    static const uint8_t settings_type[SIM_UART_COUNT] = {
        REPORT_UART0_SETTINGS, REPORT_UART1_SETTINGS, REPORT_UART2_SETTINGS};
    static const uint8_t data_type[SIM_UART_COUNT] = {REPORT_UART0_DATA, REPORT_UART1_DATA,
                                                      REPORT_UART2_DATA};
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++) {
        if ((report_flags & settings_flag[c]) && (p = report_entry(w, settings_type[c], 7))) {
            put_be32(p, uarts[c].baud);
            p[4] = (uint8_t)(uarts[c].settings_word >> 8);
            p[5] = (uint8_t)uarts[c].settings_word;
        }
    }
    // The middle byte tells the two RTS entries apart: 1 for assert, 0 for negate.
    if ((report_flags & FLAG_RTS_ASSERT) && (p = report_entry(w, REPORT_RTS, 3)))
        p[1] = 1;
    if (report_flags & FLAG_RTS_NEGATE)
        report_entry(w, REPORT_RTS, 3);
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++) {
        // The entry carries a count and a buffer number, not the bytes. The count is reset only if
        // the entry found room; otherwise the bytes stay and are counted in the channel's next
        // data entry.
        if ((report_flags & data_flag[c]) && (p = report_entry(w, data_type[c], 9))) {
            put_be32(p, uarts[c].collected_count);
            put_be32(p + 4, c);  // the collection buffer, by UART number
            uarts[c].collected_count = 0;
        }
    }
    if (report_flags & FLAG_PORTS)
        report_ports(w);
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++) {
        // Break types alternate on and off by channel, hence the step of 2: channel 2 gives 8 + 4
        // = 12 for on and 13 for off.
        if (report_flags & break_on_flag[c])
            report_entry(w, (uint8_t)(REPORT_UART0_BREAK_ON + 2 * c), 1);
        if (report_flags & break_off_flag[c])
            report_entry(w, (uint8_t)(REPORT_UART0_BREAK_OFF + 2 * c), 1);
    }
    if (report_flags & FLAG_NETWORK) {
        char text[64];
        // The text is made first because the entry needs its length.
        uint8_t length = sim_network_text(text);
        if ((p = report_entry(w, REPORT_NETWORK_STATUS, length)))
            memcpy(p, text, length);
    }
    report_flags = 0;
    return w.wrote ? 1 : 0;
}
