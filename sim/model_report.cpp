// The device report: after every tick, what the host must forward or show,
// as a type-length list; and the network status text it carries.
#include <stdio.h>
#include <string.h>

#include "base/wire.h"
#include "sim/model.h"
#include "sim/sim_event.h"

// Pending flags become type, length and value entries appended to the caller's buffer. Modules
// raise flags through report_model_flag; sim_build_report adds the port changes, writes the
// entries in a fixed order and clears the flags. report_entry alone claims space, and its null
// answer means the entry did not fit.
uint8_t sim_pin_function_reported[SIM_PORT_COUNT][8];

const uint32_t report_settings_flag[SIM_UART_COUNT] = {FLAG_UART0_SETTINGS, FLAG_UART1_SETTINGS,
                                                       FLAG_UART2_SETTINGS};
const uint32_t report_data_flag[SIM_UART_COUNT] = {FLAG_UART0_DATA, FLAG_UART1_DATA,
                                                   FLAG_UART2_DATA};
const uint32_t report_break_on_flag[SIM_UART_COUNT] = {FLAG_UART0_BREAK_ON, FLAG_UART1_BREAK_ON,
                                                       FLAG_UART2_BREAK_ON};
const uint32_t report_break_off_flag[SIM_UART_COUNT] = {
    FLAG_UART0_BREAK_OFF, FLAG_UART1_BREAK_OFF, FLAG_UART2_BREAK_OFF};

struct ReportModel {
    uint32_t flags;  // what the next report must carry
};

static ReportModel report_state;

void report_model_reset(void)
{
    report_state = ReportModel{};
    memset(sim_pin_function_reported, 0, sizeof sim_pin_function_reported);
}

void report_model_flag(uint32_t flags)
{
    report_state.flags |= flags;
}

int sim_report_waiting(void)
{
    // Port changes do not count as waiting: sim_build_report finds them itself through
    // sim_port_refresh.
    return (report_state.flags & ~FLAG_PORTS) != 0;
}

void sim_network_status_changed(void)
{
    report_state.flags |= FLAG_NETWORK;
}

// Callers pass no size, so a report buffer must hold at least this many bytes.
#define REPORT_SIZE 10000

static const char *dhcp_suffix(uint8_t state)
{
    // States are single bits; zero or a combination gets no suffix.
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
    uint8_t ip[4] = {0}, mac[6] = {0}, dhcp_state = 0;
    // Without a firmware the text shows all-zero addresses and no suffix.
    if (sim_firmware)
        sim_firmware->network_identity(ip, mac, &dhcp_state);
    // "255.255.255.255 : ff-ff-ff-ff-ff-ff (Rebinding)" fits in 64 bytes.
    char buffer[64];
    int length = snprintf(buffer, sizeof buffer, "%u.%u.%u.%u : %02x-%02x-%02x-%02x-%02x-%02x%s",
                          ip[0], ip[1], ip[2], ip[3], mac[0], mac[1], mac[2], mac[3], mac[4],
                          mac[5], dhcp_suffix(dhcp_state));
    // No terminating zero is copied, so the caller must use the returned length, at most 15 + 3 +
    // 17 + 12 = 47.
    memcpy(text, buffer, (size_t)length);
    return (uint8_t)length;
}

// Appends entries after the last one in the buffer.
struct ReportWriter {
    uint8_t *report;
    uint32_t end;
    bool wrote;
};

// Walks the entries up to the end mark: value lengths 7 and 3 give 9 + 5 = 14. A cut-off last
// entry yields size, so the result never exceeds it.
uint32_t sim_report_length(const uint8_t *report, uint32_t size)
{
    uint32_t at = 0;
    while (at < size && report[at] != REPORT_END) {
        if (at + 1 == size)
            return size;
        at += report[at + 1] + 2u;
    }
    return at < size ? at : size;
}

static ReportWriter report_open(uint8_t *report)
{
    // New entries follow those already in the buffer, which therefore needs an end mark before its
    // first use; without one the list may count as full.
    return ReportWriter{report, sim_report_length(report, REPORT_SIZE), false};
}

