// The Ethernet driver against the register model: frames come in through
// the model's receive path, events go to the queue of the task "Eth".
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chip/hw_target.h"
#include "hw/emac.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "kernel/messages.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "stack/eth.h"

// Drives the Ethernet driver through the general device calls and checks what it leaves in the
// simulated registers, the transmit buffer and the queue of the task "Eth". The fixture boots the
// simulated system before a test, and open() must then succeed before the handle can be used.
// Received frames are put in with sim_emac_receive, while controller and PHY events come from
// calling the handlers directly. Tables of cases that depend on the open settings boot again for
// each row.
static void idle_task(TaskControl *) {}

// The task body does nothing, so posted events stay in the queue until events() reads them.
static const TaskEntry eth_table[] = {
    {"Eth", idle_task, 60, 0, 0, TASK_WAITING},
    {0, 0, 0, 0, 0, 0},
};
static const char eth_list[] = {1, 'E', 0, 0};

static const uint8_t device_mac[6] = {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B};

// GoogleTest builds a new fixture object for each test, so changes to params last for one test but
// do carry over between the cases inside it.
class Emac : public ::testing::Test {
protected:
    EthParams params = {1, 0x0000, 1024, 1024, 'E', {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B},
                        0x0C, 0};
    // Zero stands for a failed open; valid handles count from 1.
    uint8_t handle = 0;

    void SetUp() override { boot(); }

    // Tests call this again between cases because opening a device that is already open just
    // answers the existing handle. It does not reset params.
    void boot()
    {
        hw_init();
        eth_drv_register();
        heap_init(heap_config, heap_area);
        kernel_start(eth_table, eth_list, 3);
    }

    // Replaces params.settings each time, with 0 by default. The fatal assertion leaves only this
    // function, not the test that called it.
    void open(uint16_t settings = 0)
    {
        params.settings = settings;
        handle = device_open(DEVICE_ETHERNET, 0, &params);
        ASSERT_NE(handle, 0);
    }

    // The events waiting in the queue of "Eth", in order.
    std::vector<uint8_t> events()
    {
        // Reading empties the queue, so a second call sees only events posted since the first. A
        // read shorter than the five bytes of a message ends the loop.
        std::vector<uint8_t> found;
        uint8_t message[5];
        while (driver_read(task_find('E')->queue_handle, message, 5) == 5) {
            EXPECT_EQ(message[2], 'E');
            EXPECT_EQ(message[3], MSG_SRC_INTERRUPT);
            found.push_back(message[4]);
        }
        return found;
    }

    // A broadcast frame of the given length whose bytes after the header are fill.
    static std::vector<uint8_t> frame(uint16_t length, uint8_t fill)
    {
        // The fill starts right after the two addresses, at byte 12, so the type field holds it as
        // well; tests tell frames apart by that byte. The length must be at least 12.
        std::vector<uint8_t> f(length, fill);
        memset(f.data(), 0xFF, 6);
        const uint8_t source[6] = {0x02, 0, 0, 0, 0, 1};
        memcpy(f.data() + 6, source, 6);
        return f;
    }

    // Handles count from 1 and driver_table from 0, hence the subtraction. Valid only after
    // open().
    uint8_t *tx_start() { return ((EthTxBuffer *)driver_table[handle - 1].tx)->start; }
};

TEST_F(Emac, ReceiveSizeChoosesTheBufferMap)
{
    static const struct {
        uint16_t size, bufcfg, rounded;
    } cases[] = {
        {100, 0x0080, 128},  {128, 0x0080, 128},  {129, 0x1100, 256},  {512, 0x2200, 512},
        {1024, 0x3400, 1024}, {1500, 0x4600, 1536},
    };
    for (const auto &c : cases) {
        boot();
        // The driver writes the rounded size back into params, so each case must set its own: 129
        // goes in and 256 comes out.
        params.rx_size = c.size;
        open();
        EXPECT_EQ(BUFCFG, c.bufcfg) << c.size;
        EXPECT_EQ(params.rx_size, c.rounded) << c.size;
    }
}

