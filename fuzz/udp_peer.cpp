/*
 * Plays the network around the device: frames the device sent are taken, checked and turned into
 * datagram records, and replies or datagrams go back in. fuzz_peer_start runs first, because the
 * frame checks compare against net_interface of the running device. fuzz_peer_take drives the
 * sending side through check_arp and check_ip, and answers ARP requests as it goes. Input takes
 * one of two ways: fuzz_udp_inject builds a whole frame, while fuzz_udp_deliver calls the listener
 * directly. The tick functions move the device's time on between them.
 */
#include "fuzz/udp_peer.h"

#include <cstring>
#include <mutex>

#include "app/app.h"
#include "base/wire.h"
#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "kernel/kernel.h"
#include "sim/sim_event.h"
#include "stack/eth.h"
#include "stack/ip.h"
#include "stack/netif.h"

const uint8_t fuzz_server_ip[4] = {192, 168, 0, 1};
const uint8_t fuzz_server_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

namespace {

// One's complement sum: a block that includes its own correct checksum gives 0xFFFF. A previous
// result passed as initial continues the sum over a second block.
uint16_t sum_of(const uint8_t *p, size_t n, uint16_t initial = 0)
{
    return ip_checksum(initial, p, (uint16_t)n);
}

void check_arp(const FuzzFrame &f)
{
    // Only the first 6 bytes are compared: Ethernet, IPv4, address lengths 6 and 4. The operation
    // is tested apart, as 1 (request) and 2 (reply) are both allowed.
    static const uint8_t head[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x00};
    if (f.size() < ETH_HEADER_SIZE + 28 || memcmp(&f[14], head, 6) != 0 ||
        (f[21] != 1 && f[21] != 2))
        fuzz_fault("the device sent a broken ARP frame");
    if (memcmp(&f[22], net_interface.mac, 6) != 0)
        fuzz_fault("the device sent an ARP frame for another MAC address");
}

// The IPv4 datagram's header, lengths and checksums; the UDP datagram's
// fields when it is one.
void check_ip(const FuzzFrame &f, std::vector<FuzzDatagram> &datagrams)
{
    if (f.size() < ETH_HEADER_SIZE + IP_HEADER_SIZE)
        fuzz_fault("the device sent a frame too short for its IP header");
    const uint8_t *ip = &f[ETH_HEADER_SIZE];
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 4 * 5 = 20 bytes.
    size_t header = 4u * (ip[0] & 0x0F);
    size_t total = wire_get16(ip + IP_TOTAL_LENGTH);
    // The frame may be longer than the datagram because short frames are padded: a total of 28 in
    // a 60-byte frame leaves 18 bytes over.
    if ((ip[0] >> 4) != 4 || header < IP_HEADER_SIZE || total < header ||
        total > f.size() - ETH_HEADER_SIZE)
        fuzz_fault("the device sent an IP header with wrong lengths");
    if (sum_of(ip, header) != 0xFFFF)
        fuzz_fault("the device sent an IP header with a wrong checksum");
    if (ip[IP_PROTOCOL] != IP_PROTO_UDP)
        return;
    const uint8_t *udp = ip + header;
    size_t length = total - header;
    if (length < UDP_HEADER_SIZE || wire_get16(udp + UDP_LENGTH) != length)
        fuzz_fault("the device sent a UDP datagram with a wrong length");
    // A zero field means the sender computed no checksum, which UDP over IPv4 permits.
    if (wire_get16(udp + UDP_CHECKSUM)) {
        uint8_t pseudo[12] = {0};
        // Eight bytes take both addresses at once, since the destination follows the source in the
        // header.
        memcpy(pseudo, ip + IP_SOURCE, 8);
        pseudo[9] = IP_PROTO_UDP;
        wire_put16(pseudo + 10, (uint16_t)length);
        if (sum_of(udp, length, sum_of(pseudo, sizeof pseudo)) != 0xFFFF)
            fuzz_fault("the device sent a UDP datagram with a wrong checksum");
    }
    FuzzDatagram d;
    memcpy(d.dest_mac, &f[0], 6);
    memcpy(d.source_ip, ip + IP_SOURCE, 4);
    memcpy(d.dest_ip, ip + IP_DESTINATION, 4);
    d.source_port = wire_get16(udp + UDP_SOURCE_PORT);
    d.dest_port = wire_get16(udp + UDP_DEST_PORT);
    // Copied out, because the frame is gone once fuzz_peer_take moves to its next round.
    d.payload.assign(udp + UDP_HEADER_SIZE, udp + length);
    datagrams.push_back(std::move(d));
}

}  // namespace

void fuzz_peer_start()
{
    fuzz_device_boot();
    for (int i = 0; i < 10 && app_state() == APP_NOT_STARTED; i++)
        fuzz_device_ticks(1);
    if (app_state() == APP_NOT_STARTED)
        fuzz_fault("the application did not start");
    // Drops what was sent during the start, so that the first fuzz_peer_take returns later traffic
    // only.
    fuzz_device_take_sent();
}

