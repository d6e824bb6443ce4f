// The user-mode network: its layout follows the device's configured
// addresses, host ports on 127.0.0.1 reach the device, restrict=on keeps
// the device in. All traffic stays on the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/params.h"
#include "app/start.h"
#include "hw/param_block.h"
#include "net_test_support.h"
#include "sim/net_backends.h"
#include "sim/sim_event.h"

namespace {

const uint8_t DEVICE_MAC[6] = {0x02, 0, 0, 0, 0, 0x03};
// The factory addresses; a test with other stored settings changes them.
uint8_t DEVICE_IP[4] = {192, 168, 0, 3};
uint8_t GATEWAY_IP[4] = {192, 168, 0, 1};

uint16_t get16(const Frame &f, size_t at)
{
    return (uint16_t)(f[at] << 8 | f[at + 1]);
}

void put16(Frame &f, size_t at, uint16_t v)
{
    f[at] = (uint8_t)(v >> 8);
    f[at + 1] = (uint8_t)v;
}

uint16_t checksum(const uint8_t *data, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += (uint32_t)(data[i] << 8 | data[i + 1]);
    if (length & 1)
        sum += (uint32_t)(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

Frame ethernet(const uint8_t destination[6], uint16_t type, size_t length)
{
    Frame f(length, 0);
    memcpy(&f[0], destination, 6);
    memcpy(&f[6], DEVICE_MAC, 6);
    put16(f, 12, type);
    return f;
}

// ARP from the device: a request for target_ip, or a reply to `to`.
Frame arp(uint16_t operation, const uint8_t target_mac[6], const uint8_t target_ip[4])
{
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Frame f = ethernet(operation == 1 ? broadcast : target_mac, 0x0806, 60);
    const uint8_t header[8] = {0, 1, 8, 0, 6, 4, 0, (uint8_t)operation};
    memcpy(&f[14], header, 8);
    memcpy(&f[22], DEVICE_MAC, 6);
    memcpy(&f[28], DEVICE_IP, 4);
    memcpy(&f[32], target_mac, 6);
    memcpy(&f[38], target_ip, 4);
    return f;
}

// A TCP SYN from the device, through the gateway.
Frame tcp_syn(const uint8_t gateway_mac[6], const uint8_t destination_ip[4],
              uint16_t source_port, uint16_t destination_port)
{
    Frame f = ethernet(gateway_mac, 0x0800, 14 + 20 + 20);
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    put16(f, 16, 40);
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, DEVICE_IP, 4);
    memcpy(ip + 16, destination_ip, 4);
    put16(f, 24, checksum(ip, 20));
    uint8_t *tcp = &f[34];
    put16(f, 34, source_port);
    put16(f, 36, destination_port);
    put16(f, 38, 0x1234);  // sequence number, high half
    tcp[12] = 5 << 4;
    tcp[13] = 0x02;  // SYN
    put16(f, 48, 8192);
    uint32_t pseudo = 6 + 20;  // protocol, length
    for (int i = 12; i < 20; i += 2)
        pseudo += (uint32_t)(ip[i] << 8 | ip[i + 1]);
    put16(f, 50, checksum(tcp, 20, pseudo));
    return f;
}

bool is_arp(const Frame &f, uint16_t operation)
{
    return f.size() >= 42 && get16(f, 12) == 0x0806 && get16(f, 20) == operation;
}

bool is_tcp(const Frame &f)
{
    return f.size() >= 54 && get16(f, 12) == 0x0800 && f[23] == 6;
}

uint16_t tcp_destination_port(const Frame &f) { return get16(f, 36); }
uint8_t tcp_flags(const Frame &f) { return f[47]; }

// A port on 127.0.0.1 that nothing listens on now.
uint16_t free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, (sockaddr *)&a, &length);
    close(s);
    return ntohs(a.sin_port);
}

// A listening socket (on 127.0.0.1 unless an address is given); its port.
int listen_on(uint16_t &port, const char *address = "127.0.0.1")
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    EXPECT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(s, 4), 0);
    socklen_t length = sizeof a;
    getsockname(s, (sockaddr *)&a, &length);
    port = ntohs(a.sin_port);
    return s;
}

int connect_to(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(s, (sockaddr *)&a, sizeof a);
    return s;
}

