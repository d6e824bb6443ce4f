// The serial driver on SCI1, driven through the driver framework on one side
// and the UART's registers on the other: received bytes come in through the
// model's receive path, the far end of the line takes transmitted bytes one
// at a time as the model's pacing does.
#include <gtest/gtest.h>

#include <string>

#include "chip/hw_target.h"
#include "chip/sci.h"
#include "kernel/driver.h"
#include "kernel/serial.h"
#include "kernel_fixture.h"
#include "sim/peripherals.h"
#include "sim/registers.h"

// The task starts in TASK_WAITING, so a wake-up by the driver shows as a change to TASK_WOKEN.
static const TaskEntry serial_table[] = {
    {"app", record_task, 69, 0, 0, TASK_WAITING},
    {0, 0, 0, 0, 0, 0},
};
static const char serial_list[] = {1, 'a', 0, 0};

class Serial : public ::testing::Test {
protected:
    uint8_t handle = 0;
    // Tests rely on the 64-byte receive buffer, the 256-byte transmit buffer, task 'a', and the
    // water levels of 80 and 20 percent. The levels round down: 51.2 becomes 51 characters and
    // 12.8 becomes 12.
    SerialParams params = {SERIAL_XON_XOFF, 64, 256, 1, 0, 0, 7, 'a', 80, 20};

    void SetUp() override
    {
        hw_init();
        kernel_boot(serial_table, serial_list);
    }

    // Opens both directions, then switches them on, because opening alone leaves the UART off. The
    // values stay in params, so a test can change one field and open again. A failed ASSERT_NE
    // leaves just this helper; the calling test goes on.
    void open(uint16_t settings, uint8_t terminator = 0, uint8_t escape = 0)
    {
        params.settings = settings;
        params.terminator = terminator;
        params.escape = escape;
        handle = device_open(DEVICE_SERIAL, SERIAL_OPEN_RX | SERIAL_OPEN_TX, &params);
        ASSERT_NE(handle, 0);
        driver_control(handle, SERIAL_CTL_RX_ON | SERIAL_CTL_TX_ON, 0);
    }

    void receive(const std::string &bytes)
    {
        sim_uart_receive(1, (const uint8_t *)bytes.data(), (uint16_t)bytes.size());
    }

    // The far end takes up to max characters off the line.
    std::string line(size_t max = 100000)
    {
        std::string out;
        while (out.size() < max && sim_uart_tx_pending[1]) {
            // The flag is cleared and the character read before the interrupt runs, because the
            // handler may load the next character and mark it pending again. Clearing afterwards
            // would lose that character and end the loop early.
            sim_uart_tx_pending[1] = 0;
            out += (char)SCI1DRL;
            SCI1SR1 |= SCISR1_TDRE;
            sci1_interrupt();
        }
        return out;
    }

    // Answers how many bytes the driver accepted, which is fewer than offered when the buffer
    // lacks room.
    uint16_t write(const std::string &bytes)
    {
        return driver_write(handle, bytes.data(), (uint16_t)bytes.size());
    }

    // n must not exceed the 300 bytes of the local buffer. The string is built from the returned
    // count, so zero bytes in the data survive.
    std::string read(uint16_t n)
    {
        char buffer[300];
        uint16_t got = driver_read(handle, buffer, n);
        return std::string(buffer, got);
    }

    uint8_t app_state() { return task_find('a')->state; }
};

TEST_F(Serial, OpenConfiguresTheUartAndReopensInPlace)
{
    EXPECT_EQ(SCI1CR2, 0);  // off until enabled
    open(SERIAL_XON_XOFF);
    EXPECT_EQ(SCI1BD, 81);
    EXPECT_EQ(SCI1CR1, 0);
    EXPECT_EQ(SCI1CR2, SCICR2_RE | SCICR2_RIE | SCICR2_TE | SCICR2_TIE);
    EXPECT_EQ(SCI1DRL, 0x55);

    // An unchanged heap after both reopenings shows that the existing buffers are reused.
    uint16_t heap = heap_used;
    EXPECT_EQ(device_open(DEVICE_SERIAL, SERIAL_OPEN_RX | SERIAL_OPEN_TX, &params), handle);
    params.settings = SERIAL_ODD | SERIAL_EVEN;
    params.rate_code = 5;
    // A modify applies the new rate and format and leaves the UART switched off, so the caller has
    // to enable it again.
    EXPECT_EQ(device_open(DEVICE_SERIAL, SERIAL_OPEN_MODIFY, &params), handle);
    EXPECT_EQ(heap_used, heap);  // the buffers are kept
    EXPECT_EQ(SCI1BD, 163);
    EXPECT_EQ(SCI1CR1, 0x13);
    EXPECT_EQ(SCI1CR2, 0);
    // With no control bits set, the call just answers the current settings.
    EXPECT_EQ(driver_control(handle, 0, 0), SERIAL_ODD | SERIAL_EVEN);

    params.channel = 2;
    EXPECT_EQ(device_open(DEVICE_SERIAL, SERIAL_OPEN_RX | SERIAL_OPEN_TX, &params), 0);
}

