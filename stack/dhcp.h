// DHCP client: obtains the device's address, subnet mask, gateway and DNS
// server, probes the offered address with ARP before using it, renews and
// rebinds the lease and tells the task that started it how it went. It runs
// in the task "DHCP" with one UDP socket on port 68 and the task's timer.
#ifndef STACK_DHCP_H
#define STACK_DHCP_H

#include <stdint.h>

#include "kernel/kernel.h"

#define DHCP_CLIENT_PORT 68
#define DHCP_SERVER_PORT 67
#define DHCP_MESSAGE_SIZE 300
#define DHCP_OPTIONS_OFFSET 240
// dhcp_start's owner byte: bit 7 asks for a fresh start (discovery).
#define DHCP_START_AFRESH 0x80

// DhcpState codes, a bit each; 0 = stopped.
enum {
    DHCP_STATE_INIT_REBOOT = 0x01,
    DHCP_STATE_INIT = 0x02,
    DHCP_STATE_REBOOTING = 0x04,
    DHCP_STATE_SELECTING = 0x08,
    DHCP_STATE_REQUESTING = 0x10,
    DHCP_STATE_BOUND = 0x20,
    DHCP_STATE_RENEWING = 0x40,
    DHCP_STATE_REBINDING = 0x80,
};

// Events posted to the owner task (source MSG_SRC_INTERRUPT).
#define DHCP_EVENT_NO_SERVER 0xDB   // a whole retransmission cycle went unanswered
#define DHCP_EVENT_LEASE_LOST 0xDC  // rebinding failed; discovery starts again
#define DHCP_EVENT_COLLISION 0xDD   // the offered address answered the probe: declined
#define DHCP_EVENT_BOUND 0xDE       // the address is in use

// Inputs of the state machine: timer events of the task, or raised inside.
enum {
    DHCP_INPUT_START = 1,
    DHCP_INPUT_RESEND_DISCOVER = 2,
    DHCP_INPUT_RESEND_REQUEST = 3,
    DHCP_INPUT_ADDRESS_TAKEN = 4,
    DHCP_INPUT_ADDRESS_FREE = 5,
    DHCP_INPUT_ACK = 6,
    DHCP_INPUT_NAK = 7,
    DHCP_INPUT_RENEW_COUNTDOWN = 8,
    DHCP_INPUT_REBIND_COUNTDOWN = 11,
};

// Message types (option 53).
enum {
    DHCP_DISCOVER = 1,
    DHCP_OFFER = 2,
    DHCP_REQUEST = 3,
    DHCP_DECLINE = 4,
    DHCP_ACK = 5,
    DHCP_NAK = 6,
};

// Retransmissions start at 4 s and double; a cycle ends after the 64 s wait.
#define DHCP_FIRST_DELAY 116
#define DHCP_LAST_DELAY 1856
#define DHCP_RESTART_DELAY 319  // after a refusal or a collision (11 s)
// The longest countdown step: the most seconds one task timer can hold.
#define DHCP_COUNTDOWN_STEP (0xFFFF / TICKS_PER_SECOND)
// Renewing and rebinding halve their wait until it falls below this.
#define DHCP_MIN_WAIT 60

// 0, or -2 when no UDP socket can be had.
int8_t dhcp_start(uint8_t owner);
void dhcp_stop(void);
uint8_t dhcp_state_get(void);
void task_dhcp(TaskControl *task);
int16_t dhcp_listener(uint8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                      const uint8_t *data, uint16_t length);

#endif
