// The booted device on a frame-level test network: a stored parameter set
// with the device's MAC address, the collecting network behind the bridge, frames injected through the simulation entry, and a
// peer that speaks TCP to the device.
#ifndef TESTS_DEVICE_TEST_NETWORK_H
#define TESTS_DEVICE_TEST_NETWORK_H

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/params.h"
#include "device_fixture.h"
#include "hw/param_block.h"
#include "sim/net_bridge.h"
#include "stack/tcp.h"
#include "tests/support/collecting_network.h"

namespace test_network {

typedef std::vector<uint8_t> Frame;

const uint8_t device_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const uint8_t peer_ip[4] = {192, 168, 0, 10};

inline uint16_t get16(const Frame &f, size_t at)
{
    return (uint16_t)(f[at] << 8 | f[at + 1]);
}

inline uint32_t get32(const Frame &f, size_t at)
{
    return (uint32_t)get16(f, at) << 16 | get16(f, at + 2);
}

inline void put16(Frame &f, size_t at, uint16_t v)
{
    f[at] = (uint8_t)(v >> 8);
    f[at + 1] = (uint8_t)v;
}

inline void put32(Frame &f, size_t at, uint32_t v)
{
    put16(f, at, (uint16_t)(v >> 16));
    put16(f, at + 2, (uint16_t)v);
}

inline uint16_t sum(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i < n; i++)
        s += (i & 1) ? p[i] : p[i] << 8;
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return (uint16_t)s;
}

// An ARP frame (42 bytes, unpadded) of the operation (1 request, 2 reply).
inline Frame arp_frame(uint16_t operation, const uint8_t *dest_mac, const uint8_t *sender_mac,
                       const uint8_t *sender_ip, const uint8_t *target_mac,
                       const uint8_t *target_ip)
{
    Frame f(42, 0);
    memcpy(&f[0], dest_mac, 6);
    memcpy(&f[6], sender_mac, 6);
    const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04};
    memcpy(&f[12], head, sizeof head);
    put16(f, 20, operation);
    memcpy(&f[22], sender_mac, 6);
    memcpy(&f[28], sender_ip, 4);
    memcpy(&f[32], target_mac, 6);
    memcpy(&f[38], target_ip, 4);
    return f;
}

// An ARP reply from the host that holds sender_ip to the device, padded to
// the 60 bytes of a frame on the wire.
inline Frame arp_reply_frame(const uint8_t *device_mac, const uint8_t *device_ip,
                             const uint8_t *sender_mac, const uint8_t *sender_ip)
{
    Frame f = arp_frame(2, device_mac, sender_mac, sender_ip, device_mac, device_ip);
    f.resize(60, 0);
    return f;
}

// An IPv4 datagram (no options, time to live 64) carrying the payload in an
// Ethernet frame. The transport header's checksum at checksum_at (0: none)
// is filled in over the payload and the pseudo header, as TCP and UDP have
// it. The frame is not padded.
inline Frame ip_frame(const uint8_t *dest_mac, const uint8_t *source_mac, uint8_t protocol,
                      const uint8_t *source_ip, const uint8_t *dest_ip, const Frame &payload,
                      size_t checksum_at = 0)
{
    Frame f(14 + 20 + payload.size(), 0);
    memcpy(&f[0], dest_mac, 6);
    memcpy(&f[6], source_mac, 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, (uint16_t)(20 + payload.size()));
    f[22] = 64;
    f[23] = protocol;
    memcpy(&f[26], source_ip, 4);
    memcpy(&f[30], dest_ip, 4);
    put16(f, 24, (uint16_t)~sum(&f[14], 20));
    std::copy(payload.begin(), payload.end(), f.begin() + 34);
    if (checksum_at) {
        uint8_t pseudo[12] = {};
        memcpy(pseudo, source_ip, 4);
        memcpy(pseudo + 4, dest_ip, 4);
        pseudo[9] = protocol;
        pseudo[10] = (uint8_t)(payload.size() >> 8);
        pseudo[11] = (uint8_t)payload.size();
        put16(f, 34 + checksum_at,
              (uint16_t)~sum(&f[34], payload.size(), sum(pseudo, sizeof pseudo)));
    }
    return f;
}

// A frame to the device through the simulation entry, as from the network.
inline void inject(const Frame &f)
{
    Frame copy = f;
    uint16_t length = (uint16_t)copy.size();
    SimEventData data = {{&length, copy.data(), nullptr}};
    ASSERT_EQ(sim_event(SIM_ETH_RX, &data), 0);
    ASSERT_NE(data.word[2], nullptr);  // the controller took it
}

// What the device sent, as far as a TCP test looks at it.
struct Sent {
    bool arp = false;  // an ARP frame; the fields below are for TCP
    uint16_t source_port = 0, dest_port = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    std::string data;
};

