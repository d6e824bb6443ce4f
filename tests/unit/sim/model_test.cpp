// The register model driven through its registers and host interfaces, with
// small stand-ins for the firmware's interrupt routines and identity.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "sim/peripherals.h"
#include "sim/registers.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

// The firmware side of the UART and EMAC contracts, as the drivers keep it.
static std::deque<uint8_t> sci0_queue;
static std::vector<uint8_t> sci0_received;
static int rx_a_calls, rx_b_calls, tx_done_calls;

// Stands in for the SCI0 interrupt routine and serves both directions in one call. A received byte
// (RDRF, 0x20) is stored and its flag cleared. When the transmitter is empty (TDRE, 0x80) and TIE
// is on, the next queued byte goes out.
static void test_sci0()
{
    if (SCI0SR1 & 0x20) {
        sci0_received.push_back(SCI0DRL);
        SCI0SR1 &= ~0x20;
    }
    if ((SCI0SR1 & 0x80) && (SCI0CR2 & 0x80)) {
        if (sci0_queue.empty()) {
            // With nothing left to send, TIE goes off, so the empty transmitter stops asking for
            // bytes.
            SCI0CR2 &= ~0x80;
        } else {
            SCI0DRL = sci0_queue.front();
            sci0_queue.pop_front();
            SCI0SR1 &= ~0x80;
            // Tells the model that SCI0DRL now holds a byte to send; the register is a plain
            // variable and cannot signal the write itself.
            sim_uart_tx_pending[0] = 1;
        }
    }
}
static void test_rx_a() { rx_a_calls++; }
static void test_rx_b() { rx_b_calls++; }
static void test_tx_done() { tx_done_calls++; }

static uint8_t identity_dhcp_state;
static void test_identity(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state)
{
    const uint8_t i[4] = {192, 168, 0, 3};
    const uint8_t m[6] = {0x00, 0x04, 0x9F, 0x00, 0xAB, 0x2B};
    memcpy(ip, i, 4);
    memcpy(mac, m, 6);
    *dhcp_state = identity_dhcp_state;
}

static const SimFirmware test_firmware = {nullptr, nullptr, nullptr, test_identity, nullptr,
                                           nullptr, nullptr};

class Model : public ::testing::Test {
protected:
    uint8_t report[10000] = {};
    // The model writes received frames straight into these arrays, so they have to live as long as
    // frames can arrive. Each SetUp hands over the new fixture's own.
    uint8_t tx[SIM_EMAC_BUFFER_SIZE], rx_a[SIM_EMAC_BUFFER_SIZE], rx_b[SIM_EMAC_BUFFER_SIZE];

    void SetUp() override
    {
        sim_init_peripherals(SIM_PORTS_ALL_HIGH);
        sim_interrupt_attach(VECTOR_SCI0, test_sci0);
        sim_interrupt_attach(VECTOR_EMAC_RX_A, test_rx_a);
        sim_interrupt_attach(VECTOR_EMAC_RX_B, test_rx_b);
        sim_interrupt_attach(VECTOR_EMAC_TX_DONE, test_tx_done);
        sim_firmware_attach(&test_firmware);
        sim_emac_buffers(tx, rx_a, rx_b);
        // Uses up the port report that follows a reset, so a test sees only the changes it makes
        // itself.
        settle();
    }
    // Builds reports until the ports are reported and nothing else is due.
    void settle()
    {
        // Clearing after each report matters: entries() stops at a zero type byte, and a shorter
        // report would otherwise run on into the remains of a longer one. The last call builds
        // nothing, so the buffer ends up all zero.
        while (sim_build_report(report))
            memset(report, 0, sizeof report);
    }
    // The entries of the last report as (type, data) pairs.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> entries()
    {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        // An entry is a type byte, a length byte and that many data bytes. With a length of 7 the
        // next entry starts 9 bytes further on.
        for (size_t at = 0; report[at]; at += report[at + 1] + 2u)
            out.push_back({report[at], std::vector<uint8_t>(report + at + 2,
                                                            report + at + 2 + report[at + 1])});
        return out;
    }
    void send_burst(size_t n)
    {
        for (size_t i = 0; i < n; i++)
            sci0_queue.push_back((uint8_t)i);
        SCI0CR2 |= 0x80;  // TIE: the model's next TDRE asks for the first byte
        // If TDRE is already set, this call sends the first byte at once; if not, it does nothing
        // and the model's next interrupt starts the burst.
        test_sci0();
    }
    uint32_t data_count(uint8_t type)
    {
        // The count is the entry's first four data bytes, highest first: 0, 0, 0, 3 means 3. A
        // report without the entry counts as 0.
        for (auto &e : entries())
            if (e.first == type)
                return (uint32_t)e.second[0] << 24 | e.second[1] << 16 | e.second[2] << 8 |
                       e.second[3];
        return 0;
    }
};

