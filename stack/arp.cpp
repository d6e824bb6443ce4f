// ARP table, resolution, ageing and the answers to requests.
#include "stack/arp.h"

#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "stack/ip.h"
#include "stack/netif.h"

// Maps IPv4 addresses to MAC addresses in a table that senders query, received frames fill and one
// timer ages. A lookup that misses takes a row, broadcasts a request and returns null at once; the
// answer arrives later as a received frame, and the row's owner then gets a message. The timer
// counts either retries or ageing minutes, so ageing pauses while a resolution runs and starts a
// full period once none is left. A row's flags decide everything: zero means free, whatever the
// other fields still hold. The task has to run once first, since it allocates the table, and the
// entry points that other code calls check for null until then.
ArpEntry *arp_table;

static const uint8_t broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static const uint8_t broadcast_ip[4] = {0xFF, 0xFF, 0xFF, 0xFF};
// Six bytes long so that it serves both as an empty MAC address and, by its first four bytes, as
// an empty IP address.
static const uint8_t zero_address[6] = {0, 0, 0, 0, 0, 0};

// Offsets in an ARP frame.
enum {
    // Offsets count from the start of the Ethernet header, so the ARP packet begins at 14 and its
    // last field ends at 38 + 4 = 42, which is ARP_FRAME_SIZE.
    ARP_HEADER = 14,  // hardware and protocol types and address lengths
    ARP_OPERATION = 20,
    ARP_SENDER_MAC = 22,
    ARP_SENDER_IP = 28,
    ARP_TARGET_MAC = 32,
    ARP_TARGET_IP = 38,
};
enum { ARP_REQUEST = 1, ARP_REPLY = 2 };

// The events of the ARP task's one timer.
enum { ARP_TIMER_AGE = 1, ARP_TIMER_RETRY = 2 };

static uint8_t ip_equal(const uint8_t *a, const uint8_t *b)
{
    return mem_compare(a, b, 4) == 0;
}

static uint8_t gateway_is_set(void)
{
    return !ip_equal(net_interface.gateway, zero_address);
}

// The used row among first..7 with this address, or null.
static ArpEntry *arp_find(const uint8_t *ip, uint8_t first)
{
    // Starting at 0 lets the broadcast row match; callers that may overwrite the row they find
    // start at 1 to keep it intact. Flags are tested because a freed row keeps its old address.
    for (uint8_t i = first; i < ARP_TABLE_SIZE; i++)
        if (arp_table[i].flags && ip_equal(arp_table[i].ip, ip))
            return &arp_table[i];
    return 0;
}

// The payload is the last two bytes. A failed DHCP probe, for example, arrives as {0, 0, 'D', 'A',
// 2, 3, 255}, and the reference lets the owner tell its resolutions apart.
static void arp_notify(uint8_t owner, uint8_t event, uint8_t reference)
{
    const uint8_t message[MSG_HEADER_SIZE + 2] = {0, 0, owner, 'A', 2, event, reference};
    driver_write(MSG_ROUTE_HANDLE, message, sizeof message);
}

// A free row, else the evictable row that has least time left; the row
// starts over with only the kind set. Null when every row is fixed.
static ArpEntry *arp_entry_alloc(uint8_t kind)
{
    ArpEntry *chosen = 0;
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; i++) {
        ArpEntry *row = &arp_table[i];
        if (!row->flags) {
            chosen = row;
            break;
        }
        // Resolving rows can be evicted too. The strict comparison keeps the lowest-numbered row
        // on a tie.
        if (!(row->flags & ARP_FIXED) && (!chosen || row->lifetime < chosen->lifetime))
            chosen = row;
    }
    if (chosen) {
        // The evicted row's owner is not told; clearing it keeps a stale
        // owner from being notified about the new address later.
        mem_set(chosen, 0, sizeof *chosen);
        chosen->flags = kind;
    }
    return chosen;
}

