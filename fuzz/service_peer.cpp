#include "fuzz/service_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/cli_session.h"
#include "app/params.h"
#include "app/servers.h"
#include "app/web.h"
#include "base/wire.h"
#include "fuzz/fuzz_device.h"
#include "hw/flash.h"
#include "services/login_guard.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"
#include "stack/eth.h"
#include "stack/ip.h"
#include "stack/netif.h"
#include "stack/tcp.h"

namespace {

const uint32_t PEER_ISS = 1000;
const uint16_t PEER_WINDOW = 8192;
// The device announces this segment size; it takes no larger frame.
const size_t PEER_SEGMENT = TCP_MSS;
// What the peer keeps unacknowledged; more waits for the device.
const size_t PEER_BACKLOG = 4096;
const size_t RECEIVED_KEPT = 65536;
// Ticks one input may take: the TCP timer runs once a second (29 ticks).
const int TICKS_PER_INPUT = 240;
const int CONNECTIONS = 4;

// Registered by address and not owned: a PeerConnection has to outlive its slot, which service_end
// clears.
PeerConnection *connections[CONNECTIONS];
uint16_t next_peer_port = 20000;
// Counts only the ticks run by peer_ticks; those of settling_tick and of the boot are not charged
// to the input.
int ticks_used;
// Once set it stays set until service_end, and peer_ticks and service_records stop on it.
bool reset_asked;

// The device as it booted.
uint8_t baseline_flash[FLASH_WINDOW_SIZE];
WorkingParameters baseline_working;
AppParameters baseline_app;

// DEVSIM_FUZZ_TRACE set: every segment either way on standard error, to
// study an input (the fuzzer's runs close it).
void trace(const char *direction, uint16_t peer_port, uint8_t flags, uint32_t seq, uint32_t ack,
           const uint8_t *data, size_t length)
{
    static const bool on = getenv("DEVSIM_FUZZ_TRACE") != nullptr;
    if (!on)
        return;
    fprintf(stderr, "%s %u %c%c%c%c seq %u ack %u len %zu ", direction, peer_port,
            flags & TCP_SYN ? 'S' : '.', flags & TCP_FIN ? 'F' : '.', flags & TCP_RST ? 'R' : '.',
            flags & TCP_ACK ? 'A' : '.', seq, ack, length);
    for (size_t i = 0; i < length && i < 120; i++)
        fprintf(stderr, data[i] >= ' ' && data[i] < 127 ? "%c" : "\\x%02x", data[i]);
    fputc('\n', stderr);
}

// The watchdog is serviced by writing 0x55 and then 0xAA, so 0xAA is what a completed service
// leaves behind and does not count as a request.
bool reset_requested()
{
    return ARMCOP != 0 && ARMCOP != 0xAA;
}

// A tick outside the input's own: a reset the device asked for meanwhile
// is taken as done (the end of the input brings the device back as booted).
void settling_tick()
{
    if (reset_requested()) {
        reset_asked = true;
        ARMCOP = 0;
    }
    fuzz_device_ticks(1);
}

// Registering a connection again keeps its one slot, so the same object can be reconnected many
// times within an input. A fifth distinct object is a fault.
void watch(PeerConnection &c)
{
    for (PeerConnection *&slot : connections)
        if (slot == &c)
            return;
    for (PeerConnection *&slot : connections)
        if (!slot) {
            slot = &c;
            return;
        }
    fuzz_fault("too many peer connections");
}

// Each attempt gets a new peer port, so late segments of an earlier connection match nothing in
// connection_of and are refused. The ports run from 20001 to 60000 and then start over at 20000.
// What c held is dropped without telling the device, so an open connection needs peer_reset first.
void fresh(PeerConnection &c)
{
    c = PeerConnection();
    c.peer_port = next_peer_port = next_peer_port >= 60000 ? 20000 : next_peer_port + 1;
    c.send_base = c.send_next = PEER_ISS;
    c.device_window = PEER_SEGMENT;
}

// Leaves send_next alone: the caller moves it after a SYN, data or a FIN.
void inject_segment(const PeerConnection &c, uint8_t flags, uint32_t seq, const uint8_t *data,
                    size_t length)
{
    FuzzFrame tcp(TCP_HEADER_SIZE + length, 0);
    wire_put16(&tcp[0], c.peer_port);
    wire_put16(&tcp[2], c.device_port);
    wire_put32(&tcp[4], seq);
    wire_put32(&tcp[8], (flags & TCP_ACK) ? c.receive_next : 0);
    // The upper four bits hold the header length in 32-bit words: 20 bytes are 5 words, so the
    // byte is 0x50.
    tcp[12] = TCP_HEADER_SIZE / 4 << 4;
    tcp[13] = flags;
    wire_put16(&tcp[14], PEER_WINDOW);
    if (length)
        memcpy(&tcp[TCP_HEADER_SIZE], data, length);
    trace("->", c.peer_port, flags, seq, wire_get32(&tcp[8]), data, length);
    FuzzFrame f = fuzz_ip_frame(6, tcp.data(), (uint16_t)tcp.size());
    fuzz_device_inject(f.data(), (uint16_t)f.size());
}

// Sends the peer's bytes as far as the device's window lets it, from the
// oldest one the device has not acknowledged (again: a retransmission) or
// from the first one not sent yet; the FIN goes behind the last byte.
void transmit(PeerConnection &c, bool again)
{
    if (!c.open || !c.established || c.fin_acknowledged)
        return;
    const size_t total = c.unacknowledged.size();
    // An offset into unacknowledged, whose first byte has the number send_base. After 3 bytes and
    // a FIN were sent, send_next is send_base + 4, so the offset 4 lies beyond the total of 3 and
    // nothing is sent twice. With again it is 0, and the FIN is repeated too.
    size_t at = again ? 0 : c.send_next - c.send_base;
    if (at > total)
        return;  // the FIN went already
    while (true) {
        size_t room = c.device_window > at ? c.device_window - at : 0;
        size_t n = total - at;
        if (n > PEER_SEGMENT)
            n = PEER_SEGMENT;
        if (n > room)
            n = room;
        // The FIN goes only with the segment that reaches the last queued byte. With no bytes left
        // it goes alone, even into a window of 0; with bytes left but no room the loop ends and
        // the rest waits for a later call.
        bool fin = c.fin_queued && at + n == total;
        if (n == 0 && !fin)
            return;
        uint8_t flags = TCP_ACK | (n ? TCP_PSH : 0) | (fin ? TCP_FIN : 0);
        inject_segment(c, flags, c.send_base + (uint32_t)at, c.unacknowledged.data() + at, n);
        at += n;
        c.send_next = c.send_base + (uint32_t)at + (fin ? 1 : 0);
        // The segment just sent carried receive_next, so peer_pump need not add a bare ACK.
        c.needs_ack = false;
        if (fin || at == total)
            return;
    }
}

PeerConnection *connection_of(uint16_t device_port, uint16_t peer_port)
{
    for (PeerConnection *c : connections)
        if (c && c->open && c->device_port == device_port && c->peer_port == peer_port)
            return c;
    return nullptr;
}

PeerConnection *accepting_connection()
{
    for (PeerConnection *c : connections)
        if (c && c->accepting)
            return c;
    return nullptr;
}

// Only a request (operation 1) for the peer's own IP address is answered. The sender's addresses
// lie at offset 8 and the target's at 18, so the reply moves those ten bytes from 8 to 18 and puts
// the peer's at 8.
void answer_arp(const FuzzFrame &f)
{
    const uint8_t *arp = &f[ETH_HEADER_SIZE];
    if (f.size() < ETH_HEADER_SIZE + 28 || wire_get16(arp + 6) != 1 ||
        memcmp(arp + 24, fuzz_peer_ip, 4) != 0)
        return;
    FuzzFrame reply(ETH_HEADER_SIZE + 28, 0);
    memcpy(&reply[0], arp + 8, 6);
    memcpy(&reply[6], fuzz_peer_mac, 6);
    reply[12] = 0x08;
    reply[13] = 0x06;
    uint8_t *r = &reply[ETH_HEADER_SIZE];
    memcpy(r, arp, 6);  // hardware and protocol types and sizes
    wire_put16(r + 6, 2);
    memcpy(r + 8, fuzz_peer_mac, 6);
    memcpy(r + 14, fuzz_peer_ip, 4);
    memcpy(r + 18, arp + 8, 10);  // the asker's addresses
    fuzz_device_inject(reply.data(), (uint16_t)reply.size());
}

// Summed over data that includes its own checksum field, a correct result is 0xFFFF. The initial
// value chains two areas, as with the pseudo header and the segment.
uint16_t sum(const uint8_t *p, size_t n, uint16_t initial)
{
    return ip_checksum(initial, p, (uint16_t)n);
}

// A device segment to a connection the peer does not have: a reset, as a
// host without it answers.
void refuse(const uint8_t *tcp, size_t data, uint8_t flags)
{
    // A reset is not answered, or two sides without the connection could reset each other
    // endlessly.
    if (flags & TCP_RST)
        return;
    PeerConnection stranger = {};
    stranger.peer_port = wire_get16(tcp + 2);
    stranger.device_port = wire_get16(tcp);
    uint32_t seq = wire_get32(tcp + 4);
    // SYN and FIN each take one sequence number: a bare SYN numbered 500 is acknowledged with 501.
    // This matters only for a segment without ACK; one with ACK is reset at the number it
    // acknowledges.
    stranger.receive_next =
        seq + (uint32_t)data + ((flags & TCP_SYN) ? 1 : 0) + ((flags & TCP_FIN) ? 1 : 0);
    if (flags & TCP_ACK)
        inject_segment(stranger, TCP_RST, wire_get32(tcp + 8), nullptr, 0);
    else
        inject_segment(stranger, TCP_RST | TCP_ACK, 0, nullptr, 0);
}

void acknowledged(PeerConnection &c, uint32_t ack)
{
    // The signed difference keeps the order right when the 32-bit numbers wrap around.
    if ((int32_t)(ack - c.send_next) > 0)
        fuzz_fault("the device acknowledged bytes the peer never sent");
    int32_t advance = (int32_t)(ack - c.send_base);
    if (advance <= 0)
        return;
    size_t data = c.unacknowledged.size();
    size_t taken = (size_t)advance < data ? (size_t)advance : data;
    // An advance beyond the data can only be the FIN. With 10 bytes and a FIN sent from 1001, an
    // acknowledgement of 1012 advances by 11: the 10 bytes are removed and the FIN is marked as
    // taken.
    if ((size_t)advance > data && c.fin_queued)
        c.fin_acknowledged = true;
    c.unacknowledged.erase(c.unacknowledged.begin(), c.unacknowledged.begin() + taken);
    c.send_base = ack;
}

void take_data(PeerConnection &c, uint32_t seq, const uint8_t *data, size_t length, uint8_t flags)
{
    uint32_t end = seq + (uint32_t)length;
    if ((int32_t)(end - (c.receive_next + PEER_WINDOW)) > 0)
        fuzz_fault("the device sent beyond the window the peer offers");
    // Set before the order check, so a duplicate or a segment behind a gap is acknowledged too,
    // which tells the device what the peer expects next.
    if (length || (flags & TCP_FIN))
        c.needs_ack = true;
    // The number of leading bytes the peer already has. With receive_next 105, a segment of 10
    // bytes from 100 gives 5: only its last 5 bytes are appended and receive_next becomes 110.
    int32_t skip = (int32_t)(c.receive_next - seq);
    if (skip < 0)
        return;  // not in order: the device sends it again
    if ((size_t)skip < length) {
        // The limit bounds what is kept, not what is acknowledged: receive_next moves on
        // regardless. It is tested before the append, so the last segment kept may pass it.
        if (c.received.size() < RECEIVED_KEPT)
            c.received.append((const char *)data + skip, length - skip);
        c.receive_next = end;
    }
    // The FIN takes one sequence number and counts only when the data before it has arrived
    // completely.
    if ((flags & TCP_FIN) && c.receive_next == end && !c.device_fin) {
        c.receive_next++;
        c.device_fin = true;
    }
}

void handle_tcp(const uint8_t *ip, size_t header, size_t total)
{
    const uint8_t *tcp = ip + header;
    size_t length = total - header;
    if (length < TCP_HEADER_SIZE)
        fuzz_fault("the device sent a TCP segment shorter than its header");
    size_t offset = 4u * (tcp[12] >> 4);
    if (offset < TCP_HEADER_SIZE || offset > length)
        fuzz_fault("the device sent a segment with a broken header");
    // The TCP checksum also covers a pseudo header: both IP addresses, a zero byte, the protocol
    // number 6 and the segment length.
    uint8_t pseudo[12] = {0};
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = 6;
    wire_put16(pseudo + 10, (uint16_t)length);
    if (sum(tcp, length, sum(pseudo, sizeof pseudo, 0)) != 0xFFFF)
        fuzz_fault("the device sent a segment with a wrong checksum");
    uint8_t flags = tcp[13];
    size_t data = length - offset;
    uint32_t seq = wire_get32(tcp + 4);
    trace("<-", wire_get16(tcp + 2), flags, seq, wire_get32(tcp + 8), tcp + offset, data);
    PeerConnection *c = connection_of(wire_get16(tcp), wire_get16(tcp + 2));
    // Only a SYN without ACK claims the waiting connection. It becomes established later, when the
    // device acknowledges PEER_ISS + 1.
    if (!c && (flags & TCP_SYN) && !(flags & TCP_ACK) && (c = accepting_connection())) {
        c->accepting = false;
        c->open = true;
        c->peer_port = wire_get16(tcp + 2);
        c->device_port = wire_get16(tcp);
        c->receive_next = seq + 1;
        c->device_window = wire_get16(tcp + 14);
        inject_segment(*c, TCP_SYN | TCP_ACK, PEER_ISS, nullptr, 0);
        c->send_next = PEER_ISS + 1;
        return;
    }
    if (!c) {
        refuse(tcp, data, flags);
        return;
    }
    if (flags & TCP_RST) {
        c->open = false;
        return;
    }
    c->device_window = wire_get16(tcp + 14);
    if (flags & TCP_SYN) {
        if (c->established)
            return;  // a SYN again: the ACK below answers it
        c->receive_next = seq + 1;
        c->needs_ack = true;
        // The SYN takes a number of its own, so data in the same segment starts one later.
        seq++;
    }
    if (flags & TCP_ACK) {
        if (!c->established && wire_get32(tcp + 8) == PEER_ISS + 1) {
            c->established = true;
            // Steps over the peer's SYN, which has no byte in unacknowledged; otherwise
            // acknowledged would remove a queued data byte for it.
            c->send_base = PEER_ISS + 1;
        }
        acknowledged(*c, wire_get32(tcp + 8));
    }
    take_data(*c, seq, tcp + offset, data, flags);
}

void handle_frame(const FuzzFrame &f)
{
    if (f.size() < ETH_HEADER_SIZE + 28)
        return;
    if (f[12] == 0x08 && f[13] == 0x06) {
        answer_arp(f);
        return;
    }
    if (f[12] != 0x08 || f[13] != 0x00)
        return;
    const uint8_t *ip = &f[ETH_HEADER_SIZE];
    size_t header = 4u * (ip[0] & 0x0F), total = wire_get16(ip + 2);
    // The IP total length bounds the packet, so padding behind a short one is ignored, while a
    // length beyond the frame is a fault.
    if (header < IP_HEADER_SIZE || total < header || total > f.size() - ETH_HEADER_SIZE)
        fuzz_fault("the device sent an IP frame with a broken header");
    if (sum(ip, header, 0) != 0xFFFF)
        fuzz_fault("the device sent an IP header with a wrong checksum");
    if (ip[9] == 6 && memcmp(ip + 16, fuzz_peer_ip, 4) == 0)
        handle_tcp(ip, header, total);
}

}  // namespace

