// DNS client: resolves one host name at a time to an IPv4 address by a
// recursive query to the DNS server of the network record, with retries on
// time-outs and ARP failures, and follows an address found in the authority
// section as the next server to ask. It runs in the task "dNS" with one UDP
// socket on port 53 and the task's timer.
#ifndef STACK_DNS_H
#define STACK_DNS_H

#include <stdint.h>

#include "kernel/kernel.h"

#define DNS_PORT 53
#define DNS_NAME_AREA 260  // the encoded labels of the queried name
#define DNS_MAX_ENCODED 263
#define DNS_MAX_LABEL 63
#define DNS_TIMEOUT_TICKS 58  // 2 s
#define DNS_TIMER_EVENT 1
#define DNS_RETRIES 5
#define DNS_RETRIES_NEW_SERVER 6

// Client states.
enum { DNS_NOT_STARTED = 0, DNS_IDLE = 1, DNS_QUERY_SENT = 2, DNS_QUERY_AGAIN = 3 };

// Codes given to the result routine.
#define DNS_EVENT_RESOLVED 1     // the address is the 4-byte result
#define DNS_ERROR_NO_ARP_RES 10  // the server's MAC address was not resolved
#define DNS_ERROR_TIMEOUT 11     // no answer after the retries
#define DNS_ERROR_GENERAL 12     // a reply that is not a usable answer
#define DNS_OPCODE_ERROR 13      // the server reported an error

// dns_query results besides 0 (sent, or handed to ARP).
#define DNS_BUSY 0xFFFF
#define DNS_BAD_LABEL 0xFFFE
#define DNS_NAME_TOO_LONG 0xFFFD
#define DNS_NAME_OVERFLOW 0xFFFC

// (code, address or none); the result is ignored.
typedef void (*DnsCallback)(uint8_t code, const uint8_t *address);

// The name is encoded into the query at once; retries send that query again.
uint16_t dns_query(const char *name, DnsCallback result);
void task_dns(TaskControl *task);
int16_t dns_listener(uint8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                     const uint8_t *data, uint16_t length);

#endif