// A parameter set on trial with these addresses (and the Telnet port) in
// the device's flash, as the firmware finds it at start.
void store_settings(const uint8_t ip[4], const uint8_t mask[4], const uint8_t gateway[4],
                    const uint8_t dns[4], uint16_t telnet_port = 23)
{
    NetParameters net = factory_net_params;
    AppParameters app = factory_app_params;
    memcpy(net.ip, ip, 4);
    memcpy(net.mask, mask, 4);
    memcpy(net.gateway, gateway, 4);
    memcpy(net.dns_server, dns, 4);
    app.telnet_port = telnet_port;
    memset(sim_flash, 0xFF, sizeof sim_flash);
    ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &net, sizeof net), 0);
    ASSERT_EQ(param_save(PARAM_OFFSET_APP | PARAM_TEMPORARY, &app, sizeof app), 0);
}

// A DHCP discover from the device, broadcast.
Frame dhcp_discover()
{
    static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const size_t bootp = 236 + 4 + 4;  // fixed part, magic cookie, options
    Frame f = ethernet(broadcast, 0x0800, 14 + 20 + 8 + bootp);
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    put16(f, 16, (uint16_t)(20 + 8 + bootp));
    ip[8] = 64;
    ip[9] = 17;
    memset(ip + 16, 0xFF, 4);
    put16(f, 24, checksum(ip, 20));
    put16(f, 34, 68);
    put16(f, 36, 67);
    put16(f, 38, (uint16_t)(8 + bootp));  // no UDP checksum
    uint8_t *b = &f[42];
    b[0] = 1;  // request
    b[1] = 1;  // Ethernet
    b[2] = 6;
    b[4] = 0x5A;  // transaction
    b[10] = 0x80;  // answer by broadcast
    memcpy(b + 28, DEVICE_MAC, 6);
    const uint8_t tail[8] = {99, 130, 83, 99, 53, 1, 1, 255};  // cookie, DISCOVER, end
    memcpy(b + 236, tail, sizeof tail);
    return f;
}

// The DNS server a DHCP answer names; empty when it names none.
std::vector<uint8_t> dhcp_dns_option(const Frame &f)
{
    size_t at = 14 + (f[14] & 0x0F) * 4 + 8 + 240;
    while (at + 1 < f.size() && f[at] != 255) {
        if (f[at] == 0) {
            at++;
            continue;
        }
        if (f[at] == 6 && at + 6 <= f.size())
            return {f.begin() + at + 2, f.begin() + at + 6};
        at += 2 + f[at + 1];
    }
    return {};
}

bool is_dhcp_answer(const Frame &f)
{
    return f.size() >= 14 + 20 + 8 + 240 && get16(f, 12) == 0x0800 && f[23] == 17 &&
           get16(f, 34) == 67 && get16(f, 36) == 68;
}

class UserNetwork : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        // The device answers ARP requests for its address, as its stack does
        // while the frame is handled.
        offered().react = [](const Frame &f) {
            if (is_arp(f, 1) && memcmp(&f[38], DEVICE_IP, 4) == 0) {
                uint8_t asker[6];
                memcpy(asker, &f[22], 6);
                Frame reply = arp(2, asker, &f[28]);
                pcap_bridge_send(reply.data(), reply.size());
            }
        };
        pcap_bridge_use(&net_user_backend);
        sim_firmware_attach(&app_firmware);  // the stored settings it is laid out for
    }
    void TearDown() override
    {
        NetTest::TearDown();
        for (int s : sockets)
            close(s);
    }
    void open(const std::vector<NetForward> &forwards, bool restricted)
    {
        net_user_configure(forwards, restricted);
        pcap_bridge_open();
        ASSERT_TRUE(pcap_bridge_is_open());
    }
    // The gateway's MAC address, from its answer to the device's ARP.
    void resolve_gateway(uint8_t mac[6])
    {
        static const uint8_t unknown[6] = {0, 0, 0, 0, 0, 0};
        Frame request = arp(1, unknown, GATEWAY_IP);
        pcap_bridge_send(request.data(), request.size());
        Frame reply;
        ASSERT_TRUE(wait_for_offer(
            [](const Frame &f) {
                return is_arp(f, 2) && memcmp(&f[28], GATEWAY_IP, 4) == 0 &&
                       memcmp(&f[38], DEVICE_IP, 4) == 0 && memcmp(&f[0], DEVICE_MAC, 6) == 0;
            },
            &reply));
        memcpy(mac, &reply[22], 6);
    }
    // Waits for the forwarded connection's SYN to the device's port.
    bool syn_reaches_device_port(uint16_t port)
    {
        return wait_for_offer([port](const Frame &f) {
            return is_tcp(f) && tcp_flags(f) == 0x02 && tcp_destination_port(f) == port &&
                   memcmp(&f[26], GATEWAY_IP, 4) == 0 && memcmp(&f[30], DEVICE_IP, 4) == 0 &&
                   memcmp(&f[0], DEVICE_MAC, 6) == 0;
        });
    }
    std::vector<int> sockets;
};

}  // namespace

