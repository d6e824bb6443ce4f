// Replies to the DNS client's query. The input's first byte chooses the
// name: the SMTP server's of the factory settings, as the test mail asks
// for it, or a name from the input (which the encoder checks first). The
// harness starts the query and answers the ARP requests; then the records,
// by the low three bits of their first byte:
//
//   0      the client's time-out passes (the query goes out again)
//   1,5-7  a reply: a control byte, the header's flags, the four counts (one
//          byte each), the records' length (a word) and the records; the
//          harness puts the identifier and the question of the query in
//          front of them, and the control byte spoils one or the other
//   2      the hosts stop answering ARP requests, or answer again
//   3      time passes to ARP's next timer (a retry, or its failure)
//   4      a few ticks
//
// The replies come from the server the device asked last. What the device
// sends is checked: well-formed frames, every query the same as the first,
// results only of the known codes, none after the final one, and a reply
// that is not for the query (another identifier, another source) changes
// nothing. At the end a valid answer (or the time-outs) ends the query, so
// that the next input finds the client idle.
#include <cstring>
#include <string>

#include "base/wire.h"
#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/udp_peer.h"
#include "stack/dns.h"
#include "stack/netif.h"

namespace {

const uint8_t other_source_ip[4] = {192, 168, 0, 99};

enum {
    SPOIL_ID = 0x01,
    OTHER_SOURCE = 0x02,
    OWN_QUESTION = 0x04,  // the records' bytes include the question
    AS_FRAME = 0x08,      // through the whole receive path
    OWN_QUESTIONS = 0x10,  // the question count from the input
    OTHER_TYPE = 0x20,     // the question asks for another type or class
};

struct Query {
    bool running;
    bool over;  // the result was known when the device's frames were last taken
    int results;
    int queries;                // sent, retries included
    std::vector<uint8_t> sent;  // the query as first sent
    uint8_t server[4];          // asked last
};

Query query;
FuzzArpHosts arp_hosts;

void result(uint8_t code, const uint8_t *address)
{
    if (!query.running)
        fuzz_fault("a DNS result after the query had ended");
    switch (code) {
    case DNS_EVENT_RESOLVED:
        if (!address)
            fuzz_fault("a resolved name without its address");
        query.running = false;
        break;
    case DNS_ERROR_NO_ARP_RES:
    case DNS_ERROR_TIMEOUT:
        query.running = false;
        break;
    case DNS_ERROR_GENERAL:
    case DNS_OPCODE_ERROR:
        break;  // the query goes on
    default:
        fuzz_fault("a DNS result of an unknown code");
    }
    query.results++;
}

// The queries the device sent: the same query each time, to port 53. A
// query may go out in the same step (a tick, a reply) as the final result,
// which one came first is not known here; after that step, none.
void take_sent()
{
    for (const FuzzDatagram &d : fuzz_peer_take(arp_hosts)) {
        if (d.dest_port != DNS_PORT)
            continue;
        if (query.over)
            fuzz_fault("the device sent a query after the result");
        if (query.sent.empty())
            query.sent = d.payload;
        else if (d.payload != query.sent)
            fuzz_fault("the device sent another query than the first");
        memcpy(query.server, d.dest_ip, 4);
        query.queries++;
    }
    query.over = !query.running;
}

void send_reply(const std::vector<uint8_t> &m, const uint8_t *from, bool as_frame)
{
    if (as_frame)
        fuzz_udp_inject(from, net_interface.ip, DNS_PORT, DNS_PORT, m.data(), (uint16_t)m.size());
    else
        fuzz_udp_deliver(dns_listener, DNS_PORT, from, DNS_PORT, m.data(), m.size());
}

// The query's header turned into a reply's, its question, then the bytes.
std::vector<uint8_t> reply_to_query(uint8_t flags_high, uint8_t flags_low, bool question)
{
    std::vector<uint8_t> m(query.sent.begin(), query.sent.begin() + 12);
    m[2] = flags_high;
    m[3] = flags_low;
    if (question)  // the name, type and class; not the query's last zero byte
        m.insert(m.end(), query.sent.begin() + 12, query.sent.end() - 1);
    return m;
}

void fuzzed_reply(FuzzInput &in)
{
    uint8_t control = in.byte();
    uint8_t high = in.byte(), low = in.byte();
    std::vector<uint8_t> m = reply_to_query(high, low, !(control & OWN_QUESTION));
    if ((control & (OWN_QUESTION | OTHER_TYPE)) == OTHER_TYPE)
        m[m.size() - 1 - in.byte() % 4] ^= (uint8_t)(in.byte() | 1);
    m[5] = control & OWN_QUESTIONS ? in.byte() : 1;
    m[7] = in.byte();
    m[9] = in.byte();
    m[11] = in.byte();
    size_t length;
    const uint8_t *records = in.take(in.word() % 1400, &length);
    m.insert(m.end(), records, records + length);
    if (control & SPOIL_ID)
        m[1] ^= 0x01;
    bool foreign = (control & SPOIL_ID) ||
                   ((control & OTHER_SOURCE) && memcmp(query.server, other_source_ip, 4) != 0);
    Query before = query;
    send_reply(m, control & OTHER_SOURCE ? other_source_ip : query.server,
               (control & AS_FRAME) != 0);
    take_sent();
    if (foreign && (query.results != before.results || query.running != before.running ||
                    query.queries != before.queries))
        fuzz_fault("a reply that is not for the query changed the client");
}

// A valid answer from the server asked last, then the time-outs, until the
// query has its final result.
void end_query()
{
    static const uint8_t answer[16] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
    if (query.running && !query.sent.empty()) {
        std::vector<uint8_t> m = reply_to_query(0x81, 0x80, true);
        m[7] = 1;
        m.insert(m.end(), answer, answer + sizeof answer);
        send_reply(m, query.server, false);
    }
    arp_hosts = FUZZ_ARP_ANY;
    for (int i = 0; query.running && i < 40; i++) {
        if (!fuzz_timer_skip('d') && !fuzz_timer_skip('A'))
            fuzz_device_ticks(1);
        take_sent();
    }
    if (query.running)
        fuzz_fault("the DNS query never ended");
}

}  // namespace

