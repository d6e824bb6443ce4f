// Inside the register model: what its chip modules share. Each module keeps
// its state in one structure and sets its reset values in one routine;
// sim_init_peripherals runs them in turn. Nothing outside sim/model_*.cpp
// includes this header.
#ifndef SIM_MODEL_H
#define SIM_MODEL_H

#include <stdint.h>

#include "sim/peripherals.h"
#include "sim/recording.h"
#include "sim/registers.h"

// Runs the firmware's routine of an interrupt vector, if it has one.
void model_raise_interrupt(int vector);

// Reset routines, one per chip module.
void crg_model_reset(void);
void sci_model_reset(void);
void emac_model_reset(void);
void ephy_model_reset(void);
void flash_model_reset(void);
void ports_model_reset(const uint8_t inputs[SIM_PORT_COUNT]);
void report_model_reset(void);

// Report flags: what the next report must carry.
enum : uint32_t {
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
// Per UART channel, in channel order.
extern const uint32_t report_settings_flag[SIM_UART_COUNT];
extern const uint32_t report_data_flag[SIM_UART_COUNT];
extern const uint32_t report_break_on_flag[SIM_UART_COUNT];
extern const uint32_t report_break_off_flag[SIM_UART_COUNT];
void report_model_flag(uint32_t flags);

// One UART channel of the SCI model.
struct UartModel {
    uint8_t budget_exhausted;
    uint32_t baud;
    uint16_t settings_word;
    uint32_t budget;  // characters per tick
    uint32_t remaining;
    uint8_t collected[SIM_UART_COLLECT_SIZE];
    uint32_t collected_count;
};
// The report reads the settings and the collected bytes of a channel and
// empties the collection once reported.
UartModel &sci_model_uart(uint8_t channel);
// Sends what each channel's budget allows in this tick; the first step of a
// report.
void sci_model_pacing(void);

// Data and direction registers by port index; port AD has no direction
// register (null).
uint8_t *ports_model_data(uint8_t port);
uint8_t *ports_model_direction(uint8_t port);

#endif