// The gateway of the device's configuration answers on its subnet, and a
// connection to the forwarded host port arrives at the device's port from it.
TEST_F(UserNetwork, HostForwardReachesTheDevicePort)
{
    uint16_t port = free_port();
    open({{false, port, 80}}, true);
    uint8_t gateway_mac[6];
    resolve_gateway(gateway_mac);
    sockets.push_back(connect_to(port));
    EXPECT_TRUE(syn_reaches_device_port(80));
}

// restrict=on: a connection the device opens is refused at once; without
// it the same connection gets through. The test runs in a network namespace
// of its own, where the address the device connects to is a local one.
TEST_F(UserNetwork, RestrictKeepsTheDeviceIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: needs root (a network namespace of the test's own)";
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "SKIPPED: no network namespace: " << strerror(errno);
    ASSERT_EQ(system("ip link set lo up && ip addr add 192.168.0.2/32 dev lo"), 0);
    static const uint8_t target_ip[4] = {192, 168, 0, 2};
    for (bool restricted : {true, false}) {
        SCOPED_TRACE(restricted ? "restrict=on" : "restrict=off");
        uint16_t target = 0;
        int listener = listen_on(target, "192.168.0.2");
        sockets.push_back(listener);
        open({}, restricted);
        uint8_t gateway_mac[6];
        resolve_gateway(gateway_mac);
        Frame syn = tcp_syn(gateway_mac, target_ip, 40000, target);
        pcap_bridge_send(syn.data(), syn.size());
        pollfd p = {listener, POLLIN, 0};
        if (restricted) {
            EXPECT_TRUE(wait_for_offer([](const Frame &f) {
                return is_tcp(f) && (tcp_flags(f) & 0x04) && tcp_destination_port(f) == 40000;
            })) << "no reset for the device";
            EXPECT_EQ(poll(&p, 1, 0), 0) << "the device reached the host";
        } else {
            EXPECT_EQ(poll(&p, 1, 20000), 1) << "the device did not reach the host";
        }
        pcap_bridge_stop();
        std::lock_guard<std::mutex> hold(offered().lock);
        offered().frames.clear();
    }
}

// Forwards listen on 127.0.0.1 alone: a connection to another address of
// the host (127.0.0.2 here) is refused. listen=any opens them on every
// address, and the same connection reaches the device.
TEST_F(UserNetwork, ListenAnyOpensTheForwardsOnEveryAddress)
{
    for (bool listen_any : {false, true}) {
        SCOPED_TRACE(listen_any ? "listen=any" : "listen=loopback");
        uint16_t port = free_port();
        net_user_configure({{false, port, 80}}, true, listen_any);
        pcap_bridge_open();
        ASSERT_TRUE(pcap_bridge_is_open());
        uint8_t gateway_mac[6];
        resolve_gateway(gateway_mac);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockets.push_back(s);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        a.sin_port = htons(port);
        int connected = connect(s, (sockaddr *)&a, sizeof a);
        if (listen_any) {
            EXPECT_EQ(connected, 0) << strerror(errno);
            EXPECT_TRUE(syn_reaches_device_port(80));
        } else {
            EXPECT_EQ(connected, -1);
            EXPECT_EQ(errno, ECONNREFUSED) << strerror(errno);
        }
        pcap_bridge_stop();
        std::lock_guard<std::mutex> hold(offered().lock);
        offered().frames.clear();
    }
}

// A host port given on the command line that is busy refuses the network at
// start, with a replacement that is free and none of the line's own; TCP or
// UDP, also when the holder lets others share the port.
TEST_F(UserNetwork, BusyGivenHostPortRefusesTheNetwork)
{
    for (bool udp : {false, true}) {
        uint16_t busy = 0;
        int held;
        if (udp) {
            held = socket(AF_INET, SOCK_DGRAM, 0);
            int on = 1;
            setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(held, (sockaddr *)&a, sizeof a), 0);
            socklen_t length = sizeof a;
            getsockname(held, (sockaddr *)&a, &length);
            busy = ntohs(a.sin_port);
        } else {
            held = listen_on(busy);
        }
        sockets.push_back(held);
        uint16_t next = busy + 1;  // on the same line: never the suggestion
        net_user_configure({{udp, busy, 137}, {false, next, 23}}, true);
        testing::internal::CaptureStderr();
        pcap_bridge_open();
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(pcap_bridge_is_open()) << messages;
        EXPECT_TRUE(net_user_refused());
        EXPECT_TRUE(net_user_forwards().empty());
        std::string proto = udp ? "udp" : "tcp";
        std::string said = "devsim: --net user: cannot listen on 127.0.0.1:" +
                           std::to_string(busy) + " for the device's " + (udp ? "UDP" : "TCP") +
                           " port 137: Address already in use; pick a free host port: hostfwd=" +
                           proto + "::";
        ASSERT_EQ(messages.rfind(said, 0), 0u) << messages;
        int suggested = atoi(messages.c_str() + said.size());
        EXPECT_NE(messages.find("-:137 (or hostfwd=" + proto + "::0-:137 for any)\n"),
                  std::string::npos) << messages;
        EXPECT_GT(suggested, next) << messages;
        // It is free: a forward on it opens.
        open({{udp, (uint16_t)suggested, 137}}, true);
        pcap_bridge_stop();
    }
}

