// The pcap backend on a real interface: one end of a veth pair in a network
// namespace of the test's own, with the test on the other end.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "net_test_support.h"
#include "sim/nic_file.h"
#include "sim/sim_hooks.h"

namespace {

const uint8_t DEVICE_MAC_LAST = 0x03, PEER_MAC_LAST = 0x99;

// A frame of the local experimental EtherType, told apart by its id.
Frame test_frame(size_t length, uint8_t source_last, uint8_t id)
{
    Frame f(length, 0x5A);
    for (int i = 0; i < 6; i++)
        f[i] = 0xFF;
    const uint8_t source[6] = {0x02, 0, 0, 0, 0, source_last};
    memcpy(&f[6], source, 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    f[14] = id;
    return f;
}

bool is_test_frame(const Frame &f, uint8_t id)
{
    return f.size() > 14 && f[12] == 0x88 && f[13] == 0xB5 && f[14] == id;
}

bool was_offered(uint8_t id)
{
    for (const Frame &f : offered_frames())
        if (is_test_frame(f, id))
            return true;
    return false;
}

class PcapOnVeth : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "SKIPPED: capture on a veth pair needs root (a network namespace of "
                            "the test's own)";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "SKIPPED: no network namespace: " << strerror(errno);
        // Only the test's frames on the pair: no IPv6 chatter.
        ASSERT_EQ(system("(echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6) 2>/dev/null;"
                         "ip link set lo up && ip link add nb0 type veth peer name nb1 &&"
                         "ip link set nb0 up && ip link set nb1 up"),
                  0);
        char error[PCAP_ERRBUF_SIZE];
        peer = pcap_create("nb1", error);
        ASSERT_NE(peer, nullptr) << error;
        pcap_set_immediate_mode(peer, 1);
        pcap_set_timeout(peer, 10);
        ASSERT_GE(pcap_activate(peer), 0) << pcap_geterr(peer);
        pcap_bridge_use(&net_pcap_backend);
    }
    void TearDown() override
    {
        NetTest::TearDown();
        if (peer)
            pcap_close(peer);
    }

    void inject(const Frame &f) { ASSERT_EQ(pcap_sendpacket(peer, f.data(), f.size()), 0); }

    // Waits for a frame with that id on the peer's end.
    bool peer_sees(uint8_t id)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            struct pcap_pkthdr *header;
            const u_char *data;
            if (pcap_next_ex(peer, &header, &data) == 1 &&
                is_test_frame(Frame(data, data + header->caplen), id))
                return true;
        }
        return false;
    }

    int listed_index(const std::string &name)
    {
        std::vector<PcapDevice> devices = pcap_bridge_list();
        for (size_t i = 0; i < devices.size(); i++)
            if (devices[i].name == name)
                return (int)i;
        return -1;
    }

    pcap_t *peer = nullptr;
};

}  // namespace

// Frames up to 1,024 bytes on the wire are offered; 1,025 bytes are not.
TEST_F(PcapOnVeth, ReceivedFramesUpTo1024BytesAreOffered)
{
    pcap_bridge_select_name("nb0");
    pcap_bridge_open();
    ASSERT_TRUE(pcap_bridge_is_open());
    inject(test_frame(1024, PEER_MAC_LAST, 1));
    inject(test_frame(1025, PEER_MAC_LAST, 2));
    inject(test_frame(60, PEER_MAC_LAST, 3));
    Frame longest;
    ASSERT_TRUE(wait_for_offer([](const Frame &f) { return is_test_frame(f, 3); }));
    ASSERT_TRUE(wait_for_offer([](const Frame &f) { return is_test_frame(f, 1); }, &longest));
    EXPECT_EQ(longest, test_frame(1024, PEER_MAC_LAST, 1));
    EXPECT_FALSE(was_offered(2));
}

// What the device sends leaves on the interface; the capture's copy of it
// is not offered back to the device.
TEST_F(PcapOnVeth, SentFramesLeaveOnTheInterface)
{
    pcap_bridge_select_name("nb0");
    pcap_bridge_open();
    ASSERT_TRUE(pcap_bridge_is_open());
    Frame sent = test_frame(60, DEVICE_MAC_LAST, 4);
    pcap_bridge_send(sent.data(), sent.size());
    EXPECT_EQ(led_tx_count, 2);
    EXPECT_TRUE(peer_sees(4));
    inject(test_frame(60, PEER_MAC_LAST, 5));
    ASSERT_TRUE(wait_for_offer([](const Frame &f) { return is_test_frame(f, 5); }));
    EXPECT_FALSE(was_offered(4));
}