TEST_F(Serial, PlainCharactersAreStoredAndWakeTheTask)
{
    open(0);
    receive("hi");
    EXPECT_EQ(app_state(), TASK_WOKEN);
    EXPECT_EQ(driver_rx_count(handle), 2);
    EXPECT_EQ(read(10), "hi");
    EXPECT_EQ(read(10), "");
}

// Fifty characters stay below the level of 51, and the next one triggers XOFF. Thirteen more make
// exactly 64. Reading 52 leaves 12, which triggers XON; the read after that must not send a second
// one.
TEST_F(Serial, XoffAtTheHighWaterLevelAndXonAtTheLowWaterLevel)
{
    open(SERIAL_XON_XOFF);
    receive(std::string(50, 'x'));
    EXPECT_EQ(line(), "");
    receive("y");  // the 51st character: 80 % of 64
    EXPECT_EQ(line(), "\x13");
    receive(std::string(13, 'z'));  // the buffer fills; no second XOFF
    EXPECT_EQ(line(), "");
    EXPECT_EQ(driver_rx_count(handle), 64);

    EXPECT_EQ(read(52).size(), 52u);  // 12 held: 20 % of 64
    EXPECT_EQ(line(), "\x11");
    EXPECT_EQ(read(1).size(), 1u);
    EXPECT_EQ(line(), "");
}

TEST_F(Serial, XoffGoesOutAheadOfQueuedOutput)
{
    open(SERIAL_XON_XOFF);
    ASSERT_EQ(write("abcdef"), 6);  // 'a' is on its way
    receive(std::string(51, 'x'));
    // The literal is split because a hex escape takes in all the hex digits that follow, and 'b'
    // to 'f' are hex digits.
    EXPECT_EQ(line(), "a\x13"
                      "bcdef");
}

TEST_F(Serial, PeerXoffPausesOutputAndXonResumesIt)
{
    open(SERIAL_XON_XOFF);
    ASSERT_EQ(write("abcd"), 4);
    // Taking 'a' runs the interrupt, which loads 'b' into the UART. The XOFF that follows can
    // therefore hold back 'c' and 'd', but not 'b'.
    EXPECT_EQ(line(1), "a");
    receive("\x13");
    EXPECT_EQ(line(), "b");  // the character in progress completes
    // A paused transmitter still accepts data into its buffer, and XON later releases it in the
    // order written.
    EXPECT_EQ(write("e"), 1);
    EXPECT_EQ(line(), "");
    receive("\x11");
    EXPECT_EQ(line(), "cde");
    EXPECT_EQ(driver_rx_count(handle), 0);  // neither was stored

    receive("\x11");  // not paused: plain data
    EXPECT_EQ(read(5), "\x11");
}

// In message mode the receive count is of complete messages, not bytes, and a read gives nothing
// until the terminator arrives. The terminator is delivered as part of the message.
TEST_F(Serial, MessageModeDeliversWholeMessages)
{
    open(SERIAL_MESSAGE, '\r');
    receive("abc");
    EXPECT_EQ(app_state(), TASK_WAITING);  // no wake-up before the terminator
    EXPECT_EQ(driver_rx_count(handle), 0);
    EXPECT_EQ(read(4), "");
    receive("\r");
    EXPECT_EQ(app_state(), TASK_WOKEN);
    EXPECT_EQ(driver_rx_count(handle), 1);
    EXPECT_EQ(read(4), "abc\r");
    EXPECT_EQ(driver_rx_count(handle), 0);
}

