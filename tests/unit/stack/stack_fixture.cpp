/*
 * Runs the network stack against an Ethernet driver held in memory and builds the frames the tests
 * feed it. An injected frame goes into one of two receive buffers and an event wakes the Ethernet
 * task; what the stack writes back is assembled piece by piece and kept in a list. Both directions
 * share one global record, which SetUp rebuilds before it starts the kernel, so nothing carries
 * over between tests. The frame builders fill in lengths first and checksums last, since the sums
 * cover the lengths.
 */
#include "stack_fixture.h"

#include <cstring>

#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/messages.h"
#include "stack/arp.h"
#include "stack/netif.h"

const Mac device_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
const Ip device_ip = {192, 168, 0, 3};
const Ip device_mask = {255, 255, 254, 0};
const Ip device_gateway = {192, 168, 0, 1};
const Mac peer_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const Ip peer_ip = {192, 168, 0, 10};
const Mac broadcast_mac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void set_addresses(const Mac &mac, const Ip &ip, const Ip &mask, const Ip &gateway)
{
    memcpy(net_interface.mac, mac.data(), 6);
    memcpy(net_interface.ip, ip.data(), 4);
    memcpy(net_interface.mask, mask.data(), 4);
    memcpy(net_interface.gateway, gateway.data(), 4);
}

// --- the test Ethernet driver ---------------------------------------------

namespace {

struct TestNet {
    uint8_t rx[2][1536];
    // Zero marks a free buffer; inject sets the length and DRIVER_RX_RELEASE clears it.
    uint16_t rx_length[2];
    int next_rx;
    Bytes frame;  // being assembled
    std::vector<Bytes> sent;
    bool busy;
};
TestNet net;

// Plays the driver's part for the stack. For the two receive calls, count is not a length but the
// buffer number, of which the lowest bit is used.
uint16_t test_eth_entry(uint8_t, void *data, uint16_t count, uint8_t call_type, uint8_t)
{
    switch (call_type) {
    case DRIVER_WRITE:
        // A write without data ends the frame. Short frames are padded with zeros to 60 bytes, the
        // Ethernet minimum without the frame check sequence: an ARP frame of 42 bytes gets 18
        // more.
        if (!data) {
            if (net.frame.size() < 60)
                net.frame.resize(60, 0);
            uint16_t length = (uint16_t)net.frame.size();
            net.sent.push_back(net.frame);
            net.frame.clear();
            return length;
        }
        // Busy refuses just the first piece of a frame; one already begun can still be completed.
        // A piece that would take the frame past 1536 bytes is refused whole, and the bytes
        // gathered so far stay.
        if (count == 0 || (net.frame.empty() && net.busy) || net.frame.size() + count > 1536)
            return 0;
        net.frame.insert(net.frame.end(), (uint8_t *)data, (uint8_t *)data + count);
        return count;
    case DRIVER_RX_BUFFER:
        *(uint8_t **)data = net.rx[count & 1];
        return net.rx_length[count & 1];
    case DRIVER_RX_RELEASE:
        net.rx_length[count & 1] = 0;
        return 0;
    default:
        return 0;
    }
}

// Reads nothing from its queue, so messages stay there for next_message to fetch.
void idle_task(TaskControl *) {}

const TaskEntry table[] = {
    {"ARP", task_arp, 69, 1, 0, 0},
    {"Eth", task_eth, 60, 1, 0, 0},
    {"TCP", idle_task, 69, 0, 0, 0},
    {"maintenace", idle_task, 69, 0xFFFF, 0, 0},
    {0, 0, 0, 0, 0, 0},
};
const char list[] = {1, 'A', 'E', 'T', 'm', 0, 0};

}  // namespace