void fuzz_arp_reply(const uint8_t *ip, const uint8_t *mac)
{
    // The minimum Ethernet frame without its check sequence; the ARP packet ends at byte 42 and
    // the rest stays zero.
    FuzzFrame f(60, 0);
    memcpy(&f[0], net_interface.mac, 6);
    memcpy(&f[6], mac, 6);
    static const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
    memcpy(&f[12], head, sizeof head);
    memcpy(&f[22], mac, 6);
    memcpy(&f[28], ip, 4);
    memcpy(&f[32], net_interface.mac, 6);
    memcpy(&f[38], net_interface.ip, 4);
    fuzz_device_inject(f.data(), (uint16_t)f.size());
}

std::vector<FuzzDatagram> fuzz_peer_take(FuzzArpHosts hosts, std::vector<FuzzAddress> *asked)
{
    std::vector<FuzzDatagram> datagrams;
    // An answered request may make the device send at once: looked at again.
    for (int round = 0; round < 4; round++) {
        // Four rounds bound the exchange. What the device sends after the last round's answers is
        // left for the next call.
        std::vector<FuzzFrame> frames = fuzz_device_take_sent();
        if (frames.empty())
            break;
        for (const FuzzFrame &f : frames) {
            // The length test comes first, so that the address and type fields are read only from
            // a complete header.
            if (f.size() < ETH_HEADER_SIZE || memcmp(&f[6], net_interface.mac, 6) != 0)
                fuzz_fault("the device sent a frame from another MAC address");
            uint16_t type = wire_get16(&f[12]);
            if (type == ETH_TYPE_IPV4) {
                check_ip(f, datagrams);
            } else if (type == ETH_TYPE_ARP) {
                check_arp(f);
                const uint8_t *target = &f[38];
                if (f[21] != 1)
                    continue;
                if (asked)
                    asked->push_back({target[0], target[1], target[2], target[3]});
                // The device's own address is never answered: a reply would look like another host
                // holding it.
                bool server = memcmp(target, fuzz_server_ip, 4) == 0;
                if (server && hosts != FUZZ_ARP_NONE)
                    fuzz_arp_reply(target, fuzz_server_mac);
                else if (!server && hosts == FUZZ_ARP_ANY &&
                         memcmp(target, net_interface.ip, 4) != 0)
                    fuzz_arp_reply(target, fuzz_peer_mac);
            }
        }
    }
    return datagrams;
}

void fuzz_udp_deliver(UdpListener listener, uint16_t local_port, const uint8_t *from_ip,
                      uint16_t from_port, const uint8_t *data, size_t length)
{
    // Held from the lookup through the listener call, so that the socket found is still the one
    // bound; being recursive, it may be taken again on this thread.
    std::lock_guard<std::recursive_mutex> hold(sim_device_lock());
    uint8_t socket = udp_find_socket(local_port);
    if (socket >= UDP_SOCKET_COUNT)
        return;
    // A copy of its own: nothing lies beyond the datagram's last byte.
    std::vector<uint8_t> exact(data, data + length);
    uint8_t source[4];
    memcpy(source, from_ip, 4);
    listener(socket, UDP_EVENT_RXDATA, source, from_port, exact.data(), (uint16_t)length);
}

void fuzz_udp_inject(const uint8_t *from_ip, const uint8_t *to_ip, uint16_t from_port,
                     uint16_t to_port, const uint8_t *data, uint16_t length)
{
    FuzzFrame udp(UDP_HEADER_SIZE + length, 0);
    wire_put16(&udp[UDP_SOURCE_PORT], from_port);
    wire_put16(&udp[UDP_DEST_PORT], to_port);
    wire_put16(&udp[UDP_LENGTH], (uint16_t)udp.size());
    wire_put16(&udp[UDP_CHECKSUM], 1);  // put right below
    if (length)
        memcpy(&udp[UDP_HEADER_SIZE], data, length);
    FuzzFrame f = fuzz_ip_frame(IP_PROTO_UDP, udp.data(), (uint16_t)udp.size());
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t *ip = &f[ETH_HEADER_SIZE];
    memcpy(ip + IP_SOURCE, from_ip, 4);
    memcpy(ip + IP_DESTINATION, to_ip, 4);
    if (to_ip[0] == 255 || to_ip[3] == 255)
        memcpy(&f[0], broadcast, 6);
    memcpy(&f[6], fuzz_server_mac, 6);
    // Must follow the address changes: the IP header checksum covers both addresses, and so does
    // the UDP one through its pseudo header.
    fuzz_fix_checksums(f);
    fuzz_device_inject(f.data(), (uint16_t)f.size());
}

void fuzz_ticks_within(int count, int budget, int *spent)
{
    // With a budget of 100 and 95 spent, a count of 10 runs 5 ticks; once the budget is used up,
    // none run.
    if (count > budget - *spent)
        count = budget - *spent;
    if (count > 0) {
        fuzz_device_ticks(count);
        *spent += count;
    }
}

int fuzz_timer_skip(char task)
{
    {
        std::lock_guard<std::recursive_mutex> hold(sim_device_lock());
        TaskControl *control = task_find(task);
        TaskTimer *t = timer_list;
        // An entry without a task ends the list. Only the task's first entry is considered, even
        // if it is not active.
        while (t && t->task && t->task != control)
            t++;
        if (!control || !t || !t->task || !t->active)
            return 0;
        t->expiry = tick_count + 1;
    }
    fuzz_device_ticks(1);
    return 1;
}
