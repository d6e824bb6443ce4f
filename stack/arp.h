// ARP: the eight-entry table of IPv4-to-MAC mappings on the device's subnet,
// resolution with retries, ageing, and the replies to requests for the
// device's own address. The ARP task owns the table and its one timer.
#ifndef STACK_ARP_H
#define STACK_ARP_H

#include <stdint.h>

#include "kernel/kernel.h"
#include "stack/eth.h"

enum {
    ARP_FIXED = 0x01,      // never evicted; refreshed when it expires
    ARP_LEARNED = 0x02,    // ordinary learned or resolved entry
    ARP_RESOLVING = 0x40,  // a request is outstanding
    ARP_VALID = 0x80,      // the MAC address is valid
};

// Entry kinds handed to arp_learn and arp_entry_alloc.
#define ARP_KIND_FIXED ARP_FIXED
#define ARP_KIND_LEARNED ARP_LEARNED

#define ARP_TABLE_SIZE 8
#define ARP_LIFETIME 20  // minutes
#define ARP_RETRIES 4
#define ARP_AGE_PERIOD (60 * TICKS_PER_SECOND)
#define ARP_RETRY_PERIOD 14

// Notification events, sent to the owner of a resolution as
// {0, 0, owner, 'A', 2, event, reference}.
#define ARP_RESOLUTION_FAILED 3
#define ARP_RESOLVED 4

#define ARP_FRAME_SIZE 42

typedef struct ArpEntry {
    uint8_t flags;      // 0 = free
    uint8_t owner;      // task letter told when the resolution ends; 0 = nobody
    uint8_t reference;  // handed back with the notification
    uint8_t retries;    // requests still to be sent
    uint8_t lifetime;   // resolved: minutes left
    uint8_t mac[6];
    uint8_t ip[4];
} ArpEntry;

// Row 0 is the broadcast entry; rows 1..7 are learned and resolved ones.
extern ArpEntry *arp_table;

void task_arp(TaskControl *task);

// A resolved entry for this address (or for the gateway when it is off the
// subnet), or null: a resolution has been started, is running, or the
// address cannot be reached. The owner hears how a resolution it started ends.
ArpEntry *arp_resolve(const uint8_t *ip, char owner, uint8_t reference);

// 1 when the frame was an ARP request or reply (handled), else 0.
uint8_t arp_receive(const EthFrame *frame);

void arp_learn(const uint8_t *ip, const uint8_t *mac, uint8_t kind);

// The IP (want_ip non-zero) or MAC address of the n-th resolved entry
// (n from 1), or a zero address when there is none.
const uint8_t *arp_entry_get(uint8_t n, uint8_t want_ip);

void arp_flush(void);

#endif
