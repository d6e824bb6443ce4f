// The command line's output channel and its paused displays.
#include "app/cli_output.h"

#include "kernel/driver.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "stack/tcp.h"

uint8_t cli_telnet_socket = CLI_NO_SOCKET;

static CliDisplayLine pending_display;  // the display under way; null = none
static uint8_t pending_line;            // its next line
static uint8_t pending_handle;          // where it goes on

uint16_t cli_network_write(const uint8_t *bytes, uint16_t count)
{
    if (cli_telnet_socket == CLI_NO_SOCKET)
        return 0;
    return tcp_buffered_send(cli_telnet_socket, bytes, count, TCP_BUF_SEND | TCP_BUF_COUNT_QUEUED);
}

void cli_prompt(void)
{
    debug_write("\r\n#");
}

// Whether the channel behind the handle has room for one more line;
// when it has not, it is asked to wake the command line's task when room
// returns.
static uint8_t output_room(uint8_t handle)
{
    if (handle == NETWORK_DEBUG_HANDLE) {
        if (cli_telnet_socket == CLI_NO_SOCKET)
            return 1;  // nothing to wait for: the output is dropped
        const uint8_t task = CLI_TASK;
        return tcp_buffered_send(cli_telnet_socket, &task, CLI_ROW_ROOM, TCP_BUF_QUERY) != 0;
    }
    if (driver_write(handle, 0, CLI_ROW_ROOM))
        return 1;
    driver_control(handle, SERIAL_CTL_WAKE_TASK, SERIAL_SELECT_TX | CLI_TASK);
    return 0;
}

// Shows the pending display from its next line; pauses when the output
// channel is full, and goes on when room returns. Menus, the statistics and
// the ARP table are shown this way: each is longer than the room a channel
// may have left.
static void display_continue(void)
{
    char text[CLI_ROW_ROOM + 1];
    while (pending_display(pending_line, text)) {
        if (!output_room(debug_handle)) {
            pending_handle = debug_handle;
            return;
        }
        debug_write(text);
        pending_line++;
    }
    pending_display = 0;
    cli_prompt();
}

void cli_display_start(CliDisplayLine display)
{
    pending_display = display;
    pending_line = 0;
    display_continue();
}

void cli_display_resume(void)
{
    if (!pending_display)
        return;
    uint8_t saved = debug_handle;
    debug_handle = pending_handle;
    display_continue();
    debug_handle = saved;
}

uint8_t cli_display_waiting(void)
{
    return pending_display != 0;
}

void cli_display_stop(void)
{
    pending_display = 0;
}

void cli_display_stop_on(uint8_t handle)
{
    if (pending_handle == handle)
        pending_display = 0;
}