// Completes and sends a frame in which the caller has already written the operation, the one field
// not filled in here.
static void arp_frame_send(uint8_t *frame, const uint8_t *destination_mac,
                           const uint8_t *target_mac, const uint8_t *target_ip)
{
    // Hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), then address lengths of 6 and 4
    // bytes.
    static const uint8_t header[6] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04};
    eth_header_put(frame, destination_mac, ETH_TYPE_ARP);
    mem_copy(frame + ARP_HEADER, header, sizeof header);
    mem_copy(frame + ARP_SENDER_MAC, net_interface.mac, 6);
    mem_copy(frame + ARP_SENDER_IP, net_interface.ip, 4);
    mem_copy(frame + ARP_TARGET_MAC, target_mac, 6);
    mem_copy(frame + ARP_TARGET_IP, target_ip, 4);
    if (driver_write(eth_handle, frame, ARP_FRAME_SIZE))
        driver_write(eth_handle, 0, 0);
    eth_stats_count(ETH_STATS_ARP_SENT);
}

static void arp_request_send(const ArpEntry *row)
{
    uint8_t frame[ARP_FRAME_SIZE];
    wire_put16(frame + ARP_OPERATION, ARP_REQUEST);
    arp_frame_send(frame, broadcast_mac, zero_address, row->ip);
}

// Sends the first request for a row that alloc just handed out.
static void arp_resolution_start(ArpEntry *row, const uint8_t *ip, char owner,
                                 uint8_t reference)
{
    mem_copy(row->ip, ip, 4);
    mem_copy(row->mac, broadcast_mac, 6);
    // Ageing skips unresolved rows, so this value only ranks the row for eviction: it goes before
    // resolved rows with more than two minutes left.
    row->lifetime = 2;
    // Counts the request sent here as well: the retry pass decrements first, so 4 gives three more
    // requests (at 3, 2 and 1) and failure on the fourth expiry.
    row->retries = ARP_RETRIES;
    arp_request_send(row);
    row->owner = (uint8_t)owner;
    row->reference = reference;
    row->flags |= ARP_RESOLVING;
    task_timer_start('A', ARP_RETRY_PERIOD, ARP_TIMER_RETRY);
}

// With every row fixed there is no room for the resolution: it fails at once.
static void arp_resolve_new(const uint8_t *ip, uint8_t kind, char owner, uint8_t reference)
{
    ArpEntry *row = arp_entry_alloc(kind);
    if (row)
        arp_resolution_start(row, ip, owner, reference);
    else if (owner)
        arp_notify((uint8_t)owner, ARP_RESOLUTION_FAILED, reference);
}

ArpEntry *arp_resolve(const uint8_t *ip, char owner, uint8_t reference)
{
    if (!arp_table)
        return 0;
    ArpEntry *row = arp_find(ip, 0);
    // A row still resolving yields null without recording the new caller; its first owner remains
    // the one notified.
    if (row)
        return (row->flags & ARP_VALID) ? row : 0;
    const uint8_t *gateway = net_interface.gateway;
    if (ip_in_subnet(ip)) {
        // The gateway's row is fixed because all off-subnet traffic depends on it.
        uint8_t kind = (gateway_is_set() && ip_equal(ip, gateway)) ? ARP_KIND_FIXED
                                                                   : ARP_KIND_LEARNED;
        arp_resolve_new(ip, kind, owner, reference);
        return 0;
    }
    if (!gateway_is_set())
        return 0;
    // Off the subnet, the frame goes to the gateway's MAC address, so the gateway is resolved in
    // place of the destination.
    row = arp_find(gateway, 1);
    if (row)
        return (row->flags & ARP_VALID) ? row : 0;
    arp_resolve_new(gateway, ARP_KIND_FIXED, owner, reference);
    return 0;
}

static void arp_set_resolved(ArpEntry *row, const uint8_t *mac)
{
    mem_copy(row->mac, mac, 6);
    row->lifetime = ARP_LIFETIME;
    row->retries = ARP_RETRIES;
    // Keeps the kind bits, so a fixed row stays fixed after each refresh.
    row->flags = (uint8_t)((row->flags & ~(ARP_RESOLVING | ARP_VALID)) | ARP_VALID);
}