void service_boot()
{
    static bool recorded;
    fuzz_device_boot_application();
    if (recorded)
        return;
    recorded = true;
    // The application task starts its servers in its first pass.
    for (int i = 0; i < 100 && !working_params; i++)
        fuzz_device_ticks(1);
    if (!working_params)
        fuzz_fault("the application did not start");
    fuzz_device_ticks(2);
    // Frames from the start-up are answered before the baseline is recorded, so they are not left
    // over for the first input.
    peer_pump();
    memcpy(baseline_flash, sim_flash + FLASH_WINDOW_START, sizeof baseline_flash);
    baseline_working = *working_params;
    baseline_app = *app_params;
}

void peer_pump()
{
    // A transfer takes a few dozen rounds; a device that answers every
    // acknowledgement with another segment never stops.
    for (int round = 0; round < 500; round++) {
        std::vector<FuzzFrame> frames = fuzz_device_take_sent();
        if (frames.empty())
            return;
        for (const FuzzFrame &f : frames)
            handle_frame(f);
        for (PeerConnection *c : connections) {
            if (!c || !c->open)
                continue;
            // Data goes first because it carries the acknowledgement; a bare ACK follows only if
            // one is still due.
            transmit(*c, false);
            if (c->needs_ack) {
                inject_segment(*c, TCP_ACK, c->send_next, nullptr, 0);
                c->needs_ack = false;
            }
        }
    }
    fuzz_fault("the device and the peer keep answering each other");
}

