// DHCP client: discovery, the request for the offered address, the ARP
// probe before the address is used, the lease countdowns with renewal and
// rebinding, and the events for the task that started it.
#include "stack/dhcp.h"

#include "base/wire.h"
#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "sim/sim_hooks.h"
#include "stack/arp.h"
#include "stack/ip.h"
#include "stack/netif.h"
#include "stack/udp.h"

// The reference of the ARP probe for the offered address.
#define DHCP_PROBE_REFERENCE 255

typedef struct DhcpClient {
    uint8_t state;
    char owner;  // told of the outcome
    uint8_t has_socket;
    uint8_t socket;
    uint8_t offered[4];  // also the address kept for a restart
    uint8_t server[4];   // the server identifier
    uint8_t xid[4];      // of the last message sent
    uint16_t delay;      // retransmission delay, ticks
    uint32_t lease;      // seconds
    uint32_t t2;
    uint32_t countdown;    // the running countdown: T1, then the renewal and rebinding waits
    uint8_t pending_type;  // sent again when the server's MAC address is resolved
} DhcpClient;

static DhcpClient dhcp;
static uint8_t dhcp_buffer[UDP_HEADER_SIZE + DHCP_MESSAGE_SIZE];

static const uint8_t magic_cookie[4] = {0x63, 0x82, 0x53, 0x63};
static const uint8_t broadcast_address[4] = {255, 255, 255, 255};
static const uint8_t no_address[4] = {0, 0, 0, 0};
// Subnet mask, router, DNS server, host name, lease time, T1, T2.
static const uint8_t parameter_list[] = {55, 7, 1, 3, 6, 12, 51, 58, 59};

// Parsed options of a received message; the pointers are into it.
typedef struct DhcpOptions {
    uint8_t type;
    uint8_t overload;
    const uint8_t *mask;
    const uint8_t *router;  // the last of the list
    const uint8_t *dns;     // the last of the list
    const uint8_t *server;
    uint8_t has_lease, has_t1, has_t2;
    uint32_t lease, t1, t2;
} DhcpOptions;

static void dhcp_set_state(uint8_t state)
{
    if (dhcp.state != state)
        sim_network_status_changed();
    dhcp.state = state;
}

static void dhcp_set_address(const uint8_t *ip)
{
    mem_copy(net_interface.ip, ip, 4);
    sim_network_status_changed();
}

// Within -28..+29 ticks of the base, so that clients started together do
// not ask at the same moment.
static void dhcp_timer_start(uint16_t base, uint8_t event)
{
    uint16_t c = (uint16_t)(kernel_random() / 481);
    uint16_t delay = c < 30 ? (uint16_t)(base + c) : (uint16_t)(base + c - 58);
    task_timer_start('D', delay, event);
}

// One step of the running countdown; 1 when it has run out (nothing started).
static uint8_t dhcp_lease_countdown(uint8_t input)
{
    if (!dhcp.countdown)
        return 1;
    uint32_t step = dhcp.countdown < DHCP_COUNTDOWN_STEP ? dhcp.countdown : DHCP_COUNTDOWN_STEP;
    task_timer_start('D', (uint16_t)(step * TICKS_PER_SECOND), input);
    dhcp.countdown -= step;
    return 0;
}

// Starts the countdown of a renewal or rebinding wait. A wait with nothing
// left (T2 no more than a second after T1, or no lease left after T2) runs
// out at the next tick, so that the client goes on to its next step instead
// of waiting for a timer that was never started.
static void dhcp_wait_start(uint8_t input)
{
    if (dhcp_lease_countdown(input))
        task_timer_start('D', 1, input);
}

static void dhcp_send(uint8_t type)
{
    uint8_t *m = dhcp_buffer + UDP_HEADER_SIZE;
    mem_set(m, 0, DHCP_MESSAGE_SIZE);
    m[0] = 1;  // BOOTREQUEST
    m[1] = 1;  // Ethernet
    m[2] = 6;
    for (uint8_t i = 0; i < 4; i++)
        dhcp.xid[i] = (uint8_t)kernel_random();
    mem_copy(m + 4, dhcp.xid, 4);
    m[10] = 0x80;  // answer by broadcast: the device may have no address yet
    uint8_t renewing = dhcp.state & (DHCP_STATE_RENEWING | DHCP_STATE_REBINDING);
    if (dhcp.state & (DHCP_STATE_BOUND | DHCP_STATE_RENEWING | DHCP_STATE_REBINDING))
        mem_copy(m + 12, net_interface.ip, 4);
    mem_copy(m + 28, net_interface.mac, 6);
    mem_copy(m + 236, magic_cookie, 4);
    uint8_t *p = m + DHCP_OPTIONS_OFFSET;
    *p++ = 53;
    *p++ = 1;
    *p++ = type;
    if (type != DHCP_DISCOVER) {
        if (!renewing) {
            *p++ = 50;
            *p++ = 4;
            mem_copy(p, dhcp.offered, 4);
            p += 4;
        }
        if (!(dhcp.state & (DHCP_STATE_INIT_REBOOT | DHCP_STATE_REBOOTING)) && !renewing) {
            *p++ = 54;
            *p++ = 4;
            mem_copy(p, dhcp.server, 4);
            p += 4;
        }
    }
    if (type != DHCP_DECLINE) {
        mem_copy(p, parameter_list, sizeof parameter_list);
        p += sizeof parameter_list;
    }
    *p = 255;
    const uint8_t *destination =
        (dhcp.state & (DHCP_STATE_BOUND | DHCP_STATE_RENEWING)) ? dhcp.server : broadcast_address;
    if (udp_send(dhcp.socket, destination, DHCP_SERVER_PORT, dhcp_buffer, DHCP_MESSAGE_SIZE, 'D') ==
        IP_SEND_RESOLVING)
        dhcp.pending_type = type;
}

