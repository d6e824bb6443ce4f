// Frames through the simulation entry into the Ethernet driver's buffers,
// with the driver opened by the test as the Ethernet task will open it.
#include <cstring>
#include <vector>

#include "device_fixture.h"
#include "hw/emac.h"
#include "kernel/driver.h"
#include "kernel/kernel.h"
#include "stack/eth.h"

static std::vector<uint8_t> frame_to(const uint8_t *destination, uint8_t fill)
{
    std::vector<uint8_t> f(64, fill);
    memcpy(f.data(), destination, 6);
    const uint8_t source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    memcpy(f.data() + 6, source, 6);
    return f;
}

static int deliver(std::vector<uint8_t> &frame)
{
    uint16_t length = (uint16_t)frame.size();
    SimEventData data = {{&length, frame.data(), (void *)(uintptr_t)0xEE}};
    EXPECT_EQ(sim_event(SIM_ETH_RX, &data), 0);
    return (int)(uintptr_t)data.word[2];
}

TEST_F(Device, FramesForTheDeviceWaitInBuffersAAndB)
{
    EthParams params = {1, 0x0000, 1024, 1024, 'E', {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B},
                        0x0C, 0};
    // The test takes the frames itself: the Ethernet task leaves them.
    task_find('E')->routine = [](TaskControl *) {};
    eth_handle = device_open(DEVICE_ETHERNET, 0, &params);
    ASSERT_NE(eth_handle, 0);

    const uint8_t other[6] = {0x00, 0x04, 0x9F, 0x00, 0x00, 0x01};
    std::vector<uint8_t> mine = frame_to(params.mac, 0x11), theirs = frame_to(other, 0x22),
                         again = frame_to(params.mac, 0x33);
    EXPECT_EQ(deliver(mine), 1);
    EXPECT_EQ(deliver(theirs), 0);  // not promiscuous
    EXPECT_EQ(deliver(again), 1);

    uint8_t event = ETH_EVENT_RX_A;
    EthFrame frame = {0, nullptr};
    ASSERT_EQ(eth_rx_next(&event, &frame), 0);
    EXPECT_EQ(frame.frame[20], 0x11);
    driver_rx_release(eth_handle, 0);
    ASSERT_EQ(eth_rx_next(&event, &frame), 1);
    EXPECT_EQ(frame.frame[20], 0x33);
    driver_rx_release(eth_handle, 1);
    EXPECT_EQ(eth_rx_next(&event, &frame), -1);
}