// The handshake runs inside peer_pump: handle_tcp sets established on the device's
// acknowledgement, and a reset from the device clears open.
bool peer_connect(PeerConnection &c, uint16_t port)
{
    watch(c);
    fresh(c);
    c.device_port = port;
    c.open = true;
    inject_segment(c, TCP_SYN, PEER_ISS, nullptr, 0);
    c.send_next = PEER_ISS + 1;
    peer_pump();
    return c.open && c.established;
}

// Makes up to eight attempts, each from a new peer port, with a second of uncharged ticks after
// each failure.
bool peer_connect_waiting(PeerConnection &c, uint16_t port)
{
    for (int second = 0; second < 8; second++) {
        if (peer_connect(c, port))
            return true;
        peer_reset(c);
        for (int i = 0; i < TICKS_PER_SECOND; i++)
            settling_tick();
        peer_pump();
    }
    return false;
}

void peer_accept(PeerConnection &c)
{
    watch(c);
    fresh(c);
    c.accepting = true;
}

void peer_send(PeerConnection &c, const uint8_t *data, size_t length)
{
    if (!c.open || c.fin_queued)
        return;
    size_t room = PEER_BACKLOG - c.unacknowledged.size();
    // Bytes beyond the backlog are dropped without notice: with 4000 waiting, only 96 of 200 new
    // ones are kept. This also keeps the subtraction above from going below zero.
    c.unacknowledged.insert(c.unacknowledged.end(), data, data + (length < room ? length : room));
    transmit(c, true);
    peer_pump();
}

