// Server replies to the DHCP client on port 68, in each state of the client.
// The input's first byte names the state; the harness brings the client
// there with valid replies (an offer, an acknowledgement, the ARP probe
// left unanswered, the lease countdowns skipped ahead). Then the records,
// by the low three bits of their first byte:
//
//   0    time passes to the client's next timer (a retransmission or a step
//        of a lease countdown)
//   1,5  a reply: a control byte, the options' length (a word) and the
//        options; the harness builds the fixed part (the answer to the
//        device's last message, to its MAC address, from the server, with
//        the magic cookie) and the control byte spoils one field or another
//   2    another host answers the ARP request for the device's address
//   3    ARP's retries run out (nobody answers what the device asks for)
//   4    a few ticks
//   6    the server stops answering ARP requests, or answers again
//   7    time passes to ARP's next timer
//
// What the device sends is checked: well-formed frames, and DHCP messages
// with their fixed part and options whole. A reply that is not an answer to
// the device's own message (another transaction, another client, no
// cookie, a request) must change nothing, and an answered probe of the
// offered address must be declined.
#include <cstring>

#include "app/app.h"
#include "base/wire.h"
#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/udp_peer.h"
#include "stack/arp.h"
#include "stack/dhcp.h"
#include "stack/netif.h"

namespace {

const uint8_t offered_ip[4] = {192, 168, 0, 50};
const uint8_t other_server_ip[4] = {192, 168, 0, 77};
const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
const uint8_t broadcast_ip[4] = {255, 255, 255, 255};

enum {
    REACH_SELECTING,
    REACH_REQUESTING,
    REACH_REBOOTING,
    REACH_BOUND,
    REACH_RENEWING,
    REACH_REBINDING,
    REACH_COUNT
};

// Control bits of a reply.
enum {
    SPOIL_XID = 0x01,
    SPOIL_MAC = 0x02,
    SPOIL_COOKIE = 0x04,
    SPOIL_OP = 0x08,
    OWN_YIADDR = 0x10,      // the next four bytes are the offered address
    OTHER_SERVER = 0x20,    // sent from another address
    AS_FRAME = 0x40,        // through the whole receive path
    SHORT_MESSAGE = 0x80,   // the options' length word is the whole length
};
const uint8_t SPOILED = SPOIL_XID | SPOIL_MAC | SPOIL_COOKIE | SPOIL_OP;

NetInterface configured;  // the interface as the device booted
uint8_t last_xid[4];      // of the last message the device sent
FuzzArpHosts server_arp;  // whether the server answers ARP requests
// The address the client probes, while the probe is under way.
bool probing;
FuzzAddress probed;

// A DHCP message the device sent: the fixed part, then options that end.
void check_message(const std::vector<uint8_t> &m)
{
    if (m.size() != DHCP_MESSAGE_SIZE || m[0] != 1 || m[1] != 1 || m[2] != 6 ||
        memcmp(&m[28], net_interface.mac, 6) != 0 || memcmp(&m[236], cookie, 4) != 0)
        fuzz_fault("the device sent a DHCP message with a broken fixed part");
    size_t at = DHCP_OPTIONS_OFFSET;
    uint8_t type = 0;
    while (at < m.size() && m[at] != 255) {
        if (m[at] == 0) {
            at++;
            continue;
        }
        if (at + 2 > m.size() || at + 2 + m[at + 1] > m.size())
            fuzz_fault("the device sent a DHCP option running past its message");
        if (m[at] == 53 && m[at + 1] == 1)
            type = m[at + 2];
        at += 2u + m[at + 1];
    }
    if (at >= m.size() || type < DHCP_DISCOVER || type > DHCP_DECLINE ||
        type == DHCP_OFFER)
        fuzz_fault("the device sent a DHCP message without end or with a wrong type");
}

// What the device sent; the transaction of its last DHCP message is kept.
// Answers the type of that message, 0 when it sent none.
uint8_t take_sent()
{
    uint8_t type = 0;
    std::vector<FuzzAddress> asked;
    std::vector<FuzzDatagram> sent = fuzz_peer_take(server_arp, &asked);
    uint8_t state = dhcp_state_get();
    for (const FuzzAddress &a : asked) {
        if (memcmp(a.data(), net_interface.ip, 4) == 0 &&
            (state == DHCP_STATE_REQUESTING || state == DHCP_STATE_REBOOTING)) {
            probing = true;
            probed = a;
        }
    }
    for (const FuzzDatagram &d : sent) {
        if (d.dest_port != DHCP_SERVER_PORT)
            continue;
        if (d.source_port != DHCP_CLIENT_PORT)
            fuzz_fault("the device sent DHCP from another port");
        check_message(d.payload);
        memcpy(last_xid, &d.payload[4], 4);
        type = d.payload[242];
    }
    return type;
}

std::vector<uint8_t> option(uint8_t code, std::vector<uint8_t> value)
{
    value.insert(value.begin(), {code, (uint8_t)value.size()});
    return value;
}

std::vector<uint8_t> reply(const uint8_t *yiaddr, const uint8_t *options, size_t length)
{
    std::vector<uint8_t> m(DHCP_OPTIONS_OFFSET, 0);
    m[0] = 2;
    m[1] = 1;
    m[2] = 6;
    memcpy(&m[4], last_xid, 4);
    memcpy(&m[16], yiaddr, 4);
    memcpy(&m[20], fuzz_server_ip, 4);
    memcpy(&m[28], net_interface.mac, 6);
    memcpy(&m[236], cookie, 4);
    m.insert(m.end(), options, options + length);
    return m;
}

void send_reply(const std::vector<uint8_t> &m, const uint8_t *from, bool as_frame)
{
    if (as_frame)
        fuzz_udp_inject(from, broadcast_ip, DHCP_SERVER_PORT, DHCP_CLIENT_PORT, m.data(),
                        (uint16_t)m.size());
    else
        fuzz_udp_deliver(dhcp_listener, DHCP_CLIENT_PORT, from, DHCP_SERVER_PORT, m.data(),
                         m.size());
}

// A valid reply of the type, with a lease of two minutes renewed after one.
void answer(uint8_t type)
{
    std::vector<uint8_t> o, server(fuzz_server_ip, fuzz_server_ip + 4);
    for (const std::vector<uint8_t> &p :
         {option(53, {type}), option(54, server), option(1, {255, 255, 255, 0}),
          option(3, server), option(6, server),
          option(51, {0, 0, 0, 120}), option(58, {0, 0, 0, 60}), option(59, {0, 0, 0, 90})})
        o.insert(o.end(), p.begin(), p.end());
    o.push_back(255);
    const uint8_t *yiaddr = dhcp_state_get() == DHCP_STATE_REBOOTING ? configured.ip : offered_ip;
    send_reply(reply(yiaddr, o.data(), o.size()), fuzz_server_ip, false);
}

// ARP's retries run out: nobody holds the offered address (nor answers
// for another address the device asks for).
void arp_unanswered()
{
    for (int i = 0; i <= ARP_RETRIES && fuzz_timer_skip('A'); i++)
        take_sent();
    probing = false;
}

// Another host answers for the device's address. During the probe the
// client must decline the address at once.
void address_taken()
{
    uint8_t state = dhcp_state_get();
    bool probe = probing && memcmp(probed.data(), net_interface.ip, 4) == 0 &&
                 (state == DHCP_STATE_REQUESTING || state == DHCP_STATE_REBOOTING);
    probing = false;
    fuzz_arp_reply(net_interface.ip, fuzz_peer_mac);
    fuzz_device_ticks(1);
    if (take_sent() != DHCP_DECLINE && probe)
        fuzz_fault("the client kept an address that another host holds");
}

void expect_state(uint8_t state, const char *what)
{
    if (dhcp_state_get() != state)
        fuzz_fault(what);
}

// The client started afresh (or with the address it had) and driven to the
// state with valid replies.
void reach(int target)
{
    dhcp_stop();
    net_interface = configured;
    arp_flush();
    fuzz_device_take_sent();
    server_arp = FUZZ_ARP_SERVER;
    probing = false;
    if (dhcp_start(APP_TASK | (target == REACH_REBOOTING ? 0 : DHCP_START_AFRESH)) != 0)
        fuzz_fault("the DHCP client did not start");
    fuzz_timer_skip('D');
    if (target == REACH_REBOOTING) {
        if (take_sent() != DHCP_REQUEST)
            fuzz_fault("a restart with an address did not ask for it");
        expect_state(DHCP_STATE_REBOOTING, "the client is not rebooting");
        return;
    }
    if (take_sent() != DHCP_DISCOVER)
        fuzz_fault("a fresh start sent no discover");
    expect_state(DHCP_STATE_SELECTING, "the client is not selecting");
    if (target == REACH_SELECTING)
        return;
    answer(DHCP_OFFER);
    if (take_sent() != DHCP_REQUEST)
        fuzz_fault("a valid offer was not requested");
    expect_state(DHCP_STATE_REQUESTING, "a valid offer did not make the client request");
    if (target == REACH_REQUESTING)
        return;
    answer(DHCP_ACK);
    take_sent();
    arp_unanswered();
    expect_state(DHCP_STATE_BOUND, "a valid acknowledgement did not bind the client");
    if (target == REACH_BOUND)
        return;
    fuzz_timer_skip('D');  // T1
    take_sent();
    expect_state(DHCP_STATE_RENEWING, "T1 did not start the renewal");
    if (target == REACH_RENEWING)
        return;
    fuzz_timer_skip('D');  // the renewal's wait
    take_sent();
    expect_state(DHCP_STATE_REBINDING, "the renewal's end did not start rebinding");
}

void fuzzed_reply(FuzzInput &in)
{
    uint8_t control = in.byte();
    uint8_t yiaddr[4];
    memcpy(yiaddr, offered_ip, 4);
    if (control & OWN_YIADDR)
        for (uint8_t &b : yiaddr)
            b = in.byte();
    size_t length;
    const uint8_t *options = in.take(in.word() % 1200, &length);
    std::vector<uint8_t> m;
    if (control & SHORT_MESSAGE) {
        m = reply(yiaddr, nullptr, 0);
        m.resize(length % DHCP_OPTIONS_OFFSET);
        memcpy(m.data(), options, m.size() < length ? m.size() : length);
    } else {
        m = reply(yiaddr, options, length);
    }
    if (control & SPOIL_XID)
        m[4] ^= 0x01;
    if (control & SPOIL_MAC && m.size() > 33)
        m[33] ^= 0x01;
    if (control & SPOIL_COOKIE && m.size() > 239)
        m[239] ^= 0x01;
    if (control & SPOIL_OP)
        m[0] = 1;
    uint8_t state = dhcp_state_get();
    NetInterface before = net_interface;
    send_reply(m, control & OTHER_SERVER ? other_server_ip : fuzz_server_ip,
               (control & AS_FRAME) != 0);
    uint8_t type = take_sent();
    if ((control & SPOILED) && !(control & SHORT_MESSAGE) &&
        (dhcp_state_get() != state || memcmp(&before, &net_interface, sizeof before) || type))
        fuzz_fault("a reply that is not an answer to the device changed the client");
}

}  // namespace

int fuzz_dhcp(const uint8_t *data, size_t size)
{
    static bool configured_kept;
    fuzz_peer_start();
    if (!configured_kept) {
        configured = net_interface;
        configured_kept = true;
    }
    FuzzInput in(data, size);
    reach(in.byte() % REACH_COUNT);
    int ticks = 0;
    while (in.left() > 0) {
        switch (in.byte() & 7) {
        case 0:
            fuzz_timer_skip('D');
            take_sent();
            break;
        case 1:
        case 5:
            fuzzed_reply(in);
            break;
        case 2:
            address_taken();
            break;
        case 3:
            arp_unanswered();
            break;
        case 4:
            fuzz_ticks_within(5, 100, &ticks);
            take_sent();
            break;
        case 6:
            server_arp = server_arp == FUZZ_ARP_SERVER ? FUZZ_ARP_NONE : FUZZ_ARP_SERVER;
            break;
        default:
            fuzz_timer_skip('A');
            take_sent();
            break;
        }
    }
    dhcp_stop();
    net_interface = configured;
    fuzz_device_ticks(1);
    fuzz_device_take_sent();
    return 0;
}