TEST_F(Emac, LanSettingsProgramControllerAndPhy)
{
    const uint8_t auto_phy = EPHYCTL0_EPHYEN | EPHYCTL0_EPHYIEN;
    // Two rows show combined bits. 0x0040 alone rejects broadcasts, but 0x0060 yields only
    // RXCTS_PROM, so promiscuous mode wins. 0x0018 differs from 0x001A only in lacking bit 0x0002,
    // and without it neither NETCTL_FDX nor RXCTS_RFCE is set.
    static const struct {
        uint16_t settings;
        uint8_t netctl, rxcts, ephyctl0;
        // Only the bits named in these masks are compared; a zero mask checks nothing.
        uint16_t phy_set, phy_clear;  // PHY control register bits written
    } cases[] = {
        {0x0000, NETCTL_EMACE, 0, auto_phy, 0x0200, 0},
        {0x0022, NETCTL_EMACE, RXCTS_PROM, auto_phy | EPHYCTL0_ANDIS, 0x2000, 0x0100},
        {0x001A, NETCTL_EMACE | NETCTL_FDX, RXCTS_RFCE, auto_phy | EPHYCTL0_ANDIS, 0x2100, 0},
        {0x0015, NETCTL_EMACE, 0, auto_phy | EPHYCTL0_ANDIS | EPHYCTL0_LEDEN, 0, 0x2100},
        {0x0018, NETCTL_EMACE, 0, auto_phy, 0x0200, 0},  // full duplex needs a fixed speed
        {0x0040, NETCTL_EMACE, RXCTS_BCREJ, auto_phy, 0x0200, 0},
        {0x0060, NETCTL_EMACE, RXCTS_PROM, auto_phy, 0x0200, 0},
        {0x0080, NETCTL_EMACE, RXCTS_CONMC, auto_phy, 0x0200, 0},
        {0x0100, NETCTL_EMACE | NETCTL_MLB, 0, auto_phy, 0x0200, 0},
        {0x0200, NETCTL_EMACE | NETCTL_EXTPHY, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        boot();
        open(c.settings);
        EXPECT_EQ(NETCTL, c.netctl) << std::hex << c.settings;
        EXPECT_EQ(RXCTS, c.rxcts) << std::hex << c.settings;
        EXPECT_EQ(EPHYCTL0, c.ephyctl0) << std::hex << c.settings;
        if (c.settings & ETH_EXTERNAL_PHY) {
            EXPECT_EQ(MWDATA, 0) << "no PHY access with an external PHY";
            EXPECT_EQ(EPHYCTL1, 0);
        } else {
            // The last PHY write is the control register.
            EXPECT_EQ(MWDATA & c.phy_set, c.phy_set) << std::hex << c.settings;
            EXPECT_EQ(MWDATA & c.phy_clear, 0) << std::hex << c.settings;
            EXPECT_EQ(EPHYCTL1, EPHY_ADDRESS);
        }
    }
}

TEST_F(Emac, OpenSetsAddressFilterAndInterrupts)
{
    open();
    EXPECT_EQ(0, memcmp(MACAD, device_mac, 6));
    EXPECT_EQ(ETCTL, ETCTL_FARP | ETCTL_FIPV4);
    EXPECT_EQ(IMASK, 0xBF32);
    EXPECT_EQ(device_open(DEVICE_ETHERNET, 0, &params), handle);  // already open

    boot();
    // Filter 0x1F arrives in ETCTL as 0x9F: the driver adds 0x80 to it, and ether_type goes to
    // ETYPE.
    params.frame_filter = 0x1F;
    params.ether_type = 0x88B5;
    open();
    EXPECT_EQ(ETCTL, 0x9F);
    EXPECT_EQ(ETYPE, 0x88B5);
}

TEST_F(Emac, ShortFramesArePaddedToSixtyBytes)
{
    open();
    // Fills the buffer with 0xFF first, so zeros found later at bytes 40 to 59 must come from the
    // padding and not from an unused buffer.
    std::vector<uint8_t> ones(60, 0xFF);
    ASSERT_EQ(driver_write(handle, ones.data(), 60), 60);
    // A null pointer with length 0 ends the frame, sends it and answers the length sent.
    ASSERT_EQ(driver_write(handle, nullptr, 0), 60);

    std::vector<uint8_t> bytes(40, 0x11);
    ASSERT_EQ(driver_write(handle, bytes.data(), 40), 40);
    EXPECT_EQ(driver_write(handle, nullptr, 0), 60);
    // TXEFP holds the index of the last byte, one less than the length.
    EXPECT_EQ(TXEFP, 59);
    EXPECT_EQ(TXCTS, 1);
    uint8_t *sent = tx_start();
    EXPECT_EQ(sent[39], 0x11);
    for (int i = 40; i < 60; i++)
        EXPECT_EQ(sent[i], 0) << i;

    // The next write starts a new frame at the start of the buffer.
    ASSERT_EQ(driver_write(handle, "ab", 2), 2);
    EXPECT_EQ(sent[0], 'a');
    std::vector<uint8_t> more(98, 0x22);
    ASSERT_EQ(driver_write(handle, more.data(), 98), 98);
    EXPECT_EQ(driver_write(handle, nullptr, 0), 100);
    EXPECT_EQ(TXEFP, 99);

    EXPECT_EQ(driver_write(handle, nullptr, 0), 0);  // nothing assembled, nothing sent
}

// A refused write adds nothing: 1000 + 600 would pass 1536, and the frame stays at 1000. The next
// 100 bytes are taken although they bring it to 1100, above the 1024 in params; from then on even
// one byte is refused, with 436 bytes of buffer left.
TEST_F(Emac, WritesStopAtTheLimitAndTheBufferEnd)
{
    open();
    std::vector<uint8_t> bytes(1000, 0x33);
    ASSERT_EQ(driver_write(handle, bytes.data(), 1000), 1000);
    EXPECT_EQ(driver_write(handle, bytes.data(), 600), 0);  // past the 1536-byte buffer
    EXPECT_EQ(driver_write(handle, bytes.data(), 100), 100);
    EXPECT_EQ(driver_write(handle, bytes.data(), 1), 0);  // at the size limit
    // A zero length with a real pointer does not send: the 1100 bytes are still there for the next
    // call.
    EXPECT_EQ(driver_write(handle, bytes.data(), 0), 0);
    EXPECT_EQ(driver_write(handle, nullptr, 0), 1100);
}

TEST_F(Emac, FramesFillBuffersAAndBAlternately)
{
    open();
    std::vector<uint8_t> a = frame(64, 0xA0), b = frame(70, 0xB0);
    ASSERT_EQ(sim_emac_receive(a.data(), 64), 1);
    EXPECT_EQ(IMASK & IEVENT_RXACIF, 0);  // masked until released
    EXPECT_EQ(RXAEFP, 0);
    ASSERT_EQ(sim_emac_receive(b.data(), 70), 1);
    EXPECT_EQ(events(), (std::vector<uint8_t>{0xF4, 0xF3}));

    uint8_t *address = nullptr;
    EXPECT_EQ(driver_rx_buffer(handle, 0, &address), 64);
    EXPECT_EQ(0, memcmp(address, a.data(), 64));
    EXPECT_EQ(driver_rx_buffer(handle, 1, &address), 70);
    EXPECT_EQ(0, memcmp(address, b.data(), 70));

    // Releasing A writes its flag to IEVENT and unmasks its interrupt. B has not been released, so
    // its bit stays out of IMASK.
    EXPECT_EQ(driver_rx_release(handle, 0), 0);
    EXPECT_EQ(IEVENT, IEVENT_RXACIF);
    EXPECT_EQ(IMASK, 0xBF32 & ~IEVENT_RXBCIF);
    EXPECT_EQ(driver_rx_buffer(handle, 0, &address), 0);
}

TEST_F(Emac, RxNextTakesBuffersInTurnUntilOneIsEmpty)
{
    open();
    // eth_rx_next takes no handle and uses this global, so it must be set first.
    eth_handle = handle;
    std::vector<uint8_t> a = frame(64, 0xA0), b = frame(70, 0xB0);
    sim_emac_receive(a.data(), 64);
    sim_emac_receive(b.data(), 70);

    // The event goes in and out: it chooses the buffer to look at, and after a frame is taken it
    // names the other one. With an empty buffer it stays as it was. The result is the buffer index
    // to release, or -1.
    uint8_t event = ETH_EVENT_RX_A;
    EthFrame f = {0, nullptr};
    ASSERT_EQ(eth_rx_next(&event, &f), 0);
    EXPECT_EQ(f.length, 64);
    EXPECT_EQ(f.frame[12], 0xA0);
    EXPECT_EQ(event, ETH_EVENT_RX_B);
    driver_rx_release(handle, 0);
    ASSERT_EQ(eth_rx_next(&event, &f), 1);
    EXPECT_EQ(f.length, 70);
    EXPECT_EQ(f.frame[12], 0xB0);
    EXPECT_EQ(event, ETH_EVENT_RX_A);
    driver_rx_release(handle, 1);
    EXPECT_EQ(eth_rx_next(&event, &f), -1);  // buffer A is empty
    EXPECT_EQ(event, ETH_EVENT_RX_A);

    event = ETH_EVENT_RX_B;
    EXPECT_EQ(eth_rx_next(&event, &f), -1);
    EXPECT_EQ(event, ETH_EVENT_RX_B);
    // Taking two frames has not moved this counter, whereas an overrun does raise it, as the next
    // test shows.
    EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_RX), 0u);
}