// Here the terminator is not stored: "abc\r" is read back as the length 3 and three letters. The
// count drops once a message has been read to its end.
TEST_F(Serial, LengthPrefixPutsTheLengthBeforeEachMessage)
{
    open(SERIAL_MESSAGE | SERIAL_LENGTH_PREFIX, '\r');
    receive("\r");  // an empty message stores nothing
    EXPECT_EQ(driver_rx_count(handle), 0);
    receive("abc\rde\r");
    EXPECT_EQ(driver_rx_count(handle), 2);
    EXPECT_EQ(read(1), "\x03");
    EXPECT_EQ(read(3), "abc");
    EXPECT_EQ(driver_rx_count(handle), 1);
    EXPECT_EQ(read(1), "\x02");
    EXPECT_EQ(read(2), "de");
    EXPECT_EQ(read(1), "");
}

// Of the 70 letters, 62 (0x3E) are kept and the message is delivered cut short. Reading the length
// byte and the letters frees the space that "ok" then uses.
TEST_F(Serial, LengthPrefixOnAFullBufferDropsTheNextMessage)
{
    open(SERIAL_MESSAGE | SERIAL_LENGTH_PREFIX, '\r');
    // 1 length byte + 62 characters + the next length byte fill all 64.
    receive(std::string(70, 'a') + "\r");
    receive("lost\r");
    EXPECT_EQ(driver_rx_count(handle), 1);
    EXPECT_EQ(read(1), "\x3E");
    EXPECT_EQ(read(62), std::string(62, 'a'));
    receive("ok\r");  // room again
    EXPECT_EQ(read(1), "\x02");
    EXPECT_EQ(read(2), "ok");
}

TEST_F(Serial, ControlSwitchesTheLengthPrefixOnAnEmptyLayout)
{
    open(0);
    receive("junk");
    // Setting a terminator turns on both message mode and the length prefix. The buffered "junk"
    // must go, since its first byte would otherwise be read as a length.
    EXPECT_EQ(driver_control(handle, SERIAL_CTL_TERMINATOR, '\n'),
              SERIAL_MESSAGE | SERIAL_LENGTH_PREFIX);
    receive("ab\n");
    EXPECT_EQ(read(1), "\x02");
    EXPECT_EQ(read(2), "ab");
    EXPECT_EQ(driver_control(handle, SERIAL_CTL_NO_MESSAGES, 0), 0);
    receive("cd");
    EXPECT_EQ(read(10), "cd");
}

// An escape or terminator inside the data gets an escape before it. The terminator that ends the
// write stays bare, so the receiver can see the end of the message.
TEST_F(Serial, EscapeInsertionOnTransmit)
{
    open(SERIAL_ESCAPE_TX, '\r', 0x1B);
    write("\x1B" "a\rb\r");
    EXPECT_EQ(line(), "\x1B\x1B" "a\x1B\rb\r");  // the last terminator unescaped
}

// An escaped terminator is data, so the two '\r' characters make one message. The escapes that
// introduced a character are removed before storing.
TEST_F(Serial, EscapeRemovalOnReceive)
{
    open(SERIAL_ESCAPE_RX | SERIAL_MESSAGE, '\r', 0x1B);
    receive("a\x1B\r\x1B\x1B" "b\r");
    EXPECT_EQ(driver_rx_count(handle), 1);
    EXPECT_EQ(read(10), "a\r\x1B" "b\r");
}

// A null source writes nothing and answers the free room, or 0 if that is less than the length
// asked for. With 200 bytes held, 56 are free, short of 66; after 100 more have left, 156 are
// free.
TEST_F(Serial, NullWriteAsksForRoom)
{
    open(0);
    ASSERT_EQ(write(std::string(201, 'x')), 201);  // one is on its way
    EXPECT_EQ(driver_write(handle, nullptr, 66), 0);
    line(100);
    EXPECT_EQ(driver_write(handle, nullptr, 66), 156);
    EXPECT_EQ(write(std::string(300, 'y')), 156);  // cut to the room
}

