// The command line's output: the Telnet socket it writes to over the
// network, and the displays of several lines that wait while the output
// channel is full.
#ifndef APP_CLI_OUTPUT_H
#define APP_CLI_OUTPUT_H

#include <stdint.h>

#define CLI_TASK 'm'

#define CLI_NO_SOCKET 0xFF
// Room a display line needs in the output channel, and its longest text.
#define CLI_ROW_ROOM 66

// The Telnet server's socket, kept by app_telnet_update; CLI_NO_SOCKET while
// there is none.
extern uint8_t cli_telnet_socket;

// What driver_write does for NETWORK_DEBUG_HANDLE: the bytes are queued on
// the Telnet socket with the buffered send.
uint16_t cli_network_write(const uint8_t *bytes, uint16_t count);

void cli_prompt(void);

// A display of several lines: writes its line n (at most CLI_ROW_ROOM
// bytes) into the text; answers 0 past its last line.
typedef uint8_t (*CliDisplayLine)(uint8_t n, char *text);

// Shows the display on the debug output, pausing while the channel is full;
// the prompt follows its last line.
void cli_display_start(CliDisplayLine display);
// Room returned: a paused display goes on where it was shown.
void cli_display_resume(void);
// True while a display waits for room in its channel.
uint8_t cli_display_waiting(void);
// The display under way is dropped; ..._on only when it waits for the
// channel behind the handle.
void cli_display_stop(void);
void cli_display_stop_on(uint8_t handle);

#endif
