// The LCD and keypad tasks on the kernel, with a stand-in "app" task that
// records what they send, and a stand-in display that records the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/keypad.h"
#include "app/lcd.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "kernel/messages.h"
#include "sim/peripherals.h"

namespace {

// Every nibble clocked into the display: register select and bus value.
std::vector<std::pair<uint8_t, uint8_t>> bus;
// Messages "app" received: task messages as their bytes, events as {event}.
std::vector<std::vector<uint8_t>> app_messages;
std::vector<uint8_t> app_events;

// The "app" side of the tests. The loop drains the queue until msg_next_header() finds no further
// header. For an interrupt source the MSG_EVENT byte is the event itself and nothing follows it;
// for a task message the same byte is the length of the body.
void test_app(TaskControl *task)
{
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        if (header[MSG_SOURCE] == MSG_SRC_INTERRUPT) {
            app_events.push_back(header[MSG_EVENT]);
            continue;
        }
        std::vector<uint8_t> body(header[MSG_EVENT]);
        // The body has to come off the queue before the next header is asked for, since both are
        // read through the same handle.
        driver_read(task->queue_handle, body.data(), (uint16_t)body.size());
        app_messages.push_back(body);
    }
}

const TaskEntry table[] = {
    {"app", test_app, 69, 0, 0, TASK_WAITING},
    {"LCD", task_lcd, 69, TASK_DELAY_RESERVED, 0, TASK_WAITING},
    {"Key", task_key, 0, 2, 2, TASK_WAITING},
    {0, 0, 0, 0, 0, 0},
};
// The letters are the ids the tests use, in the order of the table: 'L' for task_state_change()
// and task_find(), 'L' and 'a' in the header that send() builds.
const char list[] = {1, 'a', 'L', 'K', 0, 0};

}  // namespace

// Kept outside the unnamed namespace so that it has external linkage and the LCD code's calls link
// to it. The nibble sits in the upper four bits of value, as in 0x30.
void lcd_model_write(uint8_t rs, uint8_t value)
{
    bus.push_back({rs, value});
}

namespace {

class Tasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_init_peripherals(SIM_PORTS_ALL_HIGH);
        // The matrix is a global, so a key left down by one test would still be down in the next.
        memset(sim_keypad_matrix, 0, sizeof sim_keypad_matrix);
        heap_init(heap_config, heap_area);
        kernel_start(table, list, 3);
        // The three records outlive a test too and start empty in each one.
        bus.clear();
        app_messages.clear();
        app_events.clear();
    }
    // Ten scheduler passes follow each tick, so a message sent in one pass can be received and
    // answered in a later pass of the same tick.
    static void tick(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            kernel_tick();
            for (int pass = 0; pass < 10; pass++)
                kernel_schedule();
        }
    }
    static void send(const std::vector<uint8_t> &body)
    {
        // Two zero bytes, receiver, sender and body length, then the body: {LCD_MSG_TEXT, 'y'}
        // goes out as 0, 0, 'L', 'a', 2 and its two bytes. The length is a single byte, so a body
        // may have at most 255.
        std::vector<uint8_t> m = {0, 0, 'L', 'a', (uint8_t)body.size()};
        m.insert(m.end(), body.begin(), body.end());
        ASSERT_EQ(driver_write(MSG_ROUTE_HANDLE, m.data(), (uint16_t)m.size()), m.size());
    }
    // The bring-up, then the record is cleared.
    static void ready()
    {
        task_state_change('L', TASK_WOKEN);
        // The bring-up writes its first nibble in the first tick, one more in the second and the
        // rest in the third.
        tick(3);
        ASSERT_EQ(app_messages, (std::vector<std::vector<uint8_t>>{{LCD_READY}}));
        bus.clear();
        app_messages.clear();
    }
    // The bytes written, from the nibble pairs, with their register select.
    static std::vector<std::pair<uint8_t, uint8_t>> bytes()
    {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        // The high nibble comes first: 'H' (0x48) is recorded as 0x40 and 0x80, and 0x40 | 0x80 >>
        // 4 joins them again. The record must begin at the start of a byte; a single nibble left
        // at the end is dropped.
        for (size_t i = 0; i + 1 < bus.size(); i += 2)
            out.push_back({bus[i].first, (uint8_t)(bus[i].second | bus[i + 1].second >> 4)});
        return out;
    }
    static void press(int column, int row, bool down)
    {
        sim_keypad_matrix[column * 4 + row] = down;
    }
};

using Bytes = std::vector<std::pair<uint8_t, uint8_t>>;

