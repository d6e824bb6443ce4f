// Name queries to the NetBIOS responder on port 137. The input's first byte
// chooses the device name (short, the factory's sixteen characters, fifteen
// characters, or the 21 bytes of the field from the input, with or without
// an end); then each record is one query: a control byte, the header's
// flags, the name (sixteen bytes the harness encodes, or the encoded bytes
// from the input), the bytes after it, and the querier's port.
//
// An answer is checked: sent to the querier, 62 bytes, the identifier and
// the question as asked, the device's address; and only for a query whose
// name decodes to the device name (what follows the suffix byte is not
// looked at).
#include <cstring>

#include "app/params.h"
#include "base/wire.h"
#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/udp_peer.h"
#include "kernel/text.h"
#include "stack/netbios.h"
#include "stack/netif.h"

namespace {

enum {
    RAW_NAME = 0x01,       // the encoded name's bytes from the input
    OWN_LENGTH = 0x02,     // the name's length byte from the input
    OWN_QUESTIONS = 0x04,  // the question count from the input
    AS_FRAME = 0x08,       // through the whole receive path
    CUT = 0x10,            // the query ends where the input says
};

const char *const names[] = {"ne64-lab", "Zeltrov Number 1", "ZELTROV NUMBER ", "a&b"};

std::string device_name()
{
    const char *field = app_params->device_name;
    size_t n = 0;
    while (n < sizeof app_params->device_name && field[n] && field[n] != '&')
        n++;
    return std::string(field, n);
}

// Whether the query's name decodes to the device name: the name in either
// case (as the text routines fold it: every code from "A" up), then spaces
// up to a zero byte (the suffix 0x00) within the sixteen.
bool asks_for_device(const std::vector<uint8_t> &q)
{
    std::string name = device_name();
    if (name.size() > 15)
        return false;
    std::string decoded;
    for (size_t i = 0; i < 16; i++)
        decoded.push_back((char)((q[13 + 2 * i] - 'A') << 4 | (q[14 + 2 * i] - 'A')));
    if (text_prefix_nocase(decoded.c_str(), name.c_str()) != name.size())
        return false;
    size_t end = name.size();
    while (end < 16 && decoded[end] == ' ')
        end++;
    return end < 16 && decoded[end] == 0;
}

void check_answer(const FuzzDatagram &a, const std::vector<uint8_t> &q, uint16_t port)
{
    if (a.source_port != NETBIOS_PORT || a.dest_port != port ||
        memcmp(a.dest_ip, fuzz_peer_ip, 4) != 0 || a.payload.size() != NETBIOS_ANSWER_SIZE)
        fuzz_fault("a NetBIOS answer to another place or of another size");
    const std::vector<uint8_t> &p = a.payload;
    if (q.size() < 50 || memcmp(&p[0], &q[0], 2) != 0 || p[2] != 0x85 ||
        memcmp(&p[12], &q[12], 38) != 0 || memcmp(&p[58], net_interface.ip, 4) != 0)
        fuzz_fault("a NetBIOS answer that does not answer the query");
    if (!asks_for_device(q))
        fuzz_fault("a NetBIOS answer for another name");
}

void query(FuzzInput &in)
{
    uint8_t control = in.byte();
    std::vector<uint8_t> q = {0x12, 0x34, in.byte(), in.byte(), 0, 1, 0, 0, 0, 0, 0, 0};
    wire_put16(&q[0], in.word());
    if (control & OWN_QUESTIONS)
        q[5] = in.byte();
    q.push_back(control & OWN_LENGTH ? in.byte() : NETBIOS_ENCODED_SIZE);
    size_t got;
    if (control & RAW_NAME) {
        const uint8_t *raw = in.take(NETBIOS_ENCODED_SIZE, &got);
        q.insert(q.end(), raw, raw + got);
    } else {
        const uint8_t *name = in.take(NETBIOS_NAME_SIZE, &got);
        for (size_t i = 0; i < NETBIOS_NAME_SIZE; i++) {
            uint8_t c = i < got ? name[i] : ' ';
            q.push_back((uint8_t)('A' + (c >> 4)));
            q.push_back((uint8_t)('A' + (c & 15)));
        }
    }
    const uint8_t *rest = in.take(in.byte() % 64, &got);
    q.insert(q.end(), rest, rest + got);
    if (control & CUT)
        q.resize(in.byte() % (q.size() + 1));
    uint16_t port = (uint16_t)(in.word() | 1);
    if (control & AS_FRAME)
        fuzz_udp_inject(fuzz_peer_ip, net_interface.ip, port, NETBIOS_PORT, q.data(),
                        (uint16_t)q.size());
    else
        fuzz_udp_deliver(netbios_listener, NETBIOS_PORT, fuzz_peer_ip, port, q.data(), q.size());
    fuzz_device_ticks(1);  // the peer's MAC address is asked for and found
    for (const FuzzDatagram &a : fuzz_peer_take(FUZZ_ARP_ANY))
        check_answer(a, q, port);
}

}  // namespace

int fuzz_netbios(const uint8_t *data, size_t size)
{
    fuzz_peer_start();
    FuzzInput in(data, size);
    char *field = app_params->device_name;
    uint8_t choice = in.byte() % 8;
    memset(field, 0, sizeof app_params->device_name);
    if (choice < 4) {
        memcpy(field, names[choice], strlen(names[choice]));
    } else {
        size_t got;
        const uint8_t *bytes = in.take(sizeof app_params->device_name, &got);
        memcpy(field, bytes, got);
    }
    fuzz_device_take_sent();
    for (int queries = 0; in.left() > 0 && queries < 32; queries++)
        query(in);
    return 0;
}