void StackTest::SetUp()
{
    // Destroying and rebuilding the record in place empties the vectors and, because TestNet()
    // value-initializes, also zeroes the buffers, the lengths, next_rx and busy.
    net.~TestNet();
    new (&net) TestNet();
    set_addresses(device_mac, device_ip, device_mask, device_gateway);
    heap_init(heap_config, heap_area);
    // The stack's tasks, and the fixture's own behind them.
    std::vector<TaskEntry> tasks(table, table + sizeof table / sizeof table[0] - 1);
    // Drops the two closing zeros so that the letters of more_tasks can follow; both endings are
    // put back below.
    std::vector<char> letters(list, list + sizeof list - 2);
    for (const TaskEntry &t : more_tasks) {
        tasks.push_back(t);
        letters.push_back(t.name[0]);
    }
    tasks.push_back({0, 0, 0, 0, 0, 0});
    letters.push_back(0);
    letters.push_back(0);
    kernel_start(tasks.data(), letters.data(), 3);
    DriverSizes none = {0, 0};
    eth_handle = driver_open(none, 0, test_eth_entry, 0);
    ASSERT_NE(eth_handle, 0);
    tick();  // the ARP and Ethernet tasks' first run
    ASSERT_NE(arp_table, nullptr);
}

bool StackTest::inject(const Bytes &frame)
{
    int b = net.next_rx;
    if (frame.size() > sizeof net.rx[b])
        return false;
    // The copy and the switch to the other buffer come before the check for a held buffer, so a
    // refused frame still overwrites the bytes and uses up its turn.
    memcpy(net.rx[b], frame.data(), frame.size());
    net.next_rx ^= 1;
    // A buffer the driver still holds keeps the length of the frame it was
    // given, and its interrupt stays off until the release.
    if (net.rx_length[b])
        return false;
    net.rx_length[b] = (uint16_t)frame.size();
    msg_post_event('E', b == 0 ? ETH_EVENT_RX_A : ETH_EVENT_RX_B);
    return true;
}

void StackTest::pass()
{
    kernel_schedule();
}

void StackTest::tick(uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        kernel_tick();
        kernel_schedule();
    }
}

void StackTest::learn_peer()
{
    // Hands the address pair straight to arp_learn: no frame is injected and no pass is run.
    arp_learn(peer_ip.data(), peer_mac.data(), ARP_KIND_LEARNED);
}

std::vector<Bytes> &StackTest::sent()
{
    return net.sent;
}

Bytes StackTest::next_message(char letter)
{
    uint8_t handle = task_find(letter)->queue_handle;
    Bytes m(MSG_HEADER_SIZE);
    if (driver_read(handle, m.data(), MSG_HEADER_SIZE) != MSG_HEADER_SIZE)
        return {};
    // For a source above MSG_SRC_INTERRUPT the event byte is the payload length: {0, 0, 'E', 'T',
    // 3} is followed by 3 more bytes. Other messages end with the header.
    if (m[MSG_SOURCE] > MSG_SRC_INTERRUPT) {
        m.resize(MSG_HEADER_SIZE + m[MSG_EVENT]);
        driver_read(handle, m.data() + MSG_HEADER_SIZE, m[MSG_EVENT]);
    }
    return m;
}

void StackTest::transmitter_busy(bool busy)
{
    net.busy = busy;
}

uint8_t StackTest::buffer_length(int buffer)
{
    return (uint8_t)net.rx_length[buffer];
}

// --- frames ----------------------------------------------------------------

uint16_t get16(const Bytes &b, size_t offset)
{
    return (uint16_t)(b.at(offset) << 8 | b.at(offset + 1));
}