// Sends the message of a retransmission cycle and waits; after the longest
// wait the owner hears that nobody answers, and the cycle starts over.
static void dhcp_send_cycle(uint8_t type, uint8_t input)
{
    dhcp_send(type);
    task_timer_start('D', dhcp.delay, input);
    dhcp.delay = (uint16_t)(dhcp.delay * 2);
    if (dhcp.delay > DHCP_LAST_DELAY) {
        dhcp.delay = DHCP_FIRST_DELAY;
        msg_post_event(dhcp.owner, DHCP_EVENT_NO_SERVER);
    }
}

// The offered address is taken for a moment and asked for by ARP: an
// answer means another host has it.
static void dhcp_probe_address(void)
{
    task_timer_stop('D');
    dhcp_set_address(dhcp.offered);
    // The flush ends a resolution of the server in progress: the message
    // that waited for it is not sent.
    arp_flush();
    dhcp.pending_type = 0;
    arp_resolve(net_interface.ip, 'D', DHCP_PROBE_REFERENCE);
}

static uint32_t minus(uint32_t a, uint32_t b)
{
    return a > b ? a - b : 0;
}

// The remaining waits are kept relative to the previous one.
static void dhcp_bound(void)
{
    dhcp_set_state(DHCP_STATE_BOUND);
    dhcp.lease = minus(dhcp.lease, dhcp.t2);
    dhcp.t2 = minus(dhcp.t2, dhcp.countdown);
    dhcp_lease_countdown(DHCP_INPUT_RENEW_COUNTDOWN);
}

// Back to discovery after a pause, without an address.
static void dhcp_restart(void)
{
    dhcp_set_state(DHCP_STATE_INIT);
    dhcp_set_address(no_address);
    dhcp_timer_start(DHCP_RESTART_DELAY, DHCP_INPUT_START);
}

static void dhcp_requesting(uint8_t input)
{
    switch (input) {
    case DHCP_INPUT_ADDRESS_TAKEN:
        dhcp_send(DHCP_DECLINE);
        msg_post_event(dhcp.owner, DHCP_EVENT_COLLISION);
        dhcp_restart();
        break;
    case DHCP_INPUT_NAK:
        dhcp_restart();
        break;
    case DHCP_INPUT_ADDRESS_FREE:
        dhcp_bound();
        msg_post_event(dhcp.owner, DHCP_EVENT_BOUND);
        break;
    default:
        dhcp_send_cycle(DHCP_REQUEST, DHCP_INPUT_RESEND_REQUEST);
        break;
    }
}

