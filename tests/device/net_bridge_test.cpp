// The booted device behind the network bridge with a test network: frames
// from the network reach the Ethernet driver's buffers, frames the driver
// sends reach the network. The test opens the driver as the Ethernet task
// does, which opens the bridge.
#include <poll.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "hw/emac.h"
#include "kernel/driver.h"
#include "kernel/kernel.h"
#include "sim/net_bridge.h"
#include "stack/eth.h"
namespace {

typedef std::vector<uint8_t> Frame;

std::mutex network_lock;
std::vector<Frame> to_device, from_device;

// Looks for frames every millisecond; the bridge's stop ends the wait.
bool network_receive(int wake_fd)
{
    Frame frame;
    {
        std::lock_guard<std::mutex> hold(network_lock);
        if (!to_device.empty()) {
            frame = to_device.front();
            to_device.erase(to_device.begin());
        }
    }
    pollfd stop = {wake_fd, POLLIN, 0};
    if (frame.empty())
        poll(&stop, 1, 1);
    else
        net_offer(frame.data(), frame.size(), NET_RECEIVE_LIMIT);
    return true;
}

void network_send(const uint8_t *frame, uint16_t length)
{
    std::lock_guard<std::mutex> hold(network_lock);
    from_device.emplace_back(frame, frame + length);
}

const NetBackend test_network = {"test", [] { return true; }, network_receive, network_send,
                                 [] {}};


Frame frame_to(const uint8_t destination[6], uint8_t fill)
{
    Frame f(60, fill);
    memcpy(&f[0], destination, 6);
    const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x99};
    memcpy(&f[6], source, 6);
    return f;
}

class DeviceOnNetwork : public Device {
protected:
    void SetUp() override
    {
        Device::SetUp();
        pcap_bridge_use(&test_network);
        ASSERT_FALSE(pcap_bridge_is_open());
        // The test takes the frames itself: the Ethernet task leaves them.
        task_find('E')->routine = [](TaskControl *) {};
        eth_handle = device_open(DEVICE_ETHERNET, 0, &params);
        ASSERT_NE(eth_handle, 0);
        ASSERT_TRUE(pcap_bridge_is_open());
    }
    void TearDown() override
    {
        pcap_bridge_stop();
        Device::TearDown();
    }
    EthParams params = {1, 0x0000, 1024, 1024, 'E', {0x02, 0x00, 0x00, 0x12, 0x34, 0x56},
                        0x0C, 0};
};

}  // namespace

// The frame for another station is dropped by the controller's filter, the
// device's own waits in buffer A for the Ethernet task.
TEST_F(DeviceOnNetwork, FrameFromTheNetworkReachesTheDriver)
{
    static const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x77};
    Frame for_other = frame_to(other, 0x11), for_device = frame_to(params.mac, 0x22);
    {
        std::lock_guard<std::mutex> hold(network_lock);
        to_device = {for_other, for_device};
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (led_rx_count == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(led_rx_count, 2);
    uint8_t event = ETH_EVENT_RX_A;
    EthFrame frame = {0, nullptr};
    ASSERT_EQ(eth_rx_next(&event, &frame), 0);
    EXPECT_EQ(Frame(frame.frame, frame.frame + frame.length), for_device);
    driver_rx_release(eth_handle, 0);
    EXPECT_EQ(eth_rx_next(&event, &frame), -1);  // nothing in buffer B
}

TEST_F(DeviceOnNetwork, FrameTheDriverSendsReachesTheNetwork)
{
    static const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x99};
    Frame frame = frame_to(peer, 0x33);
    ASSERT_EQ(driver_write(eth_handle, frame.data(), frame.size()), frame.size());
    driver_write(eth_handle, nullptr, 0);  // the frame is complete: send it
    EXPECT_EQ(led_tx_count, 2);
    std::lock_guard<std::mutex> hold(network_lock);
    EXPECT_EQ(from_device, std::vector<Frame>{frame});
}
