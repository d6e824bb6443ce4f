/*
 * Decodes a report made of entries, each a type byte, a length byte and that many data bytes, and
 * passes them to the COM ports and the board's display. Entries take effect as they are read, so a
 * malformed one ends the walk without undoing those before it.
 */
#include "frontend/report.h"

#include "base/wire.h"
#include "frontend/board_state.h"
#include "sim/com_bridge.h"
#include "sim/peripherals.h"

void ui_handle_report(const uint8_t *report, uint16_t size)
{
    uint16_t at = 0;
    // The end marker is optional: the walk also stops when fewer than two bytes are left for an
    // entry's head.
    while (at + 2u <= size && report[at] != REPORT_END) {
        uint8_t type = report[at];
        uint8_t length = report[at + 1];
        const uint8_t *data = report + at + 2;
        if (at + 2u + length > size)
            return;
        switch (type) {
        case REPORT_UART0_SETTINGS: case REPORT_UART1_SETTINGS: case REPORT_UART2_SETTINGS:
            // Lengths are minimums. Extra bytes are skipped, because the step to the next entry
            // uses the stated length.
            if (length < 6)
                return;
            // The types of one kind lie two apart per UART: REPORT_UART0_SETTINGS + 2 gives (2 /
            // 2) = UART 1.
            com_open((uint8_t)((type - REPORT_UART0_SETTINGS) / 2), wire_get32(data),
                     wire_get16(data + 4));
            break;
        case REPORT_UART0_DATA: case REPORT_UART1_DATA: case REPORT_UART2_DATA: {
            if (length < 8)
                return;
            // The reference is the UART's number (the collection buffer's index).
            uint8_t uart = (uint8_t)((type - REPORT_UART0_DATA) / 2);
            uint32_t count = wire_get32(data);
            const uint8_t *bytes = sim_uart_collected((uint8_t)wire_get32(data + 4));
            // The entry holds only a count and a reference, the characters being in the collection
            // buffer. An unusable reference or count drops this entry alone and the walk goes on.
            if (bytes && count <= SIM_UART_COLLECT_SIZE)
                com_write(uart, bytes, count);
            break;
        }
        case REPORT_UART0_BREAK_ON: case REPORT_UART1_BREAK_ON: case REPORT_UART2_BREAK_ON:
            com_set_break((uint8_t)((type - REPORT_UART0_BREAK_ON) / 2), true);
            break;
        case REPORT_UART0_BREAK_OFF: case REPORT_UART1_BREAK_OFF: case REPORT_UART2_BREAK_OFF:
            com_set_break((uint8_t)((type - REPORT_UART0_BREAK_OFF) / 2), false);
            break;
        case REPORT_RTS:
            if (length < 2)
                return;
            if (data[0] < SIM_UART_COUNT)
                com_set_rts(data[0], data[1] != 0);
            break;
        case REPORT_PORTS:
            if (length < SIM_PORT_COUNT * 12)
                return;
            for (uint8_t port = 0; port < SIM_PORT_COUNT; port++) {
                // Three 32-bit values per port, so port 1 starts at offset 12.
                const uint8_t *r = data + port * 12;
                ui_port_update(port, wire_get32(r), wire_get32(r + 4), wire_get32(r + 8));
            }
            break;
        case REPORT_NETWORK_STATUS:
            ui_network_status((const char *)data, length);
            break;
        default:
            return;  // an unknown entry discards the rest of the report
        }
        // Cannot wrap: the check above keeps the sum within size, itself 16 bits.
        at = (uint16_t)(at + 2 + length);
    }
}