class NetworkDevice : public Device {
protected:
    void SetUp() override
    {
        Device::SetUp();
        collecting_network_take();
        NetParameters record = factory_net_params;
        memcpy(record.mac, device_mac, 6);
        ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &record, sizeof record), 0);
        ASSERT_EQ(param_control(PARAM_VALIDATE), 0);
        pcap_bridge_use(&collecting_network);
    }
    void TearDown() override
    {
        pcap_bridge_stop();
        pcap_bridge_use(nullptr);
        Device::TearDown();
    }

    // The application settings as the device's next start finds them, with
    // the stored network settings kept.
    void store_app(const AppParameters &app)
    {
        NetParameters net;
        ASSERT_EQ(param_read(PARAM_OFFSET_NET, &net, sizeof net), 0);
        ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &net, sizeof net), 0);
        ASSERT_EQ(param_save(PARAM_OFFSET_APP | PARAM_TEMPORARY, &app, sizeof app), 0);
        ASSERT_EQ(param_control(PARAM_VALIDATE), 0);
    }

    // The factory settings with the command line open without a login.
    void store_app_without_login()
    {
        AppParameters app = factory_app_params;
        app.services &= (uint8_t)~APP_SERVICE_MENU_LOGIN;
        store_app(app);
    }

    std::vector<Sent> take()
    {
        std::vector<Sent> out;
        for (const Frame &f : collecting_network_take()) {
            Sent s;
            if (get16(f, 12) == 0x0806) {
                s.arp = true;
            } else {
                EXPECT_EQ(f[23], 6);
                size_t tcp = 14 + 20;
                s.source_port = get16(f, tcp);
                s.dest_port = get16(f, tcp + 2);
                s.seq = get32(f, tcp + 4);
                s.ack = get32(f, tcp + 8);
                s.flags = f[tcp + 13];
                size_t end = 14 + get16(f, 16);
                s.data.assign(f.begin() + tcp + (f[tcp + 12] >> 4) * 4, f.begin() + end);
            }
            out.push_back(s);
        }
        return out;
    }

    // The peer's segment to the device as a whole frame.
    void segment(uint16_t source_port, uint16_t dest_port, uint32_t seq, uint32_t ack,
                 uint8_t flags, const std::string &data = "", const Frame &options = {},
                 uint16_t window = 8192)
    {
        size_t header = 20 + options.size();
        Frame tcp(header, 0);
        put16(tcp, 0, source_port);
        put16(tcp, 2, dest_port);
        put32(tcp, 4, seq);
        put32(tcp, 8, ack);
        tcp[12] = (uint8_t)(header / 4 << 4);
        tcp[13] = flags;
        put16(tcp, 14, window);
        std::copy(options.begin(), options.end(), tcp.begin() + 20);
        tcp.insert(tcp.end(), data.begin(), data.end());
        inject(ip_frame(device_mac, peer_mac, 6, peer_ip, net_params.ip, tcp, 16));
    }

    void arp_reply()
    {
        inject(arp_reply_frame(device_mac, net_params.ip, peer_mac, peer_ip));
    }

    // One request over a new connection to port 80, acknowledging what
    // comes until the device closes; answers the reply. The device may take
    // up to `ticks` ticks to answer.
    std::string http_get(const std::string &request, int ticks = 0)
    {
        static uint16_t port = 41000;
        port++;
        const Frame mss_1460 = {2, 4, 0x05, 0xB4};
        segment(port, 80, 1000, 0, TCP_SYN, "", mss_1460);
        std::vector<Sent> out = take();
        if (out.size() != 1 || out[0].flags != (TCP_SYN | TCP_ACK))
            return "(no connection)";
        uint32_t next = out[0].seq + 1;
        uint32_t own = 1001;
        segment(port, 80, own, next, TCP_ACK);
        segment(port, 80, own, next, TCP_ACK | TCP_PSH, request);
        own += (uint32_t)request.size();
        std::string reply;
        for (int round = 0; round < 100; round++) {
            out = take();
            bool fin = false;
            for (const Sent &s : out) {
                if (s.seq == next && !s.data.empty()) {
                    reply += s.data;
                    next += (uint32_t)s.data.size();
                }
                fin = fin || (s.flags & TCP_FIN);
            }
            if (fin) {
                segment(port, 80, own, next + 1, TCP_ACK | TCP_FIN);
                take();
                break;
            }
            if (out.empty() && ticks-- > 0) {
                EXPECT_EQ(tick(), 0);
                continue;
            }
            segment(port, 80, own, next, TCP_ACK);
        }
        return reply;
    }
};

}  // namespace test_network

#endif