TEST_F(Emac, RxNextCountsOverrunsAndOtherEvents)
{
    open();
    eth_handle = handle;
    EthFrame f = {0, nullptr};
    uint8_t event = ETH_EVENT_RX_OVERRUN;
    EXPECT_EQ(eth_rx_next(&event, &f), -1);
    EXPECT_EQ(eth_stats_get(ETH_STATS_RX_OVERRUNS), 1u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_RX), 1u);
    event = ETH_EVENT_LATE_COLLISION;
    EXPECT_EQ(eth_rx_next(&event, &f), -1);
    EXPECT_EQ(eth_stats_get(ETH_STATS_OTHER_EVENTS), 1u);
    EXPECT_EQ(eth_stats_get(ETH_STATS_TOTAL_RX), 1u);
}

TEST_F(Emac, ControllerEventsArePostedToTheEthernetTask)
{
    open();
    static const struct {
        uint16_t flag;
        uint8_t event;
    } cases[] = {
        {IEVENT_LCIF, 0xFB}, {IEVENT_ECIF, 0xFA},  {IEVENT_BREIF, 0xF9},
        {IEVENT_RXAOIF, 0xF8}, {IEVENT_RXEIF, 0xF7}, {IEVENT_RFCIF, 0xF6},
    };
    for (const auto &c : cases) {
        emac_error_interrupt(c.flag);
        EXPECT_EQ(IEVENT, c.flag);
        EXPECT_EQ(events(), std::vector<uint8_t>{c.event}) << std::hex << c.flag;
    }
}

