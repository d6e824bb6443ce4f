// The command line's session: on the serial line or over Telnet, one user at
// a time, with its line editor, its login and its idle time-out. It lives in
// the task "maintenace" and in routines that the application task (serial
// input) and the Telnet listener (network input) call; the menus run the
// completed lines.
#ifndef APP_CLI_SESSION_H
#define APP_CLI_SESSION_H

#include <stdint.h>

#include "kernel/kernel.h"

// Session sources of cli_start_session.
#define CLI_SOURCE_TELNET 512
#define CLI_SOURCE_SERIAL 256
// cli_start_session's answer when the serial line asks during a Telnet session.
#define CLI_BLOCKED 2

// Serial modes.
#define CLI_SERIAL_OFF 0
#define CLI_SERIAL_STARTING 256
#define CLI_SERIAL_OPEN 32

// Telnet session states.
enum {
    CLI_TELNET_NONE = 0,
    CLI_TELNET_ACCEPTED = 1,
    CLI_TELNET_OPEN = 4,
    CLI_TELNET_CLOSING = 16,
    CLI_TELNET_CONNECTED = 64,
    CLI_TELNET_STARTING = 512,
};

// A Telnet login must be complete this long after the connection opened,
// or the connection is closed (a client that never logs in would hold the
// only session, and the serial command line with it).
#define CLI_LOGIN_GRACE_SECONDS 60

void task_maintenance(TaskControl *task);

// Received characters into the line editor; true when a line was completed.
uint8_t cli_input(const uint8_t *bytes, uint16_t count, uint8_t from_network);
// CLI_SOURCE_TELNET or CLI_SOURCE_SERIAL; CLI_BLOCKED when the serial line
// asks while a Telnet session is open (nothing happens), else 0.
uint8_t cli_start_session(uint16_t source);
// Sets the serial mode and (re)starts or stops its time-out.
void cli_serial_mode(uint16_t mode);
uint16_t cli_serial_mode_get(void);
// Sends received serial characters back to the serial line.
void cli_serial_echo(const uint8_t *bytes, uint16_t count);

// The application listener given to the Telnet server: (socket, event,
// data, length), the events of the Telnet server.
uint16_t cli_telnet_listener(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length);
// The Telnet server was stopped: no session, the line emptied, the debug
// output back on the serial line.
void cli_telnet_reset(void);

#endif