void put16(Bytes &b, size_t offset, uint16_t value)
{
    b.at(offset) = (uint8_t)(value >> 8);
    b.at(offset + 1) = (uint8_t)value;
}

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word. Carries are
// folded back in: FF FF 00 02 adds up to 0x10001, which folds to 0x0002. The result is not
// complemented, so callers do that themselves and can pass one sum on as the initial value of the
// next.
uint16_t reference_sum(const uint8_t *data, size_t length, uint32_t initial)
{
    uint64_t sum = initial;
    for (size_t i = 0; i < length; i++)
        sum += (i % 2 == 0) ? (uint64_t)data[i] << 8 : data[i];
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

static void append(Bytes &b, const uint8_t *p, size_t n)
{
    b.insert(b.end(), p, p + n);
}

Bytes arp_frame(uint16_t operation, const Mac &sender_mac, const Ip &sender_ip,
                const Mac &target_mac, const Ip &target_ip, const Mac &destination)
{
    Bytes f;
    append(f, destination.data(), 6);
    append(f, sender_mac.data(), 6);
    const uint8_t head[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04,
                            (uint8_t)(operation >> 8), (uint8_t)operation};
    append(f, head, sizeof head);
    append(f, sender_mac.data(), 6);
    append(f, sender_ip.data(), 4);
    append(f, target_mac.data(), 6);
    append(f, target_ip.data(), 4);
    return f;
}

Bytes ip_frame(const Ip &source, const Ip &destination, uint8_t protocol, const Bytes &payload,
               const Mac &destination_mac, const Mac &source_mac)
{
    Bytes f;
    append(f, destination_mac.data(), 6);
    append(f, source_mac.data(), 6);
    f.push_back(0x08);
    f.push_back(0x00);
    // The checksum bytes 10 and 11 start at zero and are filled in after the length and both
    // addresses, because the sum covers them all.
    Bytes ip = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0x00, 64, protocol, 0, 0};
    put16(ip, 2, (uint16_t)(20 + payload.size()));
    append(ip, source.data(), 4);
    append(ip, destination.data(), 4);
    put16(ip, 10, (uint16_t)~reference_sum(ip.data(), ip.size()));
    append(f, ip.data(), ip.size());
    append(f, payload.data(), payload.size());
    return f;
}

Bytes with_ip_options(const Bytes &frame, const Bytes &options)
{
    Bytes f(frame.begin(), frame.begin() + 14 + 20);
    f.insert(f.end(), options.begin(), options.end());
    f.insert(f.end(), frame.begin() + 14 + 20, frame.end());
    // The low half of this byte counts 32-bit words: 4 bytes of options give 24 / 4 = 6, so 0x46.
    // It has room for 15 words, which limits the options to 40 bytes.
    f[14] = (uint8_t)(0x40 | (20 + options.size()) / 4);
    put16(f, 14 + 2, (uint16_t)(get16(f, 14 + 2) + options.size()));
    // The old checksum must be cleared first, or it would be added into the new one.
    put16(f, 14 + 10, 0);
    put16(f, 14 + 10, (uint16_t)~reference_sum(f.data() + 14, 20 + options.size()));
    return f;
}

Bytes icmp_echo(uint8_t type, uint16_t identifier, uint16_t sequence, const Bytes &data)
{
    Bytes m = {type, 0, 0, 0, 0, 0, 0, 0};
    put16(m, 4, identifier);
    put16(m, 6, sequence);
    m.insert(m.end(), data.begin(), data.end());
    put16(m, 2, (uint16_t)~reference_sum(m.data(), m.size()));
    return m;
}

Bytes udp_datagram(const Ip &source, const Ip &destination, uint16_t source_port,
                   uint16_t destination_port, const Bytes &payload)
{
    Bytes d(8);
    put16(d, 0, source_port);
    put16(d, 2, destination_port);
    put16(d, 4, (uint16_t)(8 + payload.size()));
    d.insert(d.end(), payload.begin(), payload.end());
    Bytes pseudo;
    append(pseudo, source.data(), 4);
    append(pseudo, destination.data(), 4);
    pseudo.push_back(0);
    pseudo.push_back(17);
    pseudo.push_back(d[4]);
    pseudo.push_back(d[5]);
    // The pseudo-header has 12 bytes, an even number, so its sum can carry on into the datagram
    // without shifting the word boundaries.
    uint16_t sum = reference_sum(pseudo.data(), pseudo.size());
    uint16_t checksum = (uint16_t)~reference_sum(d.data(), d.size(), sum);
    // In UDP over IPv4 a checksum field of 0 means that none was computed, so a result of 0 is
    // sent as 0xFFFF, its equal in ones' complement.
    put16(d, 6, checksum ? checksum : 0xFFFF);
    return d;
}