static void dhcp_event(uint8_t input)
{
    switch (dhcp.state) {
    case DHCP_STATE_INIT_REBOOT:
        dhcp_set_state(DHCP_STATE_REBOOTING);
        dhcp.delay = DHCP_FIRST_DELAY;
        // fall through
    case DHCP_STATE_REBOOTING:
        if (input == DHCP_INPUT_ACK)
            dhcp_probe_address();
        else
            dhcp_requesting(input);
        break;
    case DHCP_STATE_REQUESTING:
        dhcp_requesting(input);
        break;
    case DHCP_STATE_INIT:
        dhcp_set_state(DHCP_STATE_SELECTING);
        dhcp.delay = DHCP_FIRST_DELAY;
        // fall through
    case DHCP_STATE_SELECTING:
        dhcp_send_cycle(DHCP_DISCOVER, DHCP_INPUT_RESEND_DISCOVER);
        break;
    case DHCP_STATE_BOUND:
        if (input != DHCP_INPUT_RENEW_COUNTDOWN || !dhcp_lease_countdown(input))
            break;
        dhcp_set_state(DHCP_STATE_RENEWING);
        dhcp_send(DHCP_REQUEST);
        dhcp.t2 /= 2;
        dhcp.countdown = dhcp.t2;
        dhcp_wait_start(DHCP_INPUT_RENEW_COUNTDOWN);
        sim_network_status_changed();
        break;
    case DHCP_STATE_RENEWING:
        if (input == DHCP_INPUT_ACK) {
            dhcp_bound();
        } else if (input == DHCP_INPUT_NAK) {
            dhcp_restart();
        } else if (input == DHCP_INPUT_RENEW_COUNTDOWN && dhcp_lease_countdown(input)) {
            dhcp.t2 /= 2;
            dhcp.countdown = dhcp.t2;
            if (dhcp.t2 >= DHCP_MIN_WAIT) {
                dhcp_lease_countdown(DHCP_INPUT_RENEW_COUNTDOWN);
            } else {
                dhcp_set_state(DHCP_STATE_REBINDING);
                dhcp.lease /= 2;
                dhcp.countdown = dhcp.lease;
                dhcp_wait_start(DHCP_INPUT_REBIND_COUNTDOWN);
            }
            dhcp_send(DHCP_REQUEST);
            sim_network_status_changed();
        }
        break;
    case DHCP_STATE_REBINDING:
        if (input == DHCP_INPUT_ACK) {
            dhcp_set_state(DHCP_STATE_REQUESTING);
            dhcp_probe_address();
        } else if (input == DHCP_INPUT_NAK) {
            dhcp_restart();
        } else if (input == DHCP_INPUT_REBIND_COUNTDOWN && dhcp_lease_countdown(input)) {
            dhcp.lease /= 2;
            dhcp.countdown = dhcp.lease;
            if (dhcp.lease >= DHCP_MIN_WAIT) {
                dhcp_lease_countdown(DHCP_INPUT_REBIND_COUNTDOWN);
                dhcp_send(DHCP_REQUEST);
            } else {
                dhcp_restart();
                msg_post_event(dhcp.owner, DHCP_EVENT_LEASE_LOST);
            }
        }
        break;
    default:  // stopped
        break;
    }
}

int8_t dhcp_start(uint8_t owner)
{
    if (!dhcp.has_socket) {
        uint8_t socket =
            udp_socket_get(dhcp_listener, UDP_OPT_CHECKSUM_SEND | UDP_OPT_CHECKSUM_VERIFY);
        if (socket >= UDP_SOCKET_COUNT)
            return -2;
        udp_bind(socket, DHCP_CLIENT_PORT);
        dhcp.socket = socket;
        dhcp.has_socket = 1;
    }
    dhcp.owner = (char)(owner & 0x7F);
    dhcp.pending_type = 0;
    if ((owner & DHCP_START_AFRESH) || mem_compare(net_interface.ip, no_address, 4) == 0) {
        dhcp_set_state(DHCP_STATE_INIT);
    } else {
        mem_copy(dhcp.offered, net_interface.ip, 4);
        dhcp_set_address(no_address);
        dhcp_set_state(DHCP_STATE_INIT_REBOOT);
    }
    dhcp_timer_start(DHCP_FIRST_DELAY, DHCP_INPUT_START);
    return 0;
}

void dhcp_stop(void)
{
    task_timer_stop('D');
    dhcp.state = 0;
    dhcp_set_address(dhcp.offered);
}

uint8_t dhcp_state_get(void)
{
    return dhcp.state;
}

void task_dhcp(TaskControl *task)
{
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t source = header[MSG_SOURCE];
        if (source == MSG_SRC_TIMER || source == MSG_SRC_INTERRUPT) {
            dhcp_event(header[MSG_EVENT]);
            continue;
        }
        // ARP's notification: the event and the reference. The probe asks
        // with a reference of its own; any other resolution is the server's,
        // which the pending message waits for. Told apart, a late answer
        // for the server is never taken for the probe's (a collision that
        // would go unnoticed) nor its failure for a free address.
        uint8_t data[2] = {0, 0};
        uint8_t length = msg_read_payload(task->queue_handle, header, data, sizeof data);
        if (source != 'A' || length != 2)
            continue;
        if (data[1] != DHCP_PROBE_REFERENCE) {
            uint8_t pending = dhcp.pending_type;
            dhcp.pending_type = 0;
            if (data[0] == ARP_RESOLVED && pending)
                dhcp_send(pending);
        } else if (data[0] == ARP_RESOLVED) {
            dhcp_event(DHCP_INPUT_ADDRESS_TAKEN);
        } else if (data[0] == ARP_RESOLUTION_FAILED) {
            dhcp_event(DHCP_INPUT_ADDRESS_FREE);
        }
    }
}

