// The bridge core with a test network behind it: opening, the receive
// thread, sending, stopping, failures and playback taking the network over.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "net_test_support.h"
#include "sim/sim_hooks.h"

namespace {

// A host network of the test's own: frames put in `incoming` come out of its
// receive routine, which waits for them as a real network's does (on a
// descriptor, with no time-out); what the bridge does to it is logged.
struct TestNetwork {
    int arrived = eventfd(0, EFD_NONBLOCK);  // readable while incoming holds frames
    std::mutex lock;
    std::vector<Frame> incoming;
    std::vector<Frame> sent;
    std::vector<std::string> log;
    bool open_succeeds = true;
    bool receive_fails = false;
    std::atomic<bool> sending_seen_in_send{false};
    std::atomic<int> receives{0};
};

TestNetwork &net()
{
    static TestNetwork state;
    return state;
}

void note(const std::string &what)
{
    std::lock_guard<std::mutex> hold(net().lock);
    net().log.push_back(what);
}

bool test_open()
{
    note("open");
    return net().open_succeeds;
}

bool test_receive(int wake_fd)
{
    pollfd ready[2] = {{net().arrived, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    net().receives++;
    poll(ready, 2, -1);
    Frame frame;
    {
        std::lock_guard<std::mutex> hold(net().lock);
        if (net().receive_fails) {
            net().log.push_back("receive failed");
            return false;
        }
        if (!net().incoming.empty()) {
            frame = net().incoming.front();
            net().incoming.erase(net().incoming.begin());
        }
        uint64_t count;
        if (net().incoming.empty() && read(net().arrived, &count, sizeof count) < 0)
            count = 0;
    }
    if (!frame.empty())
        net_offer(frame.data(), frame.size(), NET_RECEIVE_LIMIT);
    return true;
}

void test_send(const uint8_t *frame, uint16_t length)
{
    net().sending_seen_in_send = pcap_bridge_sending();
    std::lock_guard<std::mutex> hold(net().lock);
    net().sent.emplace_back(frame, frame + length);
}

void test_close()
{
    note("close");
}

const NetBackend test_network = {"test", test_open, test_receive, test_send, test_close};

std::vector<std::string> log_entries()
{
    std::lock_guard<std::mutex> hold(net().lock);
    return net().log;
}

std::vector<Frame> sent_frames()
{
    std::lock_guard<std::mutex> hold(net().lock);
    return net().sent;
}

// Something for the receive routine: a frame, or news (a failure).
void wake_network()
{
    uint64_t one = 1;
    if (write(net().arrived, &one, sizeof one) < 0)
        ADD_FAILURE() << "cannot wake the test network";
}

void inject(const Frame &frame)
{
    {
        std::lock_guard<std::mutex> hold(net().lock);
        net().incoming.push_back(frame);
    }
    wake_network();
}

const Frame frame_a(60, 0xAA), frame_b(64, 0xBB);

class Bridge : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        pcap_bridge_use(&test_network);
    }
};

}  // namespace

TEST_F(Bridge, SendReachesTheNetworkOnlyWhileOpen)
{
    pcap_bridge_send(frame_a.data(), frame_a.size());
    EXPECT_TRUE(sent_frames().empty());
    EXPECT_EQ(led_tx_count, 2);  // the LED shows the device sending, network or not
    led_tx_count = 0;

    pcap_bridge_open();
    ASSERT_TRUE(pcap_bridge_is_open());
    pcap_bridge_send(frame_a.data(), frame_a.size());
    EXPECT_EQ(sent_frames(), std::vector<Frame>{frame_a});
    EXPECT_TRUE(net().sending_seen_in_send);
    EXPECT_FALSE(pcap_bridge_sending());
    EXPECT_EQ(led_tx_count, 2);

    pcap_bridge_stop();
    EXPECT_FALSE(pcap_bridge_is_open());
    pcap_bridge_send(frame_b.data(), frame_b.size());
    EXPECT_EQ(sent_frames().size(), 1u);
}

