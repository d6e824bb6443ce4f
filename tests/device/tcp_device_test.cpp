// TCP in the whole firmware: segments as Ethernet frames through the
// simulation entry, the device's frames from a test network behind the
// bridge, the TCP task's timer on the kernel's ticks and ARP's results
// through the TCP task's queue.
#include <poll.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/params.h"
#include "device_fixture.h"
#include "hw/param_block.h"
#include "kernel/kernel.h"
#include "sim/net_bridge.h"
#include "stack/eth_stats.h"
#include "stack/tcp.h"

namespace {

typedef std::vector<uint8_t> Frame;

const uint8_t device_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const uint8_t peer_ip[4] = {192, 168, 0, 10};

std::mutex sent_lock;
std::vector<Frame> sent;

const NetBackend test_network = {
    "test", [] { return true; },
    [](int wake_fd) {  // nothing arrives: waits for the stop
        pollfd stop = {wake_fd, POLLIN, 0};
        return poll(&stop, 1, -1) >= 0;
    },
    [](const uint8_t *frame, uint16_t length) {
        std::lock_guard<std::mutex> hold(sent_lock);
        sent.emplace_back(frame, frame + length);
    },
    [] {}};

uint16_t get16(const Frame &f, size_t at)
{
    return (uint16_t)(f[at] << 8 | f[at + 1]);
}

uint32_t get32(const Frame &f, size_t at)
{
    return (uint32_t)get16(f, at) << 16 | get16(f, at + 2);
}

void put16(Frame &f, size_t at, uint16_t v)
{
    f[at] = (uint8_t)(v >> 8);
    f[at + 1] = (uint8_t)v;
}

void put32(Frame &f, size_t at, uint32_t v)
{
    put16(f, at, (uint16_t)(v >> 16));
    put16(f, at + 2, (uint16_t)v);
}

uint16_t sum(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i < n; i++)
        s += (i & 1) ? p[i] : p[i] << 8;
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return (uint16_t)s;
}

// What the device sent, as far as a TCP test looks at it.
struct Sent {
    bool arp = false;  // an ARP frame; the fields below are for TCP
    uint16_t source_port = 0, dest_port = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
};

class TcpDevice : public Device {
protected:
    void SetUp() override
    {
        Device::SetUp();
        {
            std::lock_guard<std::mutex> hold(sent_lock);
            sent.clear();
        }
        NetParameters record = factory_net_params;
        memcpy(record.mac, device_mac, 6);
        ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &record, sizeof record), 0);
        ASSERT_EQ(param_control(PARAM_VALIDATE), 0);
        pcap_bridge_use(&test_network);
        ASSERT_EQ(tick(), 0);  // the Ethernet task opens the driver and the network
        ASSERT_TRUE(pcap_bridge_is_open());
        ASSERT_TRUE(take().empty());
    }
    void TearDown() override
    {
        pcap_bridge_stop();
        pcap_bridge_use(nullptr);
        Device::TearDown();
    }

    std::vector<Sent> take()
    {
        std::vector<Frame> frames;
        {
            std::lock_guard<std::mutex> hold(sent_lock);
            frames.swap(sent);
        }
        std::vector<Sent> out;
        for (const Frame &f : frames) {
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
            }
            out.push_back(s);
        }
        return out;
    }

    void inject(const Frame &f)
    {
        Frame copy = f;
        uint16_t length = (uint16_t)copy.size();
        SimEventData data = {{&length, copy.data(), nullptr}};
        ASSERT_EQ(sim_event(SIM_ETH_RX, &data), 0);
        ASSERT_NE(data.word[2], nullptr);  // the controller took it
    }

    // The peer's segment to the device as a whole frame.
    void segment(uint16_t source_port, uint16_t dest_port, uint32_t seq, uint32_t ack,
                 uint8_t flags)
    {
        Frame f(14 + 20 + 20, 0);
        memcpy(&f[0], device_mac, 6);
        memcpy(&f[6], peer_mac, 6);
        put16(f, 12, 0x0800);
        f[14] = 0x45;
        put16(f, 16, 40);
        f[22] = 64;
        f[23] = 6;
        memcpy(&f[26], peer_ip, 4);
        memcpy(&f[30], net_params.ip, 4);
        put16(f, 24, (uint16_t)~sum(&f[14], 20));
        size_t tcp = 34;
        put16(f, tcp, source_port);
        put16(f, tcp + 2, dest_port);
        put32(f, tcp + 4, seq);
        put32(f, tcp + 8, ack);
        f[tcp + 12] = 0x50;
        f[tcp + 13] = flags;
        put16(f, tcp + 14, 8192);
        uint8_t pseudo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 20};
        memcpy(pseudo, peer_ip, 4);
        memcpy(pseudo + 4, net_params.ip, 4);
        put16(f, tcp + 16, (uint16_t)~sum(&f[tcp], 20, sum(pseudo, 12)));
        inject(f);
    }

    void arp_reply()
    {
        Frame f(60, 0);
        memcpy(&f[0], device_mac, 6);
        memcpy(&f[6], peer_mac, 6);
        const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
        memcpy(&f[12], head, sizeof head);
        memcpy(&f[22], peer_mac, 6);
        memcpy(&f[28], peer_ip, 4);
        memcpy(&f[32], device_mac, 6);
        memcpy(&f[38], net_params.ip, 4);
        inject(f);
    }
};