// Reads the options of a received message. The whole option area is checked
// before anything is used: an option running past the data, or one of the
// options used here with a length it cannot have, makes the message
// unusable (0).
static uint8_t dhcp_parse_options(const uint8_t *p, uint16_t length, DhcpOptions *o)
{
    mem_set(o, 0, sizeof *o);
    uint16_t i = 0;
    while (i < length) {
        uint8_t code = p[i];
        if (code == 0) {
            i++;
            continue;
        }
        if (code == 255)
            return 1;
        if (i + 2 > length)
            return 0;
        uint8_t n = p[i + 1];
        if (i + 2 + n > length)
            return 0;
        const uint8_t *value = p + i + 2;
        switch (code) {
        case 1:
        case 54:
            if (n != 4)
                return 0;
            if (code == 1)
                o->mask = value;
            else
                o->server = value;
            break;
        case 3:
        case 6:
            if (n == 0 || n % 4)
                return 0;
            if (code == 3)
                o->router = value + n - 4;
            else
                o->dns = value + n - 4;
            break;
        case 51:
        case 58:
        case 59:
            if (n != 4)
                return 0;
            if (code == 51) {
                o->lease = wire_get32(value);
                o->has_lease = 1;
            } else if (code == 58) {
                o->t1 = wire_get32(value);
                o->has_t1 = 1;
            } else {
                o->t2 = wire_get32(value);
                o->has_t2 = 1;
            }
            break;
        case 52:
            o->overload = 1;
            break;
        case 53:
            if (n != 1)
                return 0;
            o->type = value[0];
            break;
        default:
            break;
        }
        i = (uint16_t)(i + 2 + n);
    }
    return 1;
}

static void dhcp_take_times(const DhcpOptions *o)
{
    if (o->has_lease)
        dhcp.lease = o->lease;
    if (o->has_t1)
        dhcp.countdown = o->t1;
    if (o->has_t2)
        dhcp.t2 = o->t2;
}

static void dhcp_take_addresses(const DhcpOptions *o)
{
    if (o->mask)
        mem_copy(net_interface.mask, o->mask, 4);
    if (o->router)
        mem_copy(net_interface.gateway, o->router, 4);
    if (o->dns)
        mem_copy(net_interface.dns_server, o->dns, 4);
}

int16_t dhcp_listener(uint8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                      const uint8_t *data, uint16_t length)
{
    (void)remote_port;
    if (!dhcp.has_socket || socket != dhcp.socket || event != UDP_EVENT_RXDATA)
        return 0;
    if (length < DHCP_OPTIONS_OFFSET || data[0] != 2 || mem_compare(data + 236, magic_cookie, 4))
        return 0;
    // Only the answer to the device's own last message: another client's
    // broadcast reply must not hand the device its address.
    if (mem_compare(data + 4, dhcp.xid, 4) || mem_compare(data + 28, net_interface.mac, 6))
        return 0;
    const uint8_t *yiaddr = data + 16;
    uint8_t state = dhcp.state;
    if (state == DHCP_STATE_REQUESTING &&
        (mem_compare(remote_ip, dhcp.server, 4) || mem_compare(yiaddr, dhcp.offered, 4)))
        return 0;
    DhcpOptions o;
    if (!dhcp_parse_options(data + DHCP_OPTIONS_OFFSET, (uint16_t)(length - DHCP_OPTIONS_OFFSET),
                            &o))
        return 0;
    switch (state) {
    case DHCP_STATE_SELECTING:
        // An offer of 0.0.0.0 would end "resolved" with no address at all.
        if (o.overload || !(yiaddr[0] | yiaddr[1] | yiaddr[2] | yiaddr[3]))
            return 0;
        dhcp_take_addresses(&o);
        if (o.has_lease)
            dhcp.lease = o.lease;
        if (o.type != DHCP_OFFER || !o.server)
            return 0;
        mem_copy(dhcp.offered, yiaddr, 4);
        mem_copy(dhcp.server, o.server, 4);
        dhcp_set_state(DHCP_STATE_REQUESTING);
        dhcp_send(DHCP_REQUEST);
        dhcp.delay = DHCP_FIRST_DELAY;
        task_timer_start('D', DHCP_FIRST_DELAY, DHCP_INPUT_RESEND_REQUEST);
        break;
    case DHCP_STATE_REQUESTING:
        if (o.overload || o.type != DHCP_ACK)
            return 0;
        dhcp_take_addresses(&o);
        dhcp_take_times(&o);
        if (o.server)
            mem_copy(dhcp.server, o.server, 4);
        dhcp_probe_address();
        break;
    case DHCP_STATE_REBOOTING:
    case DHCP_STATE_RENEWING:
    case DHCP_STATE_REBINDING:
        dhcp_take_times(&o);
        if (o.type == DHCP_NAK)
            dhcp_event(DHCP_INPUT_NAK);
        else if (o.type == DHCP_ACK)
            dhcp_event(DHCP_INPUT_ACK);
        break;
    default:
        break;
    }
    return 0;
}