void arp_learn(const uint8_t *ip, const uint8_t *mac, uint8_t kind)
{
    if (!arp_table)
        return;
    ArpEntry *row = arp_find(ip, 1);
    // A known address is refreshed whatever its subnet; the checks below apply only to new rows.
    if (row) {
        arp_set_resolved(row, mac);
        return;
    }
    if (!ip_in_subnet(ip))
        return;
    if (ip_equal(ip, net_interface.gateway)) {
        if (!gateway_is_set())
            return;
        kind = ARP_KIND_FIXED;
    }
    if (ip_equal(ip, net_interface.ip))
        return;
    row = arp_entry_alloc(kind);
    if (!row)
        return;
    mem_copy(row->ip, ip, 4);
    arp_set_resolved(row, mac);
}

static void arp_request_receive(uint8_t *frame)
{
    const uint8_t *sender_mac = frame + ARP_SENDER_MAC;
    const uint8_t *sender_ip = frame + ARP_SENDER_IP;
    // Covers the device's own address appearing as sender, which must not be answered or learned.
    if (ip_equal(sender_ip, net_interface.ip))
        return;
    if (ip_equal(frame + ARP_TARGET_IP, net_interface.ip)) {
        uint8_t reply[ARP_FRAME_SIZE];
        wire_put16(reply + ARP_OPERATION, ARP_REPLY);
        // The reply is built in its own buffer, since the sender's addresses are still read from
        // the received frame here and below.
        arp_frame_send(reply, sender_mac, sender_mac, sender_ip);
        eth_stats_count(ETH_STATS_RX_ARP);
    } else {
        eth_stats_count(ETH_STATS_FOREIGN_ARP);
    }
    arp_learn(sender_ip, sender_mac, ARP_KIND_LEARNED);
}

static void arp_reply_receive(uint8_t *frame)
{
    const uint8_t *sender_mac = frame + ARP_SENDER_MAC;
    const uint8_t *sender_ip = frame + ARP_SENDER_IP;
    if (ip_equal(frame + ARP_TARGET_IP, net_interface.ip)) {
        // A reply addressed to the device only updates an existing row; it never creates one.
        ArpEntry *row = arp_table ? arp_find(sender_ip, 1) : 0;
        if (row) {
            if ((row->flags & ARP_RESOLVING) && row->owner) {
                arp_notify(row->owner, ARP_RESOLVED, row->reference);
                // Cleared so that a repeated reply or a later refresh does not notify the owner
                // again.
                row->owner = 0;
            }
            arp_set_resolved(row, sender_mac);
        }
        eth_stats_count(ETH_STATS_RX_ARP);
        return;
    }
    // A reply meant for another host still teaches the sender's mapping.
    if (!ip_equal(sender_ip, broadcast_ip))
        arp_learn(sender_ip, sender_mac, ARP_KIND_LEARNED);
    eth_stats_count(ETH_STATS_FOREIGN_ARP);
}

uint8_t arp_receive(const EthFrame *frame)
{
    // The whole 28-byte ARP packet must be inside the frame.
    if (wire_get16(frame->frame + ETH_TYPE) != ETH_TYPE_ARP || frame->length < ARP_FRAME_SIZE)
        return 0;
    switch (wire_get16(frame->frame + ARP_OPERATION)) {
    case ARP_REQUEST:
        arp_request_receive(frame->frame);
        return 1;
    case ARP_REPLY:
        arp_reply_receive(frame->frame);
        return 1;
    default:
        return 0;
    }
}