TEST_F(Model, EmptyReportWritesNothing)
{
    EXPECT_EQ(sim_build_report(report), 0);
    EXPECT_EQ(report[0], 0);
}

TEST_F(Model, EntriesInTheirOrderByteByByte)
{
    const uint16_t word0 = 0x2020, word1 = 0x0014;
    sim_network_status_changed();
    // UART 1 is asked before UART 0 here and in the settings below, so the expected order can only
    // come from the report builder, not from the calls.
    sim_uart_line_request(1, SIM_LINE_BREAK_OFF);
    sim_uart_line_request(0, SIM_LINE_BREAK_ON);
    sim_uart_line_request(0, SIM_LINE_RTS_ASSERT);
    sim_uart_settings(1, 19290, &word1);
    sim_uart_settings(0, 115200, &word0);
    send_burst(3);
    PTG = 0x01;
    DDRG = 0x01;  // a port change

    ASSERT_EQ(sim_build_report(report), 1);
    auto e = entries();
    std::vector<uint8_t> types;
    for (auto &x : e)
        types.push_back(x.first);
    EXPECT_EQ(types, (std::vector<uint8_t>{1, 3, 15, 2, 7, 8, 11, 14}));
    // 115200 is 0x0001C200, sent highest byte first, followed by the settings word 0x2020.
    EXPECT_EQ(e[0].second, (std::vector<uint8_t>{0, 1, 0xC2, 0x00, 0x20, 0x20, 0}));
    EXPECT_EQ(e[1].second, (std::vector<uint8_t>{0, 0, 0x4B, 0x5A, 0x00, 0x14, 0}));
    EXPECT_EQ(e[2].second, (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(e[3].second, (std::vector<uint8_t>{0, 0, 0, 3, 0, 0, 0, 0, 0}));
    // Compared by length, since the first byte is 0 and a string comparison would stop there.
    EXPECT_EQ(0, memcmp(sim_uart_collected(0), "\x00\x01\x02", 3));
    // The ports entry is 11 records of 12 bytes, indexed by port number.
    ASSERT_EQ(e[4].second.size(), 132u);
    const uint8_t *g = e[4].second.data() + PORT_G * 12;
    EXPECT_EQ(g[3], 0xFF);  // output bit 0 written 1, inputs read the latch
    EXPECT_EQ(g[7], 0x01);
    EXPECT_EQ(e[5].second, (std::vector<uint8_t>{0}));
    EXPECT_EQ(e[6].second, (std::vector<uint8_t>{0}));
    std::string text(e[7].second.begin(), e[7].second.end());
    EXPECT_EQ(text, "192.168.0.3 : 00-04-9f-00-ab-2b");
}

TEST_F(Model, NetworkTextSuffixFollowsTheDhcpState)
{
    // One state bit picks the suffix. 0x03 has two bits set, matches no case and gets none.
    struct { uint8_t state; const char *suffix; } cases[] = {
        {0x00, ""}, {0x01, " (Resolving)"}, {0x10, " (Resolving)"}, {0x20, " (Resolved)"},
        {0x40, " (Rebinding)"}, {0x80, " (Rebinding)"}, {0x03, ""},
    };
    for (auto &c : cases) {
        identity_dhcp_state = c.state;
        char text[64];
        uint8_t n = sim_network_text(text);
        // The returned length bounds the text, so the check does not lean on a terminator.
        EXPECT_EQ(std::string(text, n), std::string("192.168.0.3 : 00-04-9f-00-ab-2b") + c.suffix)
            << int(c.state);
    }
}

TEST_F(Model, UartBudgetPacesABurstOverTicks)
{
    const uint16_t word = 0;
    sim_uart_settings(0, 19290, &word);  // 66 characters per tick
    // Gets the settings entry out of the way, so the next two reports hold the burst alone.
    settle();
    send_burst(100);
    ASSERT_EQ(sim_build_report(report), 1);
    EXPECT_EQ(data_count(REPORT_UART0_DATA), 66u);
    memset(report, 0, sizeof report);
    ASSERT_EQ(sim_build_report(report), 1);
    EXPECT_EQ(data_count(REPORT_UART0_DATA), 34u);
    // The second report collects from index 0 again: the 66 bytes 0 to 65 are gone, and index 33
    // holds 66 + 33 = 99.
    EXPECT_EQ(sim_uart_collected(0)[33], 99);
}

TEST_F(Model, SlowRatesStillSendOneCharacterPerTick)
{
    // Scaled from 66 characters at 19290 baud, 300 baud gives about 1.03 and 579 about 1.98; both
    // send one, as the fraction is dropped.
    for (uint32_t baud : {300u, 579u}) {
        const uint16_t word = 0;
        sim_uart_settings(0, baud, &word);
        settle();
        send_burst(2);
        ASSERT_EQ(sim_build_report(report), 1);
        EXPECT_EQ(data_count(REPORT_UART0_DATA), 1u) << baud;
        memset(report, 0, sizeof report);
        // Sends the second byte, so the next rate starts with an empty queue.
        settle();
    }
}

TEST_F(Model, LoopbackAlsoReceivesWhatIsSent)
{
    const uint16_t word = 0;
    sim_uart_settings(0, 115200, &word);
    SCI0CR1 = 0x80;  // LOOPS
    send_burst(4);
    // In loopback each byte sent also comes back through RDRF, so test_sci0 fills sci0_received
    // from its own burst.
    sim_build_report(report);
    EXPECT_EQ(sci0_received.size(), 4u);
}

TEST_F(Model, UartReceiveRaisesOneInterruptPerByte)
{
    const uint8_t bytes[] = {'a', 'b', 'c'};
    // Without the receiver enabled the bytes would be dropped, as the next test shows.
    SCI0CR2 |= 0x04;  // RE
    sim_uart_receive(0, bytes, 3);
    EXPECT_EQ(sci0_received, (std::vector<uint8_t>{'a', 'b', 'c'}));
    sim_uart_receive(2, bytes, 3);  // no SCI: dropped
    EXPECT_EQ(sci0_received.size(), 3u);
}

TEST_F(Model, ByteArrivingWhileTheReceiverIsOffIsDropped)
{
    const uint8_t stray = 'z';
    sim_uart_receive(0, &stray, 1);
    EXPECT_TRUE(sci0_received.empty());
    EXPECT_FALSE(SCI0SR1 & 0x20);  // RDRF

    // The port opened later sends first: nothing of the stray byte comes back.
    const uint16_t word = 0;
    sim_uart_settings(0, 115200, &word);
    SCI0CR2 |= 0x04 | 0x08;  // RE, TE
    send_burst(2);
    sim_build_report(report);
    EXPECT_TRUE(sci0_received.empty());
    // Received and sent bytes share SCI0DRL. The burst was 0, 1, so a 1 here shows that the stray
    // byte did not overwrite it.
    EXPECT_EQ(SCI0DRL, 1);  // what the device wrote last
}

TEST_F(Model, EmacAcceptance)
{
    const uint8_t own[6] = {0x02, 0, 0, 0, 0, 3};
    memcpy(MACAD, own, 6);
    // The cases come in pairs around each rule. Promiscuous mode lifts the address check only: a
    // frame from the device's own address is still refused, even a broadcast, and so is one
    // shorter than the 14-byte Ethernet header.
    struct { const char *what; uint8_t dest[6]; uint8_t src[6]; uint16_t length; bool prom;
             int accepted; } cases[] = {
        {"to us", {0x02, 0, 0, 0, 0, 3}, {0x02, 0, 0, 0, 0, 9}, 60, false, 1},
        {"broadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x02, 0, 0, 0, 0, 9}, 60, false, 1},
        {"to another", {0x02, 0, 0, 0, 0, 4}, {0x02, 0, 0, 0, 0, 9}, 60, false, 0},
        {"to another, promiscuous", {0x02, 0, 0, 0, 0, 4}, {0x02, 0, 0, 0, 0, 9}, 60, true, 1},
        {"our own, promiscuous", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x02, 0, 0, 0, 0, 3}, 60,
         true, 0},
        {"13 bytes", {0x02, 0, 0, 0, 0, 3}, {0x02, 0, 0, 0, 0, 9}, 13, false, 0},
        {"13 bytes, promiscuous", {0x02, 0, 0, 0, 0, 3}, {0x02, 0, 0, 0, 0, 9}, 13, true, 0},
        {"empty, promiscuous", {0x02, 0, 0, 0, 0, 3}, {0x02, 0, 0, 0, 0, 9}, 0, true, 0},
        {"14 bytes, promiscuous", {0x02, 0, 0, 0, 0, 4}, {0x02, 0, 0, 0, 0, 9}, 14, true, 1},
        {"longer than a buffer", {0x02, 0, 0, 0, 0, 3}, {0x02, 0, 0, 0, 0, 9}, 1537, false, 0},
    };
    for (auto &c : cases) {
        // Larger than the longest length tried, 1537, so each case stays inside the array.
        uint8_t frame[1600] = {};
        memcpy(frame, c.dest, 6);
        memcpy(frame + 6, c.src, 6);
        RXCTS = c.prom ? 0x04 : 0;
        EXPECT_EQ(sim_emac_receive(frame, c.length), c.accepted) << c.what;
    }
}

TEST_F(Model, EmacFillsBuffersAlternately)
{
    memset(MACAD, 0x02, 6);
    IMASK = 0x0200;  // only buffer A's interrupt enabled
    // A broadcast, accepted whatever the station address. Byte 14, the first after the header, is
    // the mark that tells the frames apart.
    uint8_t frame[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 0x08, 0x06, 0x55};
    ASSERT_EQ(sim_emac_receive(frame, 64), 1);
    EXPECT_EQ(RXAEFP, 64);
    EXPECT_EQ(rx_a[14], 0x55);
    frame[14] = 0x66;
    ASSERT_EQ(sim_emac_receive(frame, 60), 1);
    EXPECT_EQ(RXBEFP, 60);
    EXPECT_EQ(rx_b[14], 0x66);
    // Both receive events are flagged although only buffer A's is enabled: the mask holds back the
    // interrupt, not the flag.
    EXPECT_EQ(IEVENT, 0x0300);
    EXPECT_EQ(rx_a_calls, 1);
    EXPECT_EQ(rx_b_calls, 0);
    frame[14] = 0x77;  // buffer A again, overwriting the frame not yet taken
    ASSERT_EQ(sim_emac_receive(frame, 61), 1);
    EXPECT_EQ(RXAEFP, 61);
    EXPECT_EQ(rx_a[14], 0x77);
}

TEST_F(Model, PinInputsToggleAndOutputsDoNot)
{
    DDRA = 0x0F;
    PORTA = 0x00;
    settle();
    uint8_t before = PORTA;
    // Pins are numbered from the top bit down here: index 0 is bit 7, and index 1 on port B below
    // is bit 6, which gives 0xBF.
    sim_port_input(PORT_A, 0, SIM_PIN_TOGGLE);  // bit 7, an input
    // A host input is checked only once a report has been built, and the change it makes is itself
    // reported.
    sim_build_report(report);
    EXPECT_EQ(PORTA, before ^ 0x80);
    EXPECT_EQ(report[0], REPORT_PORTS);
    sim_port_input(PORT_A, 0, SIM_PIN_TOGGLE);
    settle();
    EXPECT_EQ(PORTA, before);
    sim_port_input(PORT_A, 7, SIM_PIN_TOGGLE);  // bit 0, an output
    settle();
    EXPECT_EQ(PORTA & 0x01, 0);
    sim_port_input(PORT_B, 1, SIM_PIN_LOW);
    settle();
    EXPECT_EQ(PORTB, 0xBF);
}

TEST_F(Model, OwnershipMasksAndFunctionTable)
{
    SCI1CR2 = 0x0C;  // TE and RE
    settle();
    EXPECT_EQ(sim_pin_owners(PORT_S, nullptr), 0x0C);
    // This table is indexed by bit number, unlike sim_port_input: bits 2 and 3 are the 0x0C owned
    // by SCI1.
    EXPECT_EQ(sim_pin_function[PORT_S][2], 2);
    EXPECT_EQ(sim_pin_function[PORT_S][3], 2);
    EXPECT_EQ(sim_pin_function[PORT_S][1], 0);
    NETCTL = 0x08;  // external PHY
    settle();
    EXPECT_EQ(sim_pin_owners(PORT_H, nullptr), 0x7F);
    EXPECT_EQ(sim_pin_function[PORT_H][0], 3);
    EXPECT_EQ(sim_pin_function[PORT_H][7], 0);
    // Two bits per channel, channel 7 on top: 0x40 belongs to channel 7 and 0x01 to channel 4, so
    // the owned pins are 0x80 | 0x10 = 0x90.
    TCTL1 = 0x41;  // channels 7 and 4
    EXPECT_EQ(sim_pin_owners(PORT_T, nullptr), 0x90);
    // An owned output reads 0 whatever the firmware wrote.
    DDRS = 0x08;
    // Bit 3 still belongs to SCI1, whose TE was set at the start of this test.
    PTS = 0x08;
    settle();
    EXPECT_EQ(PTS & 0x08, 0);
}

TEST_F(Model, PortAdReadsTheLatchOutsideItsMask)
{
    sim_port_input(PORT_AD, 2, SIM_PIN_LOW);  // bit 5
    settle();
    // Pin index 2 is bit 7 - 2 = 5, and 0xFF without 0x20 is 0xDF.
    EXPECT_EQ(PORTAD, 0xDF);
    ATDDIEN = 0x20;
    sim_port_input(PORT_AD, 2, SIM_PIN_HIGH);  // masked: no change
    settle();
    EXPECT_EQ(PORTAD & 0x20, 0);
}

TEST_F(Model, TransmitCompletesAtOnceWithItsInterruptWhenEnabled)
{
    sim_emac_transmit(60);
    EXPECT_EQ(IEVENT & IEVENT_TXCIF, IEVENT_TXCIF);
    EXPECT_EQ(tx_done_calls, 0);  // masked
    // Clears the flag of the first frame, so that the check below can only see the second.
    IEVENT = 0;
    IMASK = IEVENT_TXCIF;
    sim_emac_transmit(60);
    EXPECT_EQ(IEVENT & IEVENT_TXCIF, IEVENT_TXCIF);
    EXPECT_EQ(tx_done_calls, 1);
}

// A management frame as the driver starts it.
static uint16_t mii(uint8_t command, uint8_t reg, uint16_t value = 0)
{
    // Cleared first, so that the completion flag checked below belongs to this command. The
    // address, register and value must be in place before sim_mii_command runs; the result means
    // something only for a read.
    IEVENT = 0;
    MPADR = 5;
    MRADR = reg;
    MWDATA = value;
    MCMST = command;
    sim_mii_command();
    EXPECT_EQ(IEVENT & IEVENT_MMCIF, IEVENT_MMCIF);
    return MRDATA;
}

TEST_F(Model, PhyAnswersThatTheLinkCameUpAt100)
{
    EXPECT_EQ(mii(MCMST_OP_READ, PHY_INTERRUPT_CONTROL), PHY_INT_LCIF);
    EXPECT_EQ(mii(MCMST_OP_READ, PHY_PROPRIETARY_STATUS), PHY_PSTAT_SPD);
    // Enabling the interrupts leaves the flag; the status cannot be written.
    mii(MCMST_OP_WRITE, PHY_INTERRUPT_CONTROL, 0x7FFF);
    // Of the 0x7FFF written, the upper byte is kept; the low byte still shows only the link-change
    // flag.
    EXPECT_EQ(mii(MCMST_OP_READ, PHY_INTERRUPT_CONTROL), 0x7F00 | PHY_INT_LCIF);
    mii(MCMST_OP_WRITE, PHY_PROPRIETARY_STATUS, 0);
    EXPECT_EQ(mii(MCMST_OP_READ, PHY_PROPRIETARY_STATUS), PHY_PSTAT_SPD);
    // A write with the read bit of the last read still set is a write.
    mii(MCMST_OP_READ | MCMST_OP_WRITE, PHY_CONTROL, PHY_CONTROL_RESTART_AN);
    EXPECT_EQ(mii(MCMST_OP_READ, PHY_CONTROL), PHY_CONTROL_RESTART_AN);
    // Without a command nothing happens.
    MRDATA = 0x1234;
    IEVENT = 0;
    MCMST = 0x0A;
    sim_mii_command();
    EXPECT_EQ(MRDATA, 0x1234);
    EXPECT_EQ(IEVENT, 0);
}

TEST_F(Model, PllLocksOnceSwitchedOn)
{
    // With the PLL off, waiting does not bring the lock.
    sim_pll_wait();
    EXPECT_EQ(CRGFLG & CRGFLG_LOCK, 0);
    PLLCTL = PLLCTL_PLLON;
    sim_pll_wait();
    EXPECT_EQ(CRGFLG & CRGFLG_LOCK, CRGFLG_LOCK);
}

// One flash command through the registers, as the driver gives it.
static uint8_t flash_command(uint8_t command, uint16_t address, uint16_t word)
{
    // Writing ones clears these two error flags. An error left by an earlier command would
    // otherwise be taken for this one's.
    FSTAT = FSTAT_PVIOL | FSTAT_ACCERR;
    sim_flash_registers_written();
    EXPECT_EQ(FSTAT & FSTAT_CBEIF, FSTAT_CBEIF);
    // The write to the array latches the address and word that the command will use, so it has to
    // come before the launch.
    sim_flash_bus_write(address, word);
    FCMD = command;
    // Writing a one to CBEIF launches the command in FCMD. The model finishes it within the call
    // below, so both flags are set right after.
    FSTAT = FSTAT_CBEIF;
    sim_flash_registers_written();
    EXPECT_EQ(FSTAT & (FSTAT_CBEIF | FSTAT_CCIF), FSTAT_CBEIF | FSTAT_CCIF);
    return FSTAT & (FSTAT_PVIOL | FSTAT_ACCERR);
}

TEST_F(Model, FlashControllerRunsCommandsInsideTheWindowOnly)
{
    // No divider loaded yet: an access error.
    EXPECT_EQ(flash_command(FCMD_PROGRAM, 0x8000, 0x1234), FSTAT_ACCERR);
    EXPECT_EQ(sim_flash[0x8000], 0xFF);
    FCLKDIV = 0x50;
    EXPECT_EQ(flash_command(FCMD_PROGRAM, 0x8000, 0x1234), 0);
    // The read-back value carries FDIVLD as well, which the model adds once the divider is
    // written.
    EXPECT_EQ(FCLKDIV, FCLKDIV_FDIVLD | 0x50);
    // The high byte goes to the lower address.
    EXPECT_EQ(sim_flash[0x8000], 0x12);
    EXPECT_EQ(sim_flash[0x8001], 0x34);
    // Programming only clears bits.
    EXPECT_EQ(flash_command(FCMD_PROGRAM, 0x8000, 0xFF0F), 0);
    // Only ones can turn to zeros: 0x34 & 0x0F = 0x04.
    EXPECT_EQ(sim_flash[0x8001], 0x04);
    // The last word before the window and the first after it, an odd address, the sectors on both
    // sides, and a command code the model does not run.
    static const struct {
        uint8_t command;
        uint16_t address;
    } refused[] = {
        {FCMD_PROGRAM, 0x7FFE}, {FCMD_PROGRAM, 0xC000}, {FCMD_PROGRAM, 0x8003},
        {FCMD_SECTOR_ERASE, 0x7E00}, {FCMD_SECTOR_ERASE, 0xC000}, {0x41, 0x8000},
    };
    for (const auto &r : refused) {
        // A copy of all 64 KiB, so that a refused command that changed a byte anywhere would show.
        uint8_t before[0x10000];
        memcpy(before, sim_flash, sizeof before);
        EXPECT_EQ(flash_command(r.command, r.address, 0), FSTAT_ACCERR) << r.address;
        EXPECT_EQ(memcmp(before, sim_flash, sizeof before), 0) << r.address;
    }
    // 0x81FE is the last word of the 512-byte sector at 0x8000; any address in a sector erases the
    // whole of it, including the word programmed above.
    EXPECT_EQ(flash_command(FCMD_SECTOR_ERASE, 0x81FE, 0), 0);  // the old error is cleared
    for (uint16_t a = 0x8000; a < 0x8200; a++)
        ASSERT_EQ(sim_flash[a], 0xFF) << a;
}

TEST_F(Model, ResetReturnsEveryModuleToItsResetState)
{
    // Leave something behind in every module.
    memset(MACAD, 0x02, 6);
    uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(sim_emac_receive(frame, 60), 1);  // buffer B is next
    mii(MCMST_OP_WRITE, PHY_CONTROL, 0);
    const uint16_t word = 0x2020;
    sim_uart_settings(0, 115200, &word);
    sim_network_status_changed();
    COPCTL = 0x47;
    for (int tick = 0; tick < 19; tick++)
        ASSERT_EQ(sim_timer_tick(), 0);  // one tick short of the time-out
    // Latches an address and a word of 0 without launching anything, for the reset to forget.
    sim_flash_bus_write(0x8000, 0);

    sim_init_peripherals(SIM_PORTS_ALL_HIGH);
    sim_emac_buffers(tx, rx_a, rx_b);
    // The first report is a fresh start's: the ports alone.
    ASSERT_EQ(sim_build_report(report), 1);
    auto e = entries();
    // A single entry means the UART settings and the network change made before the reset are no
    // longer pending.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].first, REPORT_PORTS);
    memset(MACAD, 0x02, 6);
    ASSERT_EQ(sim_emac_receive(frame, 60), 1);
    // The frame lands in buffer A again; without the reset of the alternation it would have gone
    // to B.
    EXPECT_EQ(RXAEFP, 60);
    EXPECT_EQ(RXBEFP, 0);
    EXPECT_EQ(mii(MCMST_OP_READ, PHY_CONTROL),
              PHY_CONTROL_100 | PHY_CONTROL_ANE | PHY_CONTROL_FULL_DUPLEX);
    COPCTL = 0x47;
    // Had the count of 19 survived the reset, this tick would be the one that times out.
    EXPECT_EQ(sim_timer_tick(), 0);  // the watchdog counts from 0 again
    // Nothing is latched: a launch without a write to the array fails.
    FCLKDIV = 0x50;
    FCMD = FCMD_PROGRAM;
    FSTAT = FSTAT_CBEIF;
    sim_flash_registers_written();
    EXPECT_EQ(FSTAT & FSTAT_ACCERR, FSTAT_ACCERR);
    // Had the latched 0 survived, this byte would now read 0x00.
    EXPECT_EQ(sim_flash[0x8000], 0xFF);
}