TEST_F(Tasks, BringUpSendsTheStartSequenceThenReady)
{
    task_state_change('L', TASK_WOKEN);
    // Scheduling without a tick keeps the timer from running out, which shows that the second pass
    // writes nothing.
    kernel_schedule();  // first run: one nibble, then the timer
    EXPECT_EQ(bus, (Bytes{{0, 0x30}}));
    kernel_schedule();
    EXPECT_EQ(bus.size(), 1u);  // waits for its timer
    tick();
    EXPECT_EQ(bus.size(), 2u);  // one nibble more, and the timer again
    tick();
    const Bytes expected = {
        {0, 0x30}, {0, 0x30}, {0, 0x20},              // the first nibbles
        {0, 0x20}, {0, 0x80}, {0, 0x00}, {0, 0x80},   // 0x28, 0x08
        {0, 0x00}, {0, 0x10}, {0, 0x00}, {0, 0xC0},   // 0x01, 0x0C
    };
    EXPECT_EQ(Bytes(bus.begin() + 1, bus.end()), expected);
    EXPECT_EQ(task_find('L')->state, TASK_RUNNING);  // polls for messages from now on
    EXPECT_EQ(app_messages, (std::vector<std::vector<uint8_t>>{{LCD_READY}}));
}

TEST_F(Tasks, TextIsWrittenAsDataAndReportedDone)
{
    ready();
    send({LCD_MSG_TEXT, 'H', 'i', '!'});
    tick();
    EXPECT_EQ(bytes(), (Bytes{{1, 'H'}, {1, 'i'}, {1, '!'}}));
    EXPECT_EQ(app_messages, (std::vector<std::vector<uint8_t>>{{LCD_WRITTEN}}));
    EXPECT_EQ(task_find('L')->state, TASK_WAITING);
}

TEST_F(Tasks, EightBitFunctionSetIsForcedToFourBit)
{
    ready();
    // Bit 0x10 is cleared in the function set, 0x38 becoming 0x28, but 0x18 is a display shift and
    // keeps the same bit.
    send({LCD_MSG_COMMANDS, 0x38, 0x18});
    tick();
    EXPECT_EQ(bytes(), (Bytes{{0, 0x28}, {0, 0x18}}));
}

TEST_F(Tasks, CommandThenTextAndTheRepeatedCharacter)
{
    ready();
    send({LCD_MSG_COMMAND_TEXT, 0xC0, '*', '*'});
    tick();
    EXPECT_EQ(bytes(), (Bytes{{0, 0xC0}, {1, '*'}, {1, '*'}}));
    bus.clear();
    send({LCD_MSG_REPEAT, 4, '#'});
    tick(6);
    EXPECT_EQ(bytes(), (Bytes(4, {1, '#'})));
    // Only the bus record was cleared in between, so there is one report for each of the two
    // requests.
    EXPECT_EQ(app_messages,
              (std::vector<std::vector<uint8_t>>{{LCD_WRITTEN}, {LCD_WRITTEN}}));
}

TEST_F(Tasks, RepeatOnceWritesOnceAndFinishes)
{
    ready();
    send({LCD_MSG_REPEAT, 1, 'x'});
    tick();
    EXPECT_EQ(bytes(), (Bytes{{1, 'x'}}));
    EXPECT_EQ(app_messages, (std::vector<std::vector<uint8_t>>{{LCD_WRITTEN}}));
    send({LCD_MSG_TEXT, 'y'});  // the buffer is free again
    tick();
    EXPECT_EQ(bytes(), (Bytes{{1, 'x'}, {1, 'y'}}));
}

TEST_F(Tasks, LongTextIsCutToTheBufferAndStatusIsAnswered)
{
    ready();
    std::vector<uint8_t> body = {LCD_MSG_TEXT};
    for (int i = 0; i < 50; i++)
        body.push_back((uint8_t)('a' + i % 26));
    send(body);
    tick();
    EXPECT_EQ(bytes().size(), (size_t)LCD_BUFFER_SIZE);
    // Drops the report of the long text, so that index 0 below is the first part of the status
    // answer.
    app_messages.clear();
    send({LCD_MSG_STATUS});
    tick();
    ASSERT_EQ(app_messages.size(), 2u);
    EXPECT_EQ(app_messages[0].size(), 1u);
    EXPECT_EQ(app_messages[0][0] & 0x80, 0);  // never busy
    EXPECT_EQ(app_messages[1].size(), 2u);
    EXPECT_EQ(app_messages[1][0], LCD_ANSWER);
}

TEST_F(Tasks, KeyDownAndUpEvents)
{
    tick(2);  // the first scan
    press(2, 3, true);  // "#"
    tick(2);
    // A key's event is twice its matrix index plus 1 when it goes down, and one more when it comes
    // up: "#" is 2 * 4 + 3 = 11, hence 23 and 24.
    EXPECT_EQ(app_events, (std::vector<uint8_t>{23}));
    tick(4);  // held: nothing more
    EXPECT_EQ(app_events, (std::vector<uint8_t>{23}));
    press(2, 3, false);
    tick(2);
    EXPECT_EQ(app_events, (std::vector<uint8_t>{23, 24}));
}

TEST_F(Tasks, TwoKeysInOneScanInColumnOrder)
{
    tick(2);
    press(3, 3, true);  // "D"
    press(0, 0, true);  // "1"
    tick(2);
    // "D" was pressed first, yet "1" is reported first: the order follows the matrix index, 0
    // before 15.
    EXPECT_EQ(app_events, (std::vector<uint8_t>{1, 31}));
    press(0, 0, false);
    press(3, 3, false);
    tick(2);
    EXPECT_EQ(app_events, (std::vector<uint8_t>{1, 31, 2, 32}));
}

}  // namespace
