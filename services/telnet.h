// The Telnet server: one connection at a time between TCP and one
// application listener. It takes the Telnet commands out of the received
// data, negotiates ECHO and BINARY, echoes the user's characters itself while
// echo is on (as "*" in password echo), and passes everything else on with
// events that mirror TCP's. Output goes through TCP's buffered send, which
// asks telnet_binary_output whether 0xFF bytes are doubled.
#ifndef SERVICES_TELNET_H
#define SERVICES_TELNET_H

#include <stdint.h>

#define TELNET_NO_SOCKET 0xFF
#define TELNET_TOS 16

// Telnet bytes.
enum {
    TELNET_IAC = 255,
    TELNET_DONT = 254,
    TELNET_DO = 253,
    TELNET_WONT = 252,
    TELNET_WILL = 251,
    TELNET_NOP = 241,
};
enum {
    TELNET_OPTION_BINARY = 0,
    TELNET_OPTION_ECHO = 1,
};

// Session flags.
enum {
    TELNET_FLAG_ECHO = 0x0001,          // the server echoes received characters
    TELNET_FLAG_TRANSPARENT = 0x0004,   // received data is not searched for commands
    TELNET_FLAG_WILL_ECHO = 0x0010,     // WILL ECHO offered, answer pending
    TELNET_FLAG_PASSWORD = 0x0020,      // echo "*" instead of the characters
    TELNET_FLAG_WONT_ECHO = 0x0040,     // WONT ECHO announced, answer pending
    TELNET_FLAG_PEER_BINARY = 0x0080,   // the peer answered WILL BINARY
    TELNET_FLAG_IAC_PENDING = 0x0100,   // the last segment ended with IAC
    TELNET_FLAG_BINARY_OUT = 0x0400,    // binary output (mode 8)
    TELNET_FLAG_STRIP_ALWAYS = 0x0800,  // search for commands even when transparent
};

// Events given to the application listener; its answers go back to TCP.
enum {
    TELNET_EVENT_RESET = 1,
    TELNET_EVENT_CONNECTED = 2,
    TELNET_EVENT_ACKED = 3,
    TELNET_EVENT_DATA = 4,
    TELNET_EVENT_CLOSE = 5,
    TELNET_EVENT_CLOSED = 6,
    TELNET_EVENT_CONREQ = 8,
};
// An answer to TELNET_EVENT_ACKED with this bit closes the connection.
#define TELNET_ANSWER_CLOSE 0x08

// Modes of telnet_set_mode.
enum {
    TELNET_MODE_WILL_ECHO = 0,
    TELNET_MODE_WONT_ECHO = 1,
    TELNET_MODE_PASSWORD_ECHO_ON = 2,
    TELNET_MODE_PASSWORD_ECHO_OFF = 3,
    TELNET_MODE_NOT_BINARY = 4,
    TELNET_MODE_TRANSPARENT = 5,
    TELNET_MODE_STRIP_ON = 6,
    TELNET_MODE_STRIP_OFF = 7,
    TELNET_MODE_BINARY_ON = 8,
    TELNET_MODE_BINARY_OFF = 9,
    TELNET_MODE_CLEAR = 10,
};

// (socket, event, data, length) -> answer.
typedef uint16_t (*TelnetListener)(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length);

typedef struct TelnetSession {
    TelnetListener listener;
    uint16_t flags;
    uint16_t port;
    uint16_t window;     // given to tcp_listen; 0 = TCP's default
    uint8_t socket;      // TELNET_NO_SOCKET while free
    uint8_t state;       // TELNET_STATE_*
    uint8_t wake_task;   // woken when sent data is acknowledged; 0 = none
    uint8_t verb;        // a negotiation split after its verb: the verb; else 0
} TelnetSession;

enum {
    TELNET_STATE_IDLE = 0,
    TELNET_STATE_ACCEPTED = 1,
    TELNET_STATE_CONNECTED = 2,
};

// Starts the server; answers its socket, or TELNET_NO_SOCKET when it
// already runs or no socket is free.
uint8_t telnet_start(uint16_t port, uint16_t idle_seconds, uint16_t window, uint8_t wake_task,
                     TelnetListener listener);
void telnet_stop(uint8_t socket);
// 1 when the mode was applied to the server's socket, else 0.
uint8_t telnet_set_mode(uint8_t socket, uint8_t mode);
// True when the output of the socket doubles 0xFF bytes.
uint8_t telnet_binary_output(uint8_t socket);
uint16_t telnet_tcp_listener(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length);

#endif