// A default whose port is busy moves on to a free one, port 0 takes any:
// the forwards say the ports that listen, connections there reach the
// device, and after playback the network opens on the same ports again.
TEST_F(UserNetwork, DefaultsMoveOnAndPortZeroTakesAFreeOne)
{
    uint16_t busy = 0;
    sockets.push_back(listen_on(busy));
    NetForward moving = {false, busy, 80};
    moving.moves = true;
    open({moving, {false, 0, 23}}, true);
    std::vector<NetForward> forwards = net_user_forwards();
    ASSERT_EQ(forwards.size(), 2u);
    EXPECT_NE(forwards[0].host_port, busy);
    EXPECT_EQ(forwards[0].guest_port, 80);
    EXPECT_NE(forwards[1].host_port, 0);
    EXPECT_EQ(forwards[1].guest_port, 23);
    uint8_t gateway_mac[6];
    resolve_gateway(gateway_mac);
    sockets.push_back(connect_to(forwards[0].host_port));
    EXPECT_TRUE(syn_reaches_device_port(80));
    sockets.push_back(connect_to(forwards[1].host_port));
    EXPECT_TRUE(syn_reaches_device_port(23));

    pcap_bridge_suspend();
    EXPECT_TRUE(net_user_forwards().empty());
    pcap_bridge_resume();
    ASSERT_TRUE(pcap_bridge_is_open());
    std::vector<NetForward> again = net_user_forwards();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].host_port, forwards[0].host_port);
    EXPECT_EQ(again[1].host_port, forwards[1].host_port);
}

// The network is laid out from the settings stored in the device's flash:
// another subnet, and the Telnet forward goes to the configured port.
TEST_F(UserNetwork, LayoutFollowsTheStoredSettings)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: needs root (a network namespace of the test's own, for the "
                        "default host ports)";
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "SKIPPED: no network namespace: " << strerror(errno);
    ASSERT_EQ(system("ip link set lo up"), 0);
    const uint8_t ip[4] = {10, 1, 2, 5}, mask[4] = {255, 255, 255, 0}, gateway[4] = {10, 1, 2, 254};
    store_settings(ip, mask, gateway, gateway, 2300);
    memcpy(DEVICE_IP, ip, 4);
    memcpy(GATEWAY_IP, gateway, 4);

    open({}, true);
    uint8_t gateway_mac[6];
    resolve_gateway(gateway_mac);
    sockets.push_back(connect_to(2323));
    EXPECT_TRUE(syn_reaches_device_port(2300));
}