// Where several bits of r16 are set, one decides: 0x48 gives the same event as 0x08, 0x60 the same
// as 0x40, and 0x06 the same as 0x04. With 0x08, bit 0x2000 of r17 also turns on full duplex:
// 0x2400 and 0x0400 both give 0xD7, but only the first sets NETCTL_FDX.
TEST(Ephy, EventTable)
{
    static const struct {
        uint16_t r16, r17;
        uint8_t event;
        bool fdx;
    } cases[] = {
        {0x08, 0x4400, 0xFD, false}, {0x08, 0x0000, 0xD8, false},
        {0x08, 0x2400, 0xD7, true},  {0x08, 0x2500, 0xD7, true},
        {0x08, 0x0500, 0xD6, false}, {0x08, 0x0400, 0xD7, false},
        {0x48, 0x0000, 0xD8, false}, {0x40, 0x4000, 0xD5, false},
        {0x60, 0x0000, 0xD5, false}, {0x20, 0x0000, 0xD0, false},
        {0x10, 0x5000, 0xFD, false}, {0x10, 0x1000, 0xFF, false},
        {0x10, 0x0000, 0xFE, false}, {0x04, 0x0000, 0xD4, false},
        {0x02, 0x0000, 0xD3, false}, {0x01, 0x0000, 0xD2, false},
        {0x06, 0x0000, 0xD4, false}, {0x00, 0xFFFF, 0x00, false},
        {0x80, 0x0000, 0x00, false},
    };
    for (const auto &c : cases) {
        // ephy_event reports full duplex through this register, so a bit left by an earlier case
        // would pass for this one's result.
        NETCTL = 0;
        EXPECT_EQ(ephy_event(c.r16, c.r17), c.event) << std::hex << c.r16 << " " << c.r17;
        EXPECT_EQ((NETCTL & NETCTL_FDX) != 0, c.fdx) << std::hex << c.r16 << " " << c.r17;
    }
}

TEST_F(Emac, PhyInterruptReportsTheLinkUpOnTheSimulator)
{
    open();
    // Cleared so that the flag found afterwards must have been written by the handler.
    EPHYSR = 0;
    ephy_interrupt();
    EXPECT_EQ(EPHYSR, EPHYSR_EPHYIF);
    EXPECT_EQ(events(), std::vector<uint8_t>{0xFF});
}
