// The pcap backend on a real interface: one end of a veth pair in a network
// namespace of the test's own, with the test on the other end.
#include <net/if.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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