void peer_send_text(PeerConnection &c, const char *text)
{
    peer_send(c, (const uint8_t *)text, strlen(text));
}

// Closes one direction only: peer_send ignores further data, while the device's data is still
// taken and acknowledged.
void peer_close(PeerConnection &c)
{
    if (!c.open || c.fin_queued)
        return;
    c.fin_queued = true;
    transmit(c, true);
    peer_pump();
}

void peer_reset(PeerConnection &c)
{
    // At the peer's next sequence number, as a host's TCP sends it; and at
    // the device's last acknowledgement too, should it not be in the window
    // (data the device refused).
    if (c.open && c.established && c.send_base != c.send_next)
        inject_segment(c, TCP_RST, c.send_base, nullptr, 0);
    if (c.open)
        inject_segment(c, TCP_RST, c.established ? c.send_next : PEER_ISS + 1, nullptr, 0);
    c.open = false;
    c.accepting = false;
    peer_pump();
}

void peer_ticks(int count)
{
    // With the budget spent, count becomes 0: no tick runs, but the retransmission below still
    // happens.
    if (ticks_used + count > TICKS_PER_INPUT)
        count = TICKS_PER_INPUT - ticks_used;
    for (int i = 0; i < count && !reset_asked; i++) {
        // The request is left in ARMCOP; settling_tick clears it during service_end.
        if (reset_requested()) {
            reset_asked = true;
            break;
        }
        fuzz_device_ticks(1);
        ticks_used++;
        peer_pump();
    }
    // The peer's own timer: what the device has not taken goes again.
    for (PeerConnection *c : connections)
        if (c && !c->unacknowledged.empty())
            transmit(*c, true);
    peer_pump();
}