// The receive thread offers what the network receives; the receive LED
// lights only for frames the device accepted.
TEST_F(Bridge, ReceivedFramesAreOfferedToTheDevice)
{
    auto answer = [](int accepted) {
        std::lock_guard<std::mutex> hold(offered().lock);
        offered().answer = accepted;
    };
    pcap_bridge_open();
    answer(0);
    inject(frame_a);
    ASSERT_TRUE(wait_for_offer([](const Frame &f) { return f == frame_a; }));
    EXPECT_EQ(led_rx_count, 0);
    answer(1);
    inject(frame_b);
    ASSERT_TRUE(wait_for_offer([](const Frame &f) { return f == frame_b; }));
    pcap_bridge_stop();  // the LED is set before the receive routine returns
    EXPECT_EQ(led_rx_count, 2);
}

// Stop wakes the receive routine from its wait (there is no time-out to end
// it) and returns only after the receive thread has ended; the network is
// closed after its last receive.
TEST_F(Bridge, StopWaitsForTheReceiveThread)
{
    pcap_bridge_open();
    inject(frame_a);
    ASSERT_TRUE(wait_for_offer([](const Frame &f) { return f == frame_a; }));
    while (net().receives < 2)  // waiting again, for nothing
        std::this_thread::yield();
    auto stopped = std::async(std::launch::async, pcap_bridge_stop);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the receive thread did not end";
    int after_stop = net().receives;
    EXPECT_EQ(log_entries(), (std::vector<std::string>{"open", "close"}));
    pcap_bridge_stop();  // stopping a stopped bridge does nothing
    EXPECT_EQ(net().receives, after_stop);
    EXPECT_EQ(log_entries().size(), 2u);

    // Opened again, the thread waits anew rather than seeing the old stop.
    pcap_bridge_open();
    inject(frame_b);
    EXPECT_TRUE(wait_for_offer([](const Frame &f) { return f == frame_b; }));
    EXPECT_TRUE(pcap_bridge_is_open());
}

// The firmware initialises the EMAC again: the open network stays as it is.
TEST_F(Bridge, OpeningAnOpenBridgeChangesNothing)
{
    pcap_bridge_open();
    pcap_bridge_open();
    EXPECT_EQ(log_entries(), std::vector<std::string>{"open"});
}

TEST_F(Bridge, NetworkThatCannotOpenLeavesTheDeviceWithout)
{
    net().open_succeeds = false;
    pcap_bridge_open();
    EXPECT_FALSE(pcap_bridge_is_open());
    EXPECT_EQ(net().receives, 0);
    pcap_bridge_send(frame_a.data(), frame_a.size());
    EXPECT_TRUE(sent_frames().empty());
}

// A receive error closes the network; opening it later works again.
TEST_F(Bridge, ReceiveFailureClosesTheNetwork)
{
    pcap_bridge_open();
    {
        std::lock_guard<std::mutex> hold(net().lock);
        net().receive_fails = true;
    }
    wake_network();
    while (pcap_bridge_is_open())
        std::this_thread::yield();
    EXPECT_EQ(log_entries(), (std::vector<std::string>{"open", "receive failed", "close"}));
    pcap_bridge_send(frame_a.data(), frame_a.size());
    EXPECT_TRUE(sent_frames().empty());

    {
        std::lock_guard<std::mutex> hold(net().lock);
        net().receive_fails = false;
    }
    pcap_bridge_open();
    EXPECT_TRUE(pcap_bridge_is_open());
}

// While playback runs the live network is closed, also when the firmware
// asks for it meanwhile; at the end of the file it opens again.
TEST_F(Bridge, PlaybackHoldsTheLiveNetworkClosed)
{
    pcap_bridge_open();
    std::ofstream file(path("ethernet.eth"), std::ios::binary);
    static const uint8_t header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
    static const uint8_t record[16] = {0, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 0, 60, 0, 0, 0};
    file.write((const char *)header, sizeof header);
    file.write((const char *)record, sizeof record);
    file.write((const char *)frame_a.data(), frame_a.size());
    file.close();

    pcap_bridge_suspend();
    capture_play_step(true);
    EXPECT_TRUE(capture_play_running());
    EXPECT_FALSE(pcap_bridge_is_open());
    pcap_bridge_open();
    EXPECT_FALSE(pcap_bridge_is_open());

    capture_play_step(false);  // end of the file
    EXPECT_FALSE(capture_play_running());
    EXPECT_TRUE(pcap_bridge_is_open());
    EXPECT_EQ(offered_frames(), std::vector<Frame>{frame_a});
}
