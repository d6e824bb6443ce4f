/*
 * Sends messages through the routing handle and checks what arrives in the 69-byte queue of task
 * 'a'. A message is a 5-byte header, with the target in byte 2 and the source in byte 3, followed
 * by its payload. It is delivered whole or refused, so the tests first fill the queue to a chosen
 * level.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel_fixture.h"

static const TaskEntry table[] = {
    {"Wdog", record_task, 0, 0, 5, TASK_RUNNING},
    {"app", record_task, 69, 0, 0, 0},
    {"Key", record_task, 0, 2, 2, 0},
    {0, 0, 0, 0, 0, 0},
};
static const char list[] = {1, 'W', 'a', 'K', 0, 0};

class Messages : public ::testing::Test {
protected:
    void SetUp() override { kernel_boot(table, list); }
    uint8_t app_queue() { return task_find('a')->queue_handle; }
    // Fills the app queue with n bytes of one message from task 'x'.
    void fill(uint16_t n)
    {
        std::vector<uint8_t> m(n, 0xEE);
        m[0] = m[1] = 0;
        m[2] = 'a';
        m[3] = 'x';
        m[4] = (uint8_t)(n - MSG_HEADER_SIZE);
        // A failure here leaves only this helper; the calling test goes on.
        ASSERT_EQ(driver_write(MSG_ROUTE_HANDLE, m.data(), n), n);
    }
};

TEST_F(Messages, TimerMessageIsRefusedWholeWhenItDoesNotFit)
{
    const uint8_t timer[MSG_HEADER_SIZE] = {0, 0, 'a', MSG_SRC_TIMER, 3};
    // 66 + 5 passes 69 by two bytes, while 64 + 5 fills the queue to its last byte.
    fill(66);
    EXPECT_EQ(driver_write(MSG_ROUTE_HANDLE, timer, sizeof timer), 0);
    EXPECT_EQ(driver_rx_count(app_queue()), 66);
    driver_flush(app_queue(), 0);
    fill(64);
    EXPECT_EQ(driver_write(MSG_ROUTE_HANDLE, timer, sizeof timer), 5);
    EXPECT_EQ(driver_rx_count(app_queue()), 69);
}

TEST_F(Messages, TwoCallRouteDeliversHeaderThenPayloadAndWakes)
{
    // Move the ring so that 60 bytes held end 4 bytes before its end: exactly
    // 9 bytes are free and the next message wraps.
    fill(5);
    // Reading into a null buffer drops the bytes but still moves the read position.
    driver_read(app_queue(), nullptr, 5);
    fill(60);
    task_state_change('a', TASK_WAITING);
    const uint8_t header[6] = {0, 0, 'a', 'T', 4, 'p'};
    // Length 0 marks the first of two calls: it stores the header and the first payload byte, 6 in
    // all. The task is not woken yet, as it would find an incomplete message.
    EXPECT_EQ(driver_write(MSG_ROUTE_HANDLE, header, 0), 6);
    EXPECT_EQ(task_find('a')->state, TASK_WAITING);  // woken only by the data call
    const uint8_t rest[3] = {'q', 'r', 's'};
    EXPECT_EQ(driver_write(MSG_ROUTE_HANDLE, rest, 3), 3);
    EXPECT_EQ(task_find('a')->state, TASK_WOKEN);
    EXPECT_EQ(driver_rx_count(app_queue()), 69);

    // The message reads back whole, straddling the end of the ring.
    driver_read(app_queue(), nullptr, 60);
    uint8_t got[9] = {};
    EXPECT_EQ(driver_read(app_queue(), got, 9), 9);
    const uint8_t expected[9] = {0, 0, 'a', 'T', 4, 'p', 'q', 'r', 's'};
    EXPECT_EQ(0, memcmp(got, expected, 9));
}

TEST_F(Messages, HeaderCallRefusesMessageLargerThanTheRoom)
{
    fill(61);  // 8 bytes free
    const uint8_t header[6] = {0, 0, 'a', 'T', 4, 'p'};
    // The 6 bytes of this call would fit, but the room is checked for the whole message: 5 + 4 = 9
    // against 8 free.
    EXPECT_EQ(driver_write(MSG_ROUTE_HANDLE, header, 0), 0);
    EXPECT_EQ(driver_rx_count(app_queue()), 61);
}

TEST_F(Messages, UndeliverableMessagesWriteNothing)
{
    task_state_change('W', TASK_WAITING);
    EXPECT_EQ(msg_post_event('W', 1), 0);  // no input queue
    EXPECT_EQ(msg_post_event('K', 1), 0);
    EXPECT_EQ(task_find('W')->state, TASK_WAITING);
    EXPECT_EQ(msg_post_event(0, 1), 0);
    // The same header with 0 in byte 1 would be delivered; the 1 gets it refused in both kinds of
    // call.
    const uint8_t crossed[MSG_HEADER_SIZE] = {0, 1, 'a', MSG_SRC_INTERRUPT, 1};
    EXPECT_EQ(driver_write(MSG_ROUTE_HANDLE, crossed, sizeof crossed), 0);
    EXPECT_EQ(driver_write(MSG_ROUTE_HANDLE, crossed, 0), 0);
    EXPECT_EQ(driver_rx_count(app_queue()), 0);
}

TEST_F(Messages, ReadsReturnWhatIsHeld)
{
    uint8_t got[5];
    EXPECT_EQ(driver_read(app_queue(), got, 5), 0);
    EXPECT_EQ(msg_send_byte('a', 'T', 0x7A), 6);
    EXPECT_EQ(driver_read(app_queue(), got, 5), 5);
    EXPECT_EQ(got[MSG_SOURCE], 'T');
    // For a message with payload, this byte holds the payload length, here 1.
    EXPECT_EQ(got[MSG_EVENT], 1);
    EXPECT_EQ(driver_read(app_queue(), got, 5), 1);
    EXPECT_EQ(got[0], 0x7A);
}