void service_end()
{
    for (PeerConnection *&c : connections) {
        if (c)
            peer_reset(*c);
        c = nullptr;
    }
    // A client of the device (the mail) may try again at once: its
    // connections are refused until it gives up.
    for (int i = 0; i < 3; i++) {
        peer_pump();
        settling_tick();
    }
    peer_pump();
    bool changed = reset_asked ||
                   memcmp(baseline_flash, sim_flash + FLASH_WINDOW_START, sizeof baseline_flash) ||
                   memcmp(&baseline_working, working_params, sizeof baseline_working) ||
                   memcmp(&baseline_app, app_params, sizeof baseline_app);
    if (changed) {
        memcpy(sim_flash + FLASH_WINDOW_START, baseline_flash, sizeof baseline_flash);
        app_revert_changes();
        web_server_update();
        app_ftp_update(APP_FTP_IDLE_SECONDS);
        app_telnet_update();
        settling_tick();
        peer_pump();
    }
    // Wrong logins of this input do not slow the next one.
    login_guard_forget();
    reset_asked = false;
    ticks_used = 0;
}

// script.main must not be null, while script.second may be. Records for a missing second
// connection are still read in full, so the following ones stay aligned.
void service_records(FuzzInput &in, const ServiceScript &script)
{
    enum { DATA, SECOND_DATA, FIN, SECOND_FIN, TICKS, NEW_MAIN, SECOND_OPEN, RESET };
    while (in.left() > 0 && !reset_asked && !reset_requested()) {
        uint8_t op = in.byte();
        PeerConnection *c = (op & 7) == SECOND_DATA || (op & 7) == SECOND_FIN ? script.second
                                                                               : script.main;
        switch (op & 7) {
        case DATA:
        case SECOND_DATA: {
            size_t got;
            // The remainder gives 0 to 4096 bytes, at most one full backlog; got is what the input
            // really held.
            const uint8_t *bytes = in.take(in.word() % (PEER_BACKLOG + 1), &got);
            if (c)
                peer_send(*c, bytes, got);
            break;
        }
        case FIN:
        case SECOND_FIN:
            if (c)
                peer_close(*c);
            break;
        case TICKS:
            // The upper five bits give 1 to 32 ticks: 0x1C is operation 4 with 3 above it, so 4
            // ticks.
            peer_ticks((op >> 3) + 1);
            break;
        case NEW_MAIN:
            if (script.main_port) {
                peer_reset(*script.main);
                peer_connect(*script.main, script.main_port);
            }
            break;
        case SECOND_OPEN: {
            if (!script.second)
                break;
            // Bit 3 waits for the device to connect, as after PORT.
            uint16_t port = script.second_port && !(op & 8) ? script.second_port(*script.main) : 0;
            peer_reset(*script.second);
            // The port is 0 when bit 3 is set, when there is no second_port function or when it
            // finds none; in each case the device is expected to connect.
            if (port)
                peer_connect(*script.second, port);
            else
                peer_accept(*script.second);
            break;
        }
        default:  // RESET
            peer_reset(*script.main);
            break;
        }
    }
}