int fuzz_dns(const uint8_t *data, size_t size)
{
    fuzz_peer_start();
    FuzzInput in(data, size);
    std::string name = "mail.example.com";
    uint8_t choice = in.byte();
    if (choice & 1) {
        size_t length = choice >> 1;
        if (length == 127)  // longer than a name may be
            length += 2u * in.byte();
        const uint8_t *bytes = in.take(length, &length);
        name.assign((const char *)bytes, length);
        name = name.c_str();  // up to a zero byte
    }
    query = Query();
    query.running = true;
    arp_hosts = FUZZ_ARP_ANY;
    fuzz_device_take_sent();
    uint16_t started = dns_query(name.c_str(), result);
    if (started == DNS_BUSY)
        fuzz_fault("the DNS client is busy at the start of an input");
    if (started != 0) {
        query.running = false;
        fuzz_device_ticks(1);
        take_sent();
        return 0;
    }
    fuzz_device_ticks(1);  // the server's MAC address is asked for and found
    take_sent();
    int ticks = 0;
    while (in.left() > 0) {
        switch (in.byte() & 7) {
        case 0:
            fuzz_timer_skip('d');
            take_sent();
            break;
        case 2:
            arp_hosts = arp_hosts == FUZZ_ARP_ANY ? FUZZ_ARP_NONE : FUZZ_ARP_ANY;
            break;
        case 3:
            fuzz_timer_skip('A');
            take_sent();
            break;
        case 4:
            fuzz_ticks_within(5, 100, &ticks);
            take_sent();
            break;
        default:
            if (!query.sent.empty())
                fuzzed_reply(in);
            break;
        }
    }
    end_query();
    return 0;
}
