// The booted device behind the network bridge with a test network: frames
// from the network reach the Ethernet controller, frames the driver sends
// reach the network. The test does what the Ethernet driver does when it
// initialises the EMAC: publish the buffers, set the address, open the
// bridge.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "sim/net_bridge.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

namespace {

typedef std::vector<uint8_t> Frame;

std::mutex network_lock;
std::vector<Frame> to_device, from_device;

bool network_receive()
{
    Frame frame;
    {
        std::lock_guard<std::mutex> hold(network_lock);
        if (!to_device.empty()) {
            frame = to_device.front();
            to_device.erase(to_device.begin());
        }
    }
    if (frame.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

const uint8_t DEVICE_MAC[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};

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
        sim_emac_buffers(tx, rx_a, rx_b);
        memcpy(MACAD, DEVICE_MAC, 6);
        pcap_bridge_use(&test_network);
        pcap_bridge_open();
        ASSERT_TRUE(pcap_bridge_is_open());
    }
    void TearDown() override
    {
        pcap_bridge_stop();
        Device::TearDown();
    }
    uint8_t tx[SIM_EMAC_BUFFER_SIZE], rx_a[SIM_EMAC_BUFFER_SIZE], rx_b[SIM_EMAC_BUFFER_SIZE];
};

}  // namespace

// Ticks go on meanwhile, as in a run: the frame for another station is
// dropped by the controller's filter, the device's own lands in buffer A.
TEST_F(DeviceOnNetwork, FrameFromTheNetworkReachesTheController)
{
    static const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x77};
    Frame for_other = frame_to(other, 0x11), for_device = frame_to(DEVICE_MAC, 0x22);
    {
        std::lock_guard<std::mutex> hold(network_lock);
        to_device = {for_other, for_device};
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (led_rx_count == 0 && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(tick(), 0);
    ASSERT_EQ(led_rx_count, 2);
    EXPECT_EQ(RXAEFP, for_device.size());
    EXPECT_EQ(Frame(rx_a, rx_a + for_device.size()), for_device);
    EXPECT_EQ(RXBEFP, 0);
}

TEST_F(DeviceOnNetwork, FrameTheDriverSendsReachesTheNetwork)
{
    static const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x99};
    Frame frame = frame_to(peer, 0x33);
    memcpy(tx, frame.data(), frame.size());
    TXEFP = frame.size() - 1;
    sim_emac_transmit(frame.size());
    EXPECT_EQ(led_tx_count, 2);
    std::lock_guard<std::mutex> hold(network_lock);
    EXPECT_EQ(from_device, std::vector<Frame>{frame});
}