uint8_t events_seen[32];
uint8_t event_count;

uint16_t recording_listener(uint8_t socket, uint8_t event, uint8_t *, uint16_t)
{
    if (event_count < sizeof events_seen)
        events_seen[event_count++] = event;
    if (event == TCP_EVENT_CLOSED || event == TCP_EVENT_ABORT)
        tcp_listen(socket, 80, 0);
    return 0;
}

}  // namespace

TEST_F(TcpDevice, TheTcpTaskRunsAfterTheEthernetTask)
{
    const char *order[] = {"Wdog", "ARP", "Eth", "TCP"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(task_list[i].name, order[i]);
    EXPECT_EQ(task_list[3].queue_size, 69);
}

TEST_F(TcpDevice, ActiveOpenSendsItsSynOnceArpHasResolvedThePeer)
{
    event_count = 0;
    uint8_t s = tcp_socket_get(0, 120, recording_listener);
    ASSERT_EQ(tcp_connect(s, peer_ip, 25, 5000, 0), s);
    std::vector<Sent> out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].arp);  // no address yet: a request, no SYN

    arp_reply();  // the ARP task tells the TCP task, which sends the SYN
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].arp);
    EXPECT_EQ(out[0].flags, TCP_SYN);
    EXPECT_EQ(out[0].dest_port, 25);

    segment(25, 5000, 7000, out[0].seq + 1, TCP_SYN | TCP_ACK);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[0].ack, 7001u);
    ASSERT_EQ(event_count, 1);
    EXPECT_EQ(events_seen[0], TCP_EVENT_CONNECTED);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_TCP), 1u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_TCP_SENT), 2u);
}

TEST_F(TcpDevice, TimerPassesComeEverySecondOfTicks)
{
    event_count = 0;
    uint8_t s = tcp_socket_get(0, 120, recording_listener);
    uint32_t start = tick_count;  // the first pass is due a second from here
    ASSERT_EQ(tcp_connect(s, peer_ip, 25, 5000, 0), s);
    arp_reply();
    take();
    // The SYN goes again on passes 4, 7, ... 22; pass 25 gives up.
    std::vector<uint32_t> syn_ticks, reset_ticks;
    for (int i = 0; i < 30 * TICKS_PER_SECOND; i++) {
        ASSERT_EQ(tick(), 0);
        for (const Sent &seg : take()) {
            if (seg.flags == TCP_SYN)
                syn_ticks.push_back(tick_count - start);
            else if (seg.flags == TCP_RST)
                reset_ticks.push_back(tick_count - start);
        }
    }
    std::vector<uint32_t> want;
    for (uint32_t pass = 4; pass <= 22; pass += 3)
        want.push_back(pass * TICKS_PER_SECOND);
    EXPECT_EQ(syn_ticks, want);
    EXPECT_EQ(reset_ticks, std::vector<uint32_t>{25 * TICKS_PER_SECOND});
    ASSERT_EQ(event_count, 1);
    EXPECT_EQ(events_seen[0], TCP_EVENT_ABORT);
}

TEST_F(TcpDevice, ListeningPortAnswersAndOthersAreReset)
{
    uint8_t s = tcp_socket_get(0, 120, recording_listener);
    ASSERT_EQ(tcp_listen(s, 80, 0), s);
    segment(40000, 80, 1000, 0, TCP_SYN);
    std::vector<Sent> out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].ack, 1001u);
    EXPECT_EQ(out[0].dest_port, 40000);

    segment(40001, 81, 5000, 0, TCP_SYN);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].ack, 5001u);
    EXPECT_EQ(out[0].source_port, 81);
}