static uint8_t *report_entry(ReportWriter &w, uint8_t type, uint8_t length)
{
    // With 7 value bytes, an end of 9990 still fits (9990 + 10 = 10000) and 9991 is refused,
    // leaving the writer unchanged.
    if (w.end + 2u + length + 1u > REPORT_SIZE)  // keep room for the end mark
        return 0;
    uint8_t *p = w.report + w.end;
    p[0] = type;
    p[1] = length;
    // Callers fill in only the bytes that are not zero.
    memset(p + 2, 0, length);
    w.end += 2u + length;
    w.wrote = true;
    return p + 2;
}

static void report_ports(ReportWriter &w)
{
    // The length is a single byte, which limits this entry to 21 ports of 12 bytes.
    uint8_t *p = report_entry(w, REPORT_PORTS, SIM_PORT_COUNT * 12);
    if (!p)
        return;
    // Copied only after the entry found room, so the reported functions match a ports entry that
    // was really written.
    memcpy(sim_pin_function_reported, sim_pin_function, sizeof sim_pin_function_reported);
    for (uint8_t port = 0; port < SIM_PORT_COUNT; port++, p += 12) {
        uint32_t value = *ports_model_data(port);
        uint32_t direction = port == PORT_AD ? 0 : *ports_model_direction(port);
        // Only the upper four pins of port T are reported, the same ones sim_pin_owners can mark.
        if (port == PORT_T) {
            value &= 0xF0;
            direction &= 0xF0;
        }
        wire_put32(p, value);
        wire_put32(p + 4, direction);
        wire_put32(p + 8, sim_pin_owners(port, 0));
    }
}

int sim_build_report(uint8_t *report)
{
    // Pacing and the port refresh run before the flags are tested, so what they flag goes out in
    // this report.
    sci_model_pacing();
    report_state.flags |= sim_port_refresh();
    if (!report_state.flags)
        return 0;

    ReportWriter w = report_open(report);
    uint8_t *p;
    static const uint8_t settings_type[SIM_UART_COUNT] = {
        REPORT_UART0_SETTINGS, REPORT_UART1_SETTINGS, REPORT_UART2_SETTINGS};
    static const uint8_t data_type[SIM_UART_COUNT] = {REPORT_UART0_DATA, REPORT_UART1_DATA,
                                                      REPORT_UART2_DATA};
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++) {
        // The flag is tested first, so no space is claimed for an idle channel. The settings word
        // goes high byte first, and the seventh byte stays zero.
        if ((report_state.flags & report_settings_flag[c]) && (p = report_entry(w, settings_type[c], 7))) {
            wire_put32(p, sci_model_uart(c).baud);
            p[4] = (uint8_t)(sci_model_uart(c).settings_word >> 8);
            p[5] = (uint8_t)sci_model_uart(c).settings_word;
        }
    }
    if ((report_state.flags & FLAG_RTS_ASSERT) && (p = report_entry(w, REPORT_RTS, 3)))
        p[1] = 1;
    // The negate entry is all zeros; if both flags are set it follows the assert entry.
    if (report_state.flags & FLAG_RTS_NEGATE)
        report_entry(w, REPORT_RTS, 3);
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++) {
        // The entry carries the count and channel, not the characters, which stay in the channel's
        // collected array.
        if ((report_state.flags & report_data_flag[c]) && (p = report_entry(w, data_type[c], 9))) {
            UartModel &u = sci_model_uart(c);
            wire_put32(p, u.collected_count);
            wire_put32(p + 4, c);  // the collection buffer, by UART number
            u.collected_count = 0;
        }
    }
    if (report_state.flags & FLAG_PORTS)
        report_ports(w);
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++) {
        // Break types of neighbouring channels lie 2 apart, so channel 2 uses the base plus 4.
        if (report_state.flags & report_break_on_flag[c])
            report_entry(w, (uint8_t)(REPORT_UART0_BREAK_ON + 2 * c), 1);
        if (report_state.flags & report_break_off_flag[c])
            report_entry(w, (uint8_t)(REPORT_UART0_BREAK_OFF + 2 * c), 1);
    }
    if (report_state.flags & FLAG_NETWORK) {
        char text[64];
        uint8_t length = sim_network_text(text);
        if ((p = report_entry(w, REPORT_NETWORK_STATUS, length)))
            memcpy(p, text, length);
    }
    report_state.flags = 0;
    // Flags alone do not make this 1: if no entry fitted, the answer is 0.
    return w.wrote ? 1 : 0;
}
