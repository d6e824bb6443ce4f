// DNS client: the query, its retries and the walk through the reply's
// answer and authority records.
#include "stack/dns.h"

#include "base/wire.h"
#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "stack/arp.h"
#include "stack/netif.h"
#include "stack/udp.h"

#define DNS_HEADER_SIZE 12
// Root label, type A, class IN: how the question ends.
static const uint8_t question_end[5] = {0x00, 0x00, 0x01, 0x00, 0x01};

typedef struct DnsClient {
    uint8_t state;
    uint8_t socket;
    uint8_t retries;
    DnsCallback result;
    uint8_t server[4];
    uint16_t labels;  // bytes of encoded labels in the query
} DnsClient;

static DnsClient dns;
// UDP header, DNS header, the labels, the end of the question, a zero byte.
static uint8_t dns_buffer[UDP_HEADER_SIZE + DNS_HEADER_SIZE + DNS_NAME_AREA + 6];

// The name as labels into the query; 0 or the dns_query error.
static uint16_t dns_encode(const char *name)
{
    if (text_length(name) + 2 > DNS_MAX_ENCODED)
        return DNS_NAME_TOO_LONG;
    uint8_t *area = dns_buffer + UDP_HEADER_SIZE + DNS_HEADER_SIZE;
    uint16_t at = 0;
    const char *label = name;
    for (;;) {
        uint16_t n = 0;
        while (label[n] && label[n] != '.')
            n++;
        if (n == 0 || n > DNS_MAX_LABEL)
            return DNS_BAD_LABEL;
        if (at + 1 + n > DNS_NAME_AREA)
            return DNS_NAME_OVERFLOW;
        area[at++] = (uint8_t)n;
        mem_copy(area + at, label, n);
        at = (uint16_t)(at + n);
        if (!label[n])
            break;
        label += n + 1;
    }
    dns.labels = at;
    return 0;
}

static void dns_send(void)
{
    uint8_t *q = dns_buffer + UDP_HEADER_SIZE;
    static const uint8_t header[DNS_HEADER_SIZE] = {0xAA, 0xAA, 0x01, 0x00, 0x00, 0x01,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    mem_copy(q, header, DNS_HEADER_SIZE);
    uint8_t *end = q + DNS_HEADER_SIZE + dns.labels;
    mem_copy(end, question_end, sizeof question_end);
    end[sizeof question_end] = 0;
    udp_send(dns.socket, dns.server, DNS_PORT, dns_buffer,
             (uint16_t)(DNS_HEADER_SIZE + dns.labels + sizeof question_end + 1), 'd');
    task_timer_start('d', DNS_TIMEOUT_TICKS, DNS_TIMER_EVENT);
}

uint16_t dns_query(const char *name, DnsCallback result)
{
    if (dns.state != DNS_IDLE)
        return DNS_BUSY;
    uint16_t error = dns_encode(name);
    if (error)
        return error;
    dns.state = DNS_QUERY_SENT;
    dns.result = result;
    mem_copy(dns.server, net_interface.dns_server, 4);
    dns.retries = DNS_RETRIES;
    dns_send();
    return 0;
}

// A time-out or an ARP failure: the query goes out again while retries remain.
static void dns_retry(uint8_t code)
{
    if (dns.state < DNS_QUERY_SENT)
        return;
    if (dns.retries) {
        dns.retries--;
        dns.state = DNS_QUERY_AGAIN;
        dns_send();  // the query's labels are still in the buffer
        return;
    }
    dns.state = DNS_IDLE;
    dns.result(code, 0);
}

void task_dns(TaskControl *task)
{
    if (dns.state == DNS_NOT_STARTED) {
        uint8_t socket =
            udp_socket_get(dns_listener, UDP_OPT_CHECKSUM_SEND | UDP_OPT_CHECKSUM_VERIFY);
        if (socket >= UDP_SOCKET_COUNT)
            return;  // tried again when the task is next woken
        udp_bind(socket, DNS_PORT);
        dns.socket = socket;
        dns.state = DNS_IDLE;
    }
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t source = header[MSG_SOURCE];
        if (source == MSG_SRC_TIMER) {
            dns_retry(DNS_ERROR_TIMEOUT);
            continue;
        }
        if (source == MSG_SRC_INTERRUPT)
            continue;
        // ARP's notification: the event and the reference.
        uint8_t data[2] = {0, 0};
        uint8_t length = msg_read_payload(task->queue_handle, header, data, sizeof data);
        if (source != 'A' || length != 2 || dns.state < DNS_QUERY_SENT)
            continue;
        if (data[0] == ARP_RESOLUTION_FAILED) {
            dns_retry(DNS_ERROR_NO_ARP_RES);
        } else if (data[0] == ARP_RESOLVED) {
            dns.retries = DNS_RETRIES_NEW_SERVER;
            dns_send();
        }
    }
}

