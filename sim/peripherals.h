// The host side of the register model: what the simulation entry and the
// host bridges call.
#ifndef SIM_PERIPHERALS_H
#define SIM_PERIPHERALS_H

#include <stdint.h>

#include "sim/sim_hooks.h"

// Oscillator cycles per tick: 34 ms at 25 MHz, the host loop period.
#define SIM_CYCLES_PER_TICK 850000u
// Bytes a UART collects for the host in one tick.
#define SIM_UART_COLLECT_SIZE 10000
#define SIM_KEY_COUNT 16

enum { SIM_PIN_LOW = 0, SIM_PIN_HIGH = 1, SIM_PIN_TOGGLE = 2 };

// Device report entry types.
enum {
    REPORT_END = 0,
    REPORT_UART0_SETTINGS = 1,
    REPORT_UART0_DATA = 2,
    REPORT_UART1_SETTINGS = 3,
    REPORT_UART1_DATA = 4,
    REPORT_UART2_SETTINGS = 5,
    REPORT_UART2_DATA = 6,
    REPORT_PORTS = 7,
    REPORT_UART0_BREAK_ON = 8,
    REPORT_UART0_BREAK_OFF = 9,
    REPORT_UART1_BREAK_ON = 10,
    REPORT_UART1_BREAK_OFF = 11,
    REPORT_UART2_BREAK_ON = 12,
    REPORT_UART2_BREAK_OFF = 13,
    REPORT_NETWORK_STATUS = 14,
    REPORT_RTS = 15,
};

// First step of every tick: a forced reset or an expired watchdog ends the run.
int32_t sim_timer_tick(void);

// Bytes arriving on a UART channel, one receive interrupt each.
void sim_uart_receive(uint8_t channel, const uint8_t *bytes, uint16_t count);
// Whether the channel's receiver takes what arrives.
bool sim_uart_receiver_on(uint8_t channel);
// The bytes a transmit-data entry of the report refers to (by UART number).
const uint8_t *sim_uart_collected(uint8_t channel);

// A frame from the network; 1 when the controller accepted it.
int sim_emac_receive(const uint8_t *frame, uint16_t length);

// Pin index 0 is bit 7; action SIM_PIN_LOW, SIM_PIN_HIGH or SIM_PIN_TOGGLE.
void sim_port_input(uint8_t port, uint8_t pin_index, uint8_t action);
// Recomputes the port data registers; 0x40 when the report must carry them.
uint32_t sim_port_refresh(void);
// Ownership mask of a port; fills its 8-byte row of the pin function table
// (index 0 = bit 0) when one is given.
uint8_t sim_pin_owners(uint8_t port, uint8_t *function_row);
// Per pin (index 0 = bit 0): 0 plain I/O, else the alternative function's
// name number (2, or 3 for owned pins of port H).
extern uint8_t sim_pin_function[SIM_PORT_COUNT][8];
// The table as the last report carried the ports: written only while the
// host thread builds a report, so the host reads it without racing a frame
// pass on the network thread.
extern uint8_t sim_pin_function_reported[SIM_PORT_COUNT][8];
// Key states written by the host; a keypad scan sets the pending change.
extern uint32_t sim_keypad_matrix[SIM_KEY_COUNT];
extern uint8_t sim_port_change_pending;

// 1 when the next report carries something besides the port levels.
int sim_report_waiting(void);
// Last step of every tick; 1 when at least one entry was written.
int sim_build_report(uint8_t *report);
// The bytes the entries of a report take up to its end mark (size when they
// reach the end): what the next entry is written after, and what the host
// clears once it has handled the report.
uint32_t sim_report_length(const uint8_t *report, uint32_t size);
// The network status text (not terminated); returns its length.
uint8_t sim_network_text(char *text);

#endif