// Stored settings that make no subnet: the network does not open, and the
// message names the addresses.
TEST_F(UserNetwork, SettingsThatMakeNoSubnetAreRefused)
{
    const uint8_t ip[4] = {192, 168, 0, 3};
    struct {
        const char *what;
        uint8_t mask[4];
        uint8_t gateway[4];
    } const cases[] = {
        {"a mask with a gap", {255, 0, 255, 0}, {192, 168, 0, 1}},
        {"no mask", {0, 0, 0, 0}, {192, 168, 0, 1}},
        {"a gateway outside the subnet", {255, 255, 255, 0}, {192, 168, 1, 1}},
        {"the device's own address as gateway", {255, 255, 255, 0}, {192, 168, 0, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        store_settings(ip, c.mask, c.gateway, c.gateway);
        net_user_configure({{false, free_port(), 80}}, true);
        testing::internal::CaptureStderr();
        pcap_bridge_open();
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(pcap_bridge_is_open());
        EXPECT_NE(messages.find("make no subnet; no network"), std::string::npos) << messages;
        EXPECT_NE(messages.find("192.168.0.3"), std::string::npos) << messages;
        pcap_bridge_stop();
    }
}

// The virtual network's DNS server is the device's own when that is on its
// subnet; otherwise (elsewhere, or the device's own address) the gateway
// takes its part. What DHCP tells the device shows which it is: DHCP names
// the servers only without restrict=on, so the test runs in a network
// namespace of its own, from which nothing can leave.
TEST_F(UserNetwork, DnsServerOffTheSubnetFallsBackToTheGateway)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: needs root (a network namespace of the test's own)";
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "SKIPPED: no network namespace: " << strerror(errno);
    ASSERT_EQ(system("ip link set lo up"), 0);
    const uint8_t ip[4] = {192, 168, 0, 3}, mask[4] = {255, 255, 254, 0},
                  gateway[4] = {192, 168, 0, 1};
    struct {
        const char *what;
        uint8_t dns[4];
        uint8_t expected[4];
    } const cases[] = {
        {"on the subnet", {192, 168, 1, 7}, {192, 168, 1, 7}},
        {"elsewhere", {8, 8, 8, 8}, {192, 168, 0, 1}},
        {"the device itself", {192, 168, 0, 3}, {192, 168, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        store_settings(ip, mask, gateway, c.dns);
        open({{false, free_port(), 80}}, false);
        Frame discover = dhcp_discover();
        pcap_bridge_send(discover.data(), discover.size());
        Frame answer;
        ASSERT_TRUE(wait_for_offer(is_dhcp_answer, &answer)) << "no DHCP answer";
        EXPECT_EQ(dhcp_dns_option(answer),
                  std::vector<uint8_t>(c.expected, c.expected + 4));
        pcap_bridge_stop();
        std::lock_guard<std::mutex> hold(offered().lock);
        offered().frames.clear();
    }
}

// The two forms of a host forward; a host address other than loopback is
// refused with its reason.
TEST(NetUserParse, HostForwardForms)
{
    struct {
        const char *options;
        bool udp;
        uint16_t host, guest;
        const char *guest_address;  // null: the device's own
    } accepted[] = {
        {",hostfwd=tcp:8080-80", false, 8080, 80, nullptr},
        {",hostfwd=tcp::8080-:80", false, 8080, 80, nullptr},
        {",hostfwd=udp:127.0.0.1:5353-:53", true, 5353, 53, nullptr},
        {",hostfwd=tcp:127.0.0.1:18080-10.0.2.15:80", false, 18080, 80, "10.0.2.15"},
    };
    for (const auto &c : accepted) {
        NetOptions net;
        std::string error;
        ASSERT_TRUE(net_user_parse(c.options, net, error)) << c.options << ": " << error;
        ASSERT_EQ(net.forwards.size(), 1u) << c.options;
        const NetForward &f = net.forwards[0];
        EXPECT_EQ(f.udp, c.udp) << c.options;
        EXPECT_EQ(f.host_port, c.host) << c.options;
        EXPECT_EQ(f.guest_port, c.guest) << c.options;
        EXPECT_EQ(f.guest_address, c.guest_address ? inet_addr(c.guest_address) : 0u)
            << c.options;
    }
    struct {
        const char *options, *reason;
    } refused[] = {
        {",hostfwd=tcp:0.0.0.0:8080-:80", "127.0.0.1 only"},
        {",hostfwd=tcp:192.168.1.5:8080-:80", "127.0.0.1 only"},
        {",hostfwd=tcp:localhost:8080-:80", "is not hostfwd"},
        {",listen=any,hostfwd=tcp:0.0.0.0:8080-:80", "127.0.0.1 only"},
        {",hostfwd=tcp::8080-10.0.2:80", "is not hostfwd"},
        {",hostfwd=tcp::-:80", "is not hostfwd"},
        {",hostfwd=tcp:8080:80", "is not hostfwd"},
    };
    for (const auto &c : refused) {
        NetOptions net;
        std::string error;
        EXPECT_FALSE(net_user_parse(c.options, net, error)) << c.options;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.options << ": " << error;
    }
}