// Past one record's owner name: labels up to the root or a compression
// pointer (whose target is not needed). 0 when the name leaves the data.
static uint32_t dns_skip_name(const uint8_t *data, uint32_t at, uint16_t length)
{
    while (at < length) {
        uint8_t b = data[at];
        if (b == 0)
            return at + 1;
        if ((b & 0xC0) == 0xC0)
            return at + 2 <= length ? at + 2 : 0;
        if (b & 0xC0)
            return 0;  // no such label type
        at += 1u + b;
    }
    return 0;
}

int16_t dns_listener(uint8_t socket, uint8_t event, const uint8_t *remote_ip, uint16_t remote_port,
                     const uint8_t *data, uint16_t length)
{
    (void)remote_port;
    if (socket != dns.socket || event != UDP_EVENT_RXDATA || dns.state < DNS_QUERY_SENT ||
        mem_compare(remote_ip, dns.server, 4))
        return 0;
    if (length < DNS_HEADER_SIZE || data[0] != 0xAA || data[1] != 0xAA || !(data[2] & 0x80))
        return 0;
    if (data[2] & 0x7A) {
        dns.result(DNS_ERROR_GENERAL, 0);
        return 0;
    }
    // The error code is the low four bits; the bits above it say whether
    // the data was authenticated and may be set in a good answer.
    if ((data[3] & 0x80) && (data[3] & 0x0F)) {
        dns.result(DNS_OPCODE_ERROR, 0);
        return 0;
    }
    if (wire_get16(data + 4) != 1) {
        dns.result(DNS_ERROR_GENERAL, 0);
        return 0;
    }
    const uint8_t *labels = dns_buffer + UDP_HEADER_SIZE + DNS_HEADER_SIZE;
    uint32_t at = DNS_HEADER_SIZE + dns.labels;
    // A reply for another name (or one too short to tell) is not ours.
    if (at + sizeof question_end > length ||
        mem_compare(data + DNS_HEADER_SIZE, labels, dns.labels))
        return 0;
    if (mem_compare(data + at, question_end, sizeof question_end)) {
        dns.result(DNS_ERROR_GENERAL, 0);
        return 0;
    }
    at += sizeof question_end;
    uint32_t answers = wire_get16(data + 6);
    uint32_t records = answers + wire_get16(data + 8);
    for (uint32_t r = 0; r < records; r++) {
        at = dns_skip_name(data, at, length);
        if (!at || at + 10 > length)
            return 0;
        uint16_t type = wire_get16(data + at);
        uint16_t class_ = wire_get16(data + at + 2);
        uint16_t data_length = wire_get16(data + at + 8);
        at += 10;
        if (at + data_length > length)
            return 0;
        if (type == 1 && class_ == 1 && data_length == 4) {
            mem_copy(dns.server, data + at, 4);
            if (r < answers) {
                task_timer_stop('d');
                dns.state = DNS_IDLE;
                dns.result(DNS_EVENT_RESOLVED, dns.server);
            } else {
                dns.retries = DNS_RETRIES_NEW_SERVER;
                dns_send();
            }
            return 0;
        }
        at += data_length;
    }
    return 0;
}
