/*
 * Covers the table that maps handles to drivers: how the start-up list gives the tasks their
 * queues, what the queue driver refuses, and how a registered routine serves a device type. Each
 * test boots the kernel first, which rebuilds heap and tasks, and then reaches a queue through the
 * handle kept in its task.
 */
#include <gtest/gtest.h>

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel_fixture.h"

TEST(Drivers, TaskQueuesTakeHandlesInScheduleOrder)
{
    kernel_boot(firmware_table, firmware_list);
    EXPECT_EQ(driver_rows, 12);
    // This is the start-up list without the tasks that ask for no queue ('W' and 'K') and the
    // letters that have no table row. Handles count from 1, so handle i + 1 belongs to row i.
    const char order[] = "AETamDdSL";
    for (int i = 0; order[i]; i++) {
        EXPECT_EQ(task_find(order[i])->queue_handle, i + 1) << order[i];
        EXPECT_EQ(driver_table[i].channel, order[i]);
    }
    EXPECT_EQ(task_find('W')->queue_handle, 0);
    EXPECT_EQ(driver_find(nullptr, 0), 10);  // the next free row
}

TEST(Drivers, QueueDriverRefusesWhatItDoesNotKnow)
{
    kernel_boot(firmware_table, firmware_list);
    TaskControl *app = task_find('a');
    EXPECT_EQ(device_open(DEVICE_QUEUE, 0, app), 0);  // it has one already
    const uint8_t bytes[3] = {1, 2, 3};
    // Bytes do not enter a queue through its own handle; messages take the routing handle.
    EXPECT_EQ(driver_write(app->queue_handle, bytes, 3), 0);
    EXPECT_EQ(driver_rx_count(app->queue_handle), 0);
    EXPECT_EQ(driver_control(app->queue_handle, 1, 1), 0);
    EXPECT_EQ(device_open(9, 0, nullptr), 0);
}

TEST(Drivers, FlushEmptiesTheReceiveSide)
{
    kernel_boot(firmware_table, firmware_list);
    uint8_t h = task_find('T')->queue_handle;
    msg_post_event('T', 1);
    msg_post_event('T', 2);
    // Two events of 5 bytes each, a header without payload.
    EXPECT_EQ(driver_rx_count(h), 10);
    EXPECT_EQ(driver_flush(h, 0), 0);
    EXPECT_EQ(driver_rx_count(h), 0);
}

TEST(Drivers, HandlesOutsideTheTableAreRejected)
{
    kernel_boot(firmware_table, firmware_list);
    uint8_t buf[4];
    // Handles 1 to 9 are in use; 11 and 12 are free rows, 13 and 0xFE lie beyond the 12 rows.
    for (uint8_t h : {0, 11, 12, 13, 0xFE})
        EXPECT_EQ(driver_read(h, buf, 4), 0) << int(h);
    EXPECT_EQ(driver_row(10), nullptr);  // free row
    EXPECT_EQ(driver_write(NETWORK_DEBUG_HANDLE, "x", 1), 0);
}

TEST(Drivers, QueueThatDoesNotFitGetsHandle0xFF)
{
    static const TaskEntry big[] = {
        {"huge", record_task, 60000, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
    };
    static const char one[] = {1, 'h', 0, 0};
    kernel_boot(big, one);
    // 0xFF keeps a failed queue apart from 0, the handle of a task that asked for none.
    EXPECT_EQ(task_find('h')->queue_handle, 0xFF);
}

TEST(Drivers, RegisteredOpenRoutineServesItsDeviceType)
{
    kernel_boot(firmware_table, firmware_list);
    // A lambda without captures can be passed as a plain function pointer, so what it sees has to
    // travel through statics.
    static void *seen_params;
    static uint8_t seen_flags;
    EXPECT_EQ(device_open(DEVICE_ETHERNET, 0, nullptr), 0);  // nothing registered yet
    device_register(DEVICE_ETHERNET, [](uint8_t flags, void *params) -> uint8_t {
        seen_flags = flags;
        seen_params = params;
        return 11;
    });
    int marker;
    EXPECT_EQ(device_open(DEVICE_ETHERNET, 7, &marker), 11);
    EXPECT_EQ(seen_flags, 7);
    EXPECT_EQ(seen_params, &marker);
    device_register(DEVICE_TYPE_COUNT, [](uint8_t, void *) -> uint8_t { return 1; });
    EXPECT_EQ(device_open(DEVICE_TYPE_COUNT, 0, nullptr), 0);  // outside the table
}