// The ageing pass, once a minute: resolved rows lose a minute of lifetime.
static void arp_age(void)
{
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; i++) {
        ArpEntry *row = &arp_table[i];
        if (!(row->flags & ARP_VALID) || !row->lifetime)
            continue;
        // A row resolved with a lifetime of 20 reaches zero on the twentieth pass.
        if (--row->lifetime)
            continue;
        if (!(row->flags & ARP_FIXED)) {
            row->flags = 0;
            continue;
        }
        // A freshly resolved row drops from 4 to 3 here, so a refresh sends this request and two
        // more from the retry pass before the row is freed.
        if (row->retries)
            row->retries--;
        if (!row->retries) {
            row->flags = 0;
            continue;
        }
        // The fixed row is refreshed: this pass ends here and the retry
        // timer takes over until the refresh ends.
        arp_request_send(row);
        // Dropping ARP_VALID makes lookups return null until the refresh is answered. Rows after
        // this one lose no minute in this pass.
        row->flags = ARP_FIXED | ARP_RESOLVING;
        task_timer_start('A', ARP_RETRY_PERIOD, ARP_TIMER_RETRY);
        return;
    }
    task_timer_start('A', ARP_AGE_PERIOD, ARP_TIMER_AGE);
}

// The retry pass: 1 when a request went out and the retry timer must run on.
static uint8_t arp_retry(void)
{
    uint8_t sent = 0;
    for (uint8_t i = 1; i < ARP_TABLE_SIZE; i++) {
        ArpEntry *row = &arp_table[i];
        // One timer serves all pending resolutions, so each expiry advances every resolving row.
        if (!(row->flags & ARP_RESOLVING))
            continue;
        if (row->retries)
            row->retries--;
        if (row->retries) {
            arp_request_send(row);
            sent = 1;
            continue;
        }
        // Freed before the owner is told, so that a new attempt for the address starts from an
        // empty row.
        row->flags = 0;
        if (row->owner)
            arp_notify(row->owner, ARP_RESOLUTION_FAILED, row->reference);
        row->owner = 0;
    }
    return sent;
}

const uint8_t *arp_entry_get(uint8_t n, uint8_t want_ip)
{
    uint8_t seen = 0;
    for (uint8_t i = 1; arp_table && i < ARP_TABLE_SIZE; i++) {
        if (!(arp_table[i].flags & ARP_VALID))
            continue;
        // Counts resolved rows only, so n is a position among them and not a row number; 0 matches
        // nothing.
        if (++seen == n)
            return want_ip ? arp_table[i].ip : arp_table[i].mac;
    }
    return zero_address;
}

// Drops all rows but the broadcast one and notifies nobody. A running retry timer then finds
// nothing to resend and hands over to ageing.
void arp_flush(void)
{
    for (uint8_t i = 1; arp_table && i < ARP_TABLE_SIZE; i++) {
        arp_table[i].flags = 0;
        arp_table[i].owner = 0;
    }
}

void task_arp(TaskControl *task)
{
    if (!arp_table) {
        arp_table = (ArpEntry *)heap_alloc(ARP_TABLE_SIZE * sizeof(ArpEntry));
        // The table stays null, so the next run of the task tries the allocation again.
        if (!arp_table)
            return;
        // Fixed and valid with a lifetime outside the ageing loop, this row answers broadcast
        // lookups without a request.
        arp_table[0].flags = ARP_FIXED | ARP_VALID;
        mem_copy(arp_table[0].ip, broadcast_ip, 4);
        mem_copy(arp_table[0].mac, broadcast_mac, 6);
        task_timer_start('A', ARP_AGE_PERIOD, ARP_TIMER_AGE);
    }
    uint8_t event;
    while (eth_next_event(task, MSG_SRC_TIMER, &event)) {
        if (event == ARP_TIMER_AGE) {
            arp_age();
        } else if (event == ARP_TIMER_RETRY) {
            // Exactly one of the two periods is started after a retry pass, which keeps the single
            // timer running.
            if (arp_retry())
                task_timer_start('A', ARP_RETRY_PERIOD, ARP_TIMER_RETRY);
            else
                task_timer_start('A', ARP_AGE_PERIOD, ARP_TIMER_AGE);
        }
    }
}