TEST_F(Serial, RoomEventReachesTheWaitingTaskOnce)
{
    open(0);
    EXPECT_EQ(driver_control(handle, SERIAL_CTL_WAKE_TASK, SERIAL_SELECT_TX | 'a'), 0);
    TaskControl *app = task_find('a');
    // One of the 30 characters goes straight to the UART, leaving 29 held. Each one taken off the
    // line moves another out of the buffer, so 16 leave 13.
    ASSERT_EQ(write(std::string(30, 'x')), 30);
    line(16);  // 13 held
    EXPECT_EQ(driver_rx_count(app->queue_handle), 0);
    line(1);  // 12 held: the receive side's low-water level
    const uint8_t expected[5] = {0, 0, 'a', MSG_SRC_INTERRUPT, 0xDF};
    uint8_t message[5];
    ASSERT_EQ(driver_read(app->queue_handle, message, 5), 5);
    EXPECT_EQ(0, memcmp(message, expected, 5));
    line();
    EXPECT_EQ(driver_rx_count(app->queue_handle), 0);  // once
}

TEST_F(Serial, EchoCopiesReceivedCharactersWhileThereIsRoom)
{
    open(SERIAL_ECHO);
    receive("ab");
    EXPECT_EQ(line(), "ab");
    EXPECT_EQ(read(5), "ab");

    // The write is cut to the 256 free bytes before the first character moves to the UART, which
    // then leaves one byte free.
    ASSERT_EQ(write(std::string(300, 'x')), 256);  // one goes out at once
    ASSERT_EQ(write("x"), 1);                        // now full
    receive("c");                                    // no room for the echo
    EXPECT_EQ(line(), std::string(257, 'x'));
    EXPECT_EQ(read(5), "c");
}

// The characters are buffered, as the count of 3 shows, yet the task is not woken and a read
// returns none of them.
TEST_F(Serial, NoWakeModeNeitherWakesNorDeliversWithoutAMessage)
{
    open(SERIAL_NO_WAKE);
    receive("abc");
    EXPECT_EQ(app_state(), TASK_WAITING);
    EXPECT_EQ(read(5), "");
    EXPECT_EQ(driver_rx_count(handle), 3);
}

// Selector 0 flushes the receive buffer and 1 the transmit buffer. The flush has to send XON
// itself: with the buffer empty, no later read would pass the low-water level, and the peer would
// stay stopped.
TEST_F(Serial, FlushingAStoppedReceiverSendsXon)
{
    open(SERIAL_XON_XOFF);
    receive(std::string(51, 'x'));
    EXPECT_EQ(line(), "\x13");
    EXPECT_EQ(driver_flush(handle, 0), 0);
    EXPECT_EQ(line(), "\x11");
    EXPECT_EQ(driver_rx_count(handle), 0);

    write("abc");
    driver_flush(handle, 1);
    EXPECT_EQ(line(), "a");  // only the character already on its way
}

// Passing the high-water level at 51 characters puts no XOFF on the line in this mode.
TEST_F(Serial, RtsCtsKeepsTheBookkeepingWithoutCharacters)
{
    open(SERIAL_RTS_CTS);
    receive(std::string(51, 'x'));
    EXPECT_EQ(line(), "");
    receive("\x13");  // plain data without XON/XOFF
    EXPECT_EQ(driver_rx_count(handle), 52);
}

// Without a select bit the call acts on the receive buffer, and its result is the settings after
// the change.
TEST_F(Serial, ControlBitsActOnTheSelectedBuffer)
{
    open(0);
    EXPECT_EQ(driver_control(handle, SERIAL_CTL_ECHO_ON, 0), SERIAL_ECHO);
    EXPECT_EQ(driver_control(handle, SERIAL_CTL_ECHO_ON, SERIAL_SELECT_TX), SERIAL_ECHO);
    EXPECT_EQ(driver_control(handle, SERIAL_CTL_ECHO_OFF, 0), 0);
    EXPECT_EQ(driver_control(handle, SERIAL_CTL_RX_OFF | SERIAL_CTL_TX_OFF, 0), 0);
    // SCICR2_TIE is left out of the mask, so this check says nothing about the transmit interrupt.
    EXPECT_EQ(SCI1CR2 & (SCICR2_RE | SCICR2_RIE | SCICR2_TE), 0);
    EXPECT_EQ(driver_control(handle, 0x0480, 0), 0);  // no action
    receive("a");  // the receiver is off
    EXPECT_EQ(driver_rx_count(handle), 0);
}
