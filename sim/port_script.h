// The port script "port.sim": a timed text script of UART and Ethernet
// injections, one step per host loop pass.
//
// A command line is a time stamp (":" absolute or "+" relative, decimal
// milliseconds), a keyword with "-" and a channel digit, and hexadecimal
// data values: ":0 UART-1 41 42". "/" starts a comment.
#ifndef SIM_PORT_SCRIPT_H
#define SIM_PORT_SCRIPT_H

#include <cstdint>

#define PORT_SCRIPT_NAME "port.sim"
#define PORT_SCRIPT_MAX_DATA 1024

enum PortKeyword : uint8_t {
    PORT_KEY_UART = 1,
    PORT_KEY_SPI,
    PORT_KEY_ETH,
    PORT_KEY_PORT,
    PORT_KEY_CAN,
    PORT_KEY_USB,
    PORT_KEY_CTS,
    PORT_KEY_BREAK,
};

// One step before the tick; with start, the script starts when it is idle.
void port_sim_step(bool start);
// Ends a running script at once; the next start reads the file anew.
void port_sim_stop();
// A script is running: it reads its next line at every tick.
bool port_sim_running();

// Where the script's commands go: by default (and with a null action) to the
// device, UART bytes and frames through sim_event. A channel that is not a
// digit is 0xFF.
typedef void (*PortCommandAction)(uint8_t keyword, uint8_t channel, const uint8_t *data,
                                  uint16_t count);
void port_sim_set_action(PortCommandAction action);

#endif
