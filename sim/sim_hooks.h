// The few points where the firmware calls into the simulator, and the state
// of the model that the firmware's drivers touch directly.
#ifndef SIM_SIM_HOOKS_H
#define SIM_SIM_HOOKS_H

#include <stdint.h>

// Ports in the order every per-port table uses.
enum {
    PORT_A, PORT_B, PORT_E, PORT_G, PORT_H, PORT_J, PORT_K, PORT_L, PORT_S, PORT_T, PORT_AD,
    SIM_PORT_COUNT
};

// Interrupt vectors: a driver attaches its interrupt routine to its module's
// vector when it starts the module, and the model runs it when the module
// raises the interrupt. A vector without a routine is not handled.
enum {
    VECTOR_SCI0,
    VECTOR_SCI1,
    VECTOR_EMAC_RX_A,
    VECTOR_EMAC_RX_B,
    VECTOR_EMAC_TX_DONE,
    VECTOR_COUNT
};
typedef void (*InterruptRoutine)(void);
void sim_interrupt_attach(uint8_t vector, InterruptRoutine routine);

// UART channels of the model; only 0 and 1 have an SCI.
#define SIM_UART_COUNT 3

// Sets the register image to its reset values, loads the persisted flash and
// takes the level the outside world drives on each port's pins.
void sim_init_peripherals(const uint8_t inputs[SIM_PORT_COUNT]);
// Every input pin of every port driven high.
extern const uint8_t SIM_PORTS_ALL_HIGH[SIM_PORT_COUNT];

// The start-up waits for the PLL to lock: the model's PLL locks once
// PLLCTL.PLLON is set.
void sim_pll_wait(void);

// UART transmit contract: to send a byte the SCI driver writes SCIxDRL,
// clears TDRE, sets TIE and sets the channel's transmit-pending bit.
extern uint8_t sim_uart_tx_pending[SIM_UART_COUNT];

// After programming SCIxBD: the rate the divider gives and the driver's
// serial settings record, whose first field is the 16-bit settings word.
void sim_uart_settings(uint8_t channel, uint32_t baud, const void *settings_record);

// Break and RTS requests, carried to the host by the next report.
enum {
    SIM_LINE_BREAK_ON,
    SIM_LINE_BREAK_OFF,
    SIM_LINE_RTS_ASSERT,   // channel 0 only
    SIM_LINE_RTS_NEGATE,   // channel 0 only
};
void sim_uart_line_request(uint8_t channel, uint8_t request);

// The Ethernet driver publishes its three 1536-byte controller buffers.
#define SIM_EMAC_BUFFER_SIZE 1536
void sim_emac_buffers(uint8_t *transmit, uint8_t *receive_a, uint8_t *receive_b);
// The transmit buffer holds a frame of this many bytes (at least 60): it
// leaves for the network at once, and the controller raises its
// transmit-complete interrupt (IEVENT.TXCIF) when IMASK enables it.
void sim_emac_transmit(uint16_t length);
// The Ethernet driver wrote a management command to MCMST: the PHY carries
// it out at once (a read answers in MRDATA) and IEVENT.MMCIF is set.
void sim_mii_command(void);

// The flash driver's write of a word to a flash address, which latches the
// address and the data for the next command (a dummy word for an erase).
void sim_flash_bus_write(uint16_t address, uint16_t word);
// The flash driver wrote FSTAT (and perhaps FCLKDIV): the controller takes
// the writes. FSTAT flags written as 1 are cleared, a written divider is
// loaded (FDIVLD), and a written CBEIF launches the command in FCMD on the
// latched word; the command completes at once.
void sim_flash_registers_written(void);

// The firmware initialised the EMAC: the host network opens now.
void pcap_bridge_open(void);

// The LCD driver clocks a nibble into the display: register select 0 for a
// command, 1 for data; the nibble is in bits 4-7.
void lcd_model_write(uint8_t rs, uint8_t value);

// The key scan drives one column low: the keypad sets the row inputs.
void sim_keypad_scan(void);
// Set when the host changed the keypad or drove a pin, cleared by the next
// key scan: until that scan the firmware has inputs it has not read.
extern uint8_t sim_keypad_rows_changed;

// The device's network status (address, DHCP state) changed.
void sim_network_status_changed(void);

// A number that differs from one run of the program to the next. The host
// draws it once per run, unless it was fixed before (sim/run_seed.h), so a
// test or a replay of a recording gets the same number again. The stack
// seeds its initial sequence numbers and its first local port with it, so a
// restarted device does not open a connection that a peer still holds from
// the last run.
uint32_t sim_run_seed(void);

// The addresses the user-mode network is laid out for, and the identity the
// start banner shows.
typedef struct SimNetworkSettings {
    uint8_t ip[4];
    uint8_t mask[4];
    uint8_t gateway[4];
    uint8_t dns[4];
    uint16_t telnet_port;
    uint8_t mac[6];
    uint8_t dhcp;  // the device asks a DHCP server for its address
} SimNetworkSettings;

// The kernel's state as a status display shows it.
#define SIM_STATUS_TASKS 32
#define SIM_TASK_NAME 12
typedef struct SimTaskState {
    char name[SIM_TASK_NAME];  // terminated, cut short if longer
    uint8_t state;             // 0 waiting, 1 running, 2 stopped, 4 woken
} SimTaskState;
typedef struct SimDeviceStatus {
    uint32_t tick_count;  // ticks since start
    uint16_t heap_used, heap_size;
    uint8_t task_count;   // at most SIM_STATUS_TASKS, in scheduling order
    SimTaskState tasks[SIM_STATUS_TASKS];
} SimDeviceStatus;

// What the simulator calls in the firmware. The program hands the table to
// the simulator before the device starts (sim_firmware_attach); nothing else
// of the firmware is known to the simulator.
typedef struct SimFirmware {
    void (*start)(void);           // what the reset vector runs
    void (*tick_interrupt)(void);  // the periodic interrupt routine
    void (*schedule)(void);        // one scheduling pass
    // What the board panel's address line shows: the active network
    // record's IP address, the MAC address and the DHCP client's state (0
    // when DHCP is not in use).
    void (*network_identity)(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state);
    // The stored network settings the device will start with (the
    // factory settings when none are stored).
    void (*network_settings)(SimNetworkSettings *settings);
    // The kernel's tick count, heap use and tasks, for the host's status.
    void (*device_status)(SimDeviceStatus *status);
    // Ticks from now to the first one in which the firmware has work that
    // can reach the outside (1: the next one; 0xFFFFFFFF: none without an
    // input). The ticks before it send, write and show nothing, so the
    // host may sleep through them and run them later. Changes nothing.
    uint32_t (*ticks_until_due)(void);
} SimFirmware;

// The chip's 64 KiB address space of flash, indexed by the CPU address.
#define SIM_FLASH_SIZE 0x10000
extern uint8_t sim_flash[SIM_FLASH_SIZE];

#endif