// The sum of the bytes as big-endian words, folded, on top of sum.
static uint16_t ones_sum(const uint8_t *p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i < n; i += 2)
        sum += (uint32_t)(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

// What this machine's kernel sends out of the interface with its default
// offloads - checksums and segmentation left for the card - reaches the
// device as a wire carries it: every TCP frame with right checksums and
// within the receive buffers, the whole stream there. The peer is a TCP
// server in a namespace of its own behind the pair; the link's MTU keeps
// the segments within 1,024 bytes.
TEST_F(PcapOnVeth, LocallySentTcpReachesTheDeviceFinished)
{
    std::string peer_ns = "devsim-offload-" + std::to_string(getpid());
    std::string setup = "ip netns add " + peer_ns + " && ip link set nb1 netns " + peer_ns +
                        " && ip -n " + peer_ns + " link set nb1 mtu 1000 up && ip -n " + peer_ns +
                        " addr add 10.9.0.1/24 dev nb1 && ip link set nb0 mtu 1000 && "
                        "ip addr add 10.9.0.2/24 dev nb0";
    int made = system(setup.c_str());
    struct Remove {
        std::string ns;
        ~Remove() { (void)!system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
    } remove{peer_ns};
    ASSERT_EQ(made, 0);
    std::string server = "ip netns exec " + peer_ns + " python3 -c '" +
                         "import socket\n"
                         "s = socket.create_server((\"10.9.0.1\", 5000))\n"
                         "c, _ = s.accept()\n"
                         "while c.recv(65536): pass\n' &";
    ASSERT_EQ(system(server.c_str()), 0);
    pcap_bridge_select_name("nb0");
    pcap_bridge_open();
    ASSERT_TRUE(pcap_bridge_is_open());

    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    inet_pton(AF_INET, "10.9.0.1", &to.sin_addr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connect(client, (sockaddr *)&to, sizeof to) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server does not listen";
        close(client);
        client = socket(AF_INET, SOCK_STREAM, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<uint8_t> stream(40000);
    for (size_t i = 0; i < stream.size(); i++)
        stream[i] = (uint8_t)(i * 13 + i / 251);
    ASSERT_EQ(send(client, stream.data(), stream.size(), 0), (ssize_t)stream.size());

    // The stream's bytes by their sequence number, as offered (each frame
    // is seen once per check).
    uint32_t first = 0;
    bool have_first = false;
    std::map<uint32_t, Frame> parts;
    auto complete = [&](const Frame &f) {
        if (f.size() >= 54 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 6 && f[36] == 0x13 &&
            f[37] == 0x88) {
            size_t tcp = 14 + (f[14] & 0x0F) * 4, data = tcp + (f[tcp + 12] >> 4) * 4;
            uint32_t sequence = (uint32_t)f[tcp + 4] << 24 | f[tcp + 5] << 16 |
                                f[tcp + 6] << 8 | f[tcp + 7];
            if (f[tcp + 13] & 0x02) {  // SYN
                first = sequence + 1;
                have_first = true;
            }
            if (data < f.size())
                parts[sequence] = Frame(f.begin() + data, f.end());
        }
        if (!have_first)
            return false;
        Frame joined;
        for (auto &part : parts)
            if (part.first - first == joined.size())
                joined.insert(joined.end(), part.second.begin(), part.second.end());
        return joined == stream;
    };
    bool whole = wait_for_offer(complete);
    close(client);
    EXPECT_TRUE(whole) << "the stream does not reach the device whole";
    size_t tcp_frames = 0;
    for (const Frame &f : offered_frames()) {
        if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6)
            continue;
        tcp_frames++;
        size_t ip_header = (f[14] & 0x0F) * 4, total = (size_t)(f[16] << 8 | f[17]);
        ASSERT_EQ(14 + total, f.size());
        EXPECT_LE(f.size(), 1024u);
        EXPECT_EQ(ones_sum(&f[14], ip_header, 0), 0xFFFF) << "IP header checksum";
        uint32_t pseudo = 6 + (uint32_t)(total - ip_header);
        pseudo = ones_sum(&f[26], 8, pseudo);
        EXPECT_EQ(ones_sum(&f[14 + ip_header], total - ip_header, pseudo), 0xFFFF)
            << "TCP checksum of a frame of " << f.size() << " bytes";
    }
    EXPECT_GT(tcp_frames, stream.size() / 1000);
}

TEST_F(PcapOnVeth, InterfaceThatGoesAwayEndsLiveReception)
{
    pcap_bridge_select_name("nb0");
    pcap_bridge_open();
    ASSERT_TRUE(pcap_bridge_is_open());
    testing::internal::CaptureStderr();
    ASSERT_EQ(system("ip link del nb0"), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pcap_bridge_is_open() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pcap_bridge_is_open());
    EXPECT_NE(messages.find("nb0"), std::string::npos) << messages;
    EXPECT_NE(messages.find("live reception is off"), std::string::npos) << messages;
}

// With no interface active at start the dialog's choice opens at once;
// another choice afterwards only changes what NIC.ini keeps.
TEST_F(PcapOnVeth, DialogSwitchesAtOnceOnlyWhenNoneWasActive)
{
    int first = listed_index("nb0"), second = listed_index("nb1");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    pcap_bridge_select(nic_file_load());
    ASSERT_EQ(pcap_bridge_current_index(), -1);

    pcap_bridge_dialog_ok(-1, first);
    EXPECT_TRUE(pcap_bridge_is_open());
    EXPECT_EQ(pcap_bridge_selected_name(), "nb0");

    pcap_bridge_dialog_ok(pcap_bridge_current_index(), second);
    EXPECT_EQ(pcap_bridge_selected_name(), "nb0");
    EXPECT_TRUE(pcap_bridge_is_open());
    nic_file_save();
    std::ifstream file(path("NIC.ini"), std::ios::binary);
    EXPECT_EQ(file.get(), '0' + second);
}

// An interface chosen by name has its place in the list for the dialog.
TEST_F(PcapOnVeth, InterfaceChosenByNameHasItsPlaceInTheList)
{
    pcap_bridge_select_name("nb1");
    EXPECT_EQ(pcap_bridge_current_index(), listed_index("nb1"));
    pcap_bridge_select_name("nosuchif0");
    EXPECT_EQ(pcap_bridge_current_index(), -1);
}

// Without root the capture library refuses; either way the message names
// the interface and the device goes on without a network.
TEST_F(NetTest, InterfaceThatCannotBeOpenedSaysSo)
{
    pcap_bridge_use(&net_pcap_backend);
    pcap_bridge_select_name("nosuchif0");
    testing::internal::CaptureStderr();
    pcap_bridge_open();
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pcap_bridge_is_open());
    EXPECT_NE(messages.find("cannot open interface 'nosuchif0'"), std::string::npos) << messages;
    Frame frame = test_frame(60, DEVICE_MAC_LAST, 6);
    pcap_bridge_send(frame.data(), frame.size());
}

// The interface dialog's list: the host's network interfaces, "any" named
// plainly, and none of the capture library's monitors that carry no Ethernet.
std::set<std::string> kernel_interfaces()
{
    std::set<std::string> names;
    if (struct if_nameindex *all = if_nameindex()) {
        for (struct if_nameindex *i = all; i->if_index != 0; i++)
            names.insert(i->if_name);
        if_freenameindex(all);
    }
    return names;
}

TEST(PcapList, OnlyNetworkInterfacesAndAny)
{
    // Other tests add and remove interfaces meanwhile: a listed one must have
    // been known before the list was made or after it.
    std::set<std::string> known = kernel_interfaces();
    std::vector<PcapDevice> devices = pcap_bridge_list();
    known.merge(kernel_interfaces());
    bool loopback = false;
    for (const PcapDevice &device : devices) {
        if (device.name == "any") {
            EXPECT_EQ(device.description, "any: every interface at once");
            continue;
        }
        EXPECT_EQ(known.count(device.name), 1u) << device.name;
        EXPECT_EQ(device.description.rfind(device.name, 0), 0u) << device.description;
        loopback = loopback || device.name == "lo";
    }
    EXPECT_TRUE(loopback) << "the loopback interface is a network interface too";
}
