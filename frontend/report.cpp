#include "frontend/report.h"

#include "frontend/board_state.h"
#include "sim/peripherals.h"

static uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void ui_handle_report(const uint8_t *report, uint16_t size)
{
    uint16_t at = 0;
    while (at + 2u <= size && report[at] != REPORT_END) {
        uint8_t type = report[at];
        uint8_t length = report[at + 1];
        const uint8_t *data = report + at + 2;
        if (at + 2u + length > size)
            return;
        switch (type) {
        case REPORT_UART0_SETTINGS: case REPORT_UART1_SETTINGS: case REPORT_UART2_SETTINGS:
        case REPORT_UART0_DATA: case REPORT_UART1_DATA: case REPORT_UART2_DATA:
        case REPORT_UART0_BREAK_ON: case REPORT_UART0_BREAK_OFF:
        case REPORT_UART1_BREAK_ON: case REPORT_UART1_BREAK_OFF:
        case REPORT_UART2_BREAK_ON: case REPORT_UART2_BREAK_OFF:
        case REPORT_RTS:
            break;  // no COM port is bound yet
        case REPORT_PORTS:
            if (length < SIM_PORT_COUNT * 12)
                return;
            for (uint8_t port = 0; port < SIM_PORT_COUNT; port++) {
                const uint8_t *r = data + port * 12;
                ui_port_update(port, read_be32(r), read_be32(r + 4), read_be32(r + 8));
            }
            break;
        case REPORT_NETWORK_STATUS:
            ui_network_status((const char *)data, length);
            break;
        default:
            return;  // an unknown entry discards the rest of the report
        }
        at = (uint16_t)(at + 2 + length);
    }
}
