// The test network at the level of datagram fields, for the clients' tests:
// IPv4 datagrams to the device with any trailer after them, ARP replies,
// what the device sent split into ARP frames and IPv4 datagrams, ARP
// requests for the hosts a test names answered, the clients' events.
#ifndef TESTS_DEVICE_FRAME_NETWORK_H
#define TESTS_DEVICE_FRAME_NETWORK_H

#include <cstring>
#include <string>
#include <vector>

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "sim/peripherals.h"
#include "stack/netif.h"
#include "test_network.h"

namespace frame_network {

typedef test_network::Frame Bytes;
using test_network::device_mac;
using test_network::inject;

const uint8_t server_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t other_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
const uint8_t broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t server_ip[4] = {192, 168, 0, 1};  // the factory gateway and DNS server
const uint8_t broadcast_ip[4] = {255, 255, 255, 255};

inline uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

inline Bytes ip4(const uint8_t *p)
{
    return Bytes(p, p + 4);
}

// An ARP frame the device sent.
struct ArpFrame {
    uint16_t operation;
    Bytes sender_ip, target_ip;
};

// Datagrams and segments at the level of their fields, for the clients.
class NetDevice : public test_network::NetworkDevice {
protected:
    static constexpr char observer = 'z';  // a queue no task reads: the clients' events

    void SetUp() override
    {
        NetworkDevice::SetUp();
        before_start();
        run(2);  // the Ethernet task opens the network, the tasks their sockets
        ASSERT_TRUE(pcap_bridge_is_open());
        DriverSizes sizes = {64, 0};
        queue = driver_open(sizes, observer, queue_driver_entry, sizeof(QueueBuffer));
        ASSERT_NE(queue, 0);
        take_frames();
    }
    // The stored records are read at the first ticks.
    virtual void before_start() {}

    void run(uint32_t ticks)
    {
        for (uint32_t i = 0; i < ticks; i++)
            ASSERT_EQ(tick(), 0);
    }

    std::vector<Bytes> take_frames()
    {
        return collecting_network_take();
    }

    // What the device sent since the last look: ARP frames here, IPv4 ones
    // to the test's reader.
    void collect()
    {
        for (const Bytes &f : take_frames()) {
            if (get16(&f[12]) != 0x0806) {
                if (get16(&f[12]) == 0x0800)
                    ip_frame_sent(f);
                continue;
            }
            arp.push_back({get16(&f[20]), Bytes(&f[28], &f[32]), Bytes(&f[38], &f[42])});
            for (const Bytes &host : arp_hosts)
                if (arp.back().operation == 1 && arp.back().target_ip == host)
                    inject_arp_reply(host.data(), server_mac);
        }
    }
    virtual void ip_frame_sent(const Bytes &frame) = 0;

    // An IPv4 datagram to the device. The transport header's checksum at
    // checksum_at (0: none) is filled in. Bytes after the datagram in the
    // frame (the Ethernet trailer) are outside it and must never be read as
    // part of it.
    void inject_ip(uint8_t protocol, const uint8_t *source_ip, const uint8_t *dest_ip,
                   const Bytes &payload, size_t checksum_at = 0, const Bytes &trailer = {},
                   const uint8_t *source_mac = server_mac)
    {
        const uint8_t *dest_mac = memcmp(dest_ip, broadcast_ip, 4) ? net_interface.mac : broadcast_mac;
        Bytes f = test_network::ip_frame(dest_mac, source_mac, protocol, source_ip, dest_ip, payload,
                                         checksum_at);
        f.insert(f.end(), trailer.begin(), trailer.end());
        if (f.size() < 60)
            f.resize(60, 0);
        inject(f);
    }

    // An ARP reply to the device from the host that holds the address.
    void inject_arp_reply(const uint8_t *sender_ip, const uint8_t *sender_mac = other_mac)
    {
        inject(test_network::arp_reply_frame(net_interface.mac, net_interface.ip, sender_mac,
                                             sender_ip));
    }

    // Events posted to the observer.
    std::vector<uint8_t> events()
    {
        std::vector<uint8_t> out;
        uint8_t m[MSG_HEADER_SIZE];
        while (driver_read(queue, m, MSG_HEADER_SIZE) == MSG_HEADER_SIZE)
            out.push_back(m[MSG_EVENT]);
        return out;
    }

    // The network status text of the last report that carried one.
    std::string status_text()
    {
        for (size_t at = 0; at + 1 < sizeof last_report && last_report[at] != REPORT_END;
             at += 2u + last_report[at + 1])
            if (last_report[at] == REPORT_NETWORK_STATUS)
                return std::string((const char *)&last_report[at + 2], last_report[at + 1]);
        return "";
    }

    uint8_t queue = 0;
    std::vector<Bytes> arp_hosts;  // answered when the device asks for them
    std::vector<ArpFrame> arp;
};

}  // namespace frame_network

#endif
