// The serial bridge: each simulated UART is bound, through the COM port
// character of the build, to a host endpoint — the terminal, a pty, a real
// tty, a socket, the window's console or nothing. The device drives the binding: each time the firmware
// configures a UART the host (re)binds it with the line settings reported.
// Sockets and the window's console are ready from the start, so that a
// client can attach before the device opens the line.
#ifndef SIM_COM_BRIDGE_H
#define SIM_COM_BRIDGE_H

#include <cstdint>
#include <string>

#include "sim/sim_hooks.h"

// COM port character per UART (a build setting, DEVSIM_COM_PORTS); '0'
// stays unbound. UARTs with the same character share one endpoint: the
// first one configured holds it, the other stays unbound.
extern const char com_port_of_uart[SIM_UART_COUNT];

// Bytes com_read hands over at most.
#define COM_READ_MAX 100

struct ComEndpoint {
    enum Kind { NONE, STDIO, PTY, DEVICE, TCP, UNIX, WINDOW };
    Kind kind = NONE;
    // PTY: the symbolic link to make (may be empty); DEVICE: the tty; UNIX:
    // the socket file.
    std::string path;
    std::string host;       // TCP: a loopback address
    uint16_t tcp_port = 0;  // TCP: 0 lets the kernel choose
    bool given = false;     // named on the command line, not the default
};

// "stdio", "none", "pty", "pty:LINK", "tcp:127.0.0.1:PORT", "unix:PATH",
// "window" or a device path (it has a '/'); false for anything else, with
// the reason in why when the text has one of these forms.
bool com_parse_endpoint(const std::string &text, ComEndpoint &endpoint,
                        std::string *why = nullptr);

// Whether the endpoint can be had: a device that opens as a terminal, a
// pty link that can be made, a socket that can listen (or one handed over
// by the start before a --reboot); false with the reason in why.
bool com_endpoint_check(char port, const ComEndpoint &endpoint, std::string &why);

// Chooses the endpoint of a COM port character; before the first com_open.
// A socket listens from here on, a window console is made here, and what a
// start before a --reboot handed over (a pty, a socket and its client) is
// taken over.
void com_bind(char port, const ComEndpoint &endpoint);

// The standard port rate for a UART rate: limited to 115,200, then the
// nearest rate of the table below it.
uint32_t com_port_rate(uint32_t reported);

// Releases the UART's endpoint if it holds one, then binds it anew with the
// rate and settings word the device reported. False leaves it unbound; a
// failure is explained by one line on stderr.
bool com_open(uint8_t uart, uint32_t baud, uint16_t settings);
bool com_bound(uint8_t uart);
// Up to COM_READ_MAX bytes that have arrived; 0 at once when none.
uint16_t com_read(uint8_t uart, uint8_t *buffer);
// The descriptor com_read reads, for a poll; -1 when there is none.
int com_input_fd(uint8_t uart);
// Starts the write and does not wait; an unbound UART's bytes are dropped.
void com_write(uint8_t uart, const uint8_t *bytes, uint32_t count);
// Sees every byte a UART sends, bound or not, before it is written.
extern void (*com_output_tap)(uint8_t uart, const uint8_t *bytes, uint32_t count);
// Break condition and RTS line, where the endpoint has them.
void com_set_break(uint8_t uart, bool on);
void com_set_rts(uint8_t uart, bool asserted);
// The slave path of the pty a UART is bound to; empty for other endpoints.
std::string com_pty_path(uint8_t uart);
// The address a socket endpoint listens on ("tcp:127.0.0.1:4001",
// "unix:PATH"); empty for other endpoints.
std::string com_socket_address_of(char port);

// The window's end of a `window` endpoint: what the console's user types is
// written to it, what the device sends is read from it. -1 for other ports.
int com_console_fd(char port);
// The UART holding the port and its line as the device set it, e.g.
// "UART1 19200 8N1"; empty while no UART holds the port.
std::string com_line_text(char port);

// Closes every endpoint, restores the terminal and removes the links made.
// Also runs at exit and on fatal signals.
void com_shutdown();
// As com_shutdown, but ptys and sockets stay open, their links and socket
// files in place, for a restart to take over (com_handover); what is not
// taken over is closed at exit.
void com_shutdown_keeping();
// Offers the kept endpoints to the program's next start; just before the exec.
void com_handover();

#endif
