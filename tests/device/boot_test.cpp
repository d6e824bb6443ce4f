#include "device_fixture.h"

#include "chip/hw_target.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "sim/registers.h"

TEST_F(Device, StartBuildsProjectTextAndRunsNoTask)
{
    EXPECT_STREQ(project, "Zeltrov Demo project [DEMO9S12NE64 : 50.0MHz]");
    EXPECT_EQ(tick_count, 0u);
    EXPECT_EQ(COPCTL, 0x47);
    EXPECT_EQ(task_find('W')->state, TASK_RUNNING);  // not yet run
}

TEST_F(Device, WatchdogTaskKeepsTheDeviceAlive)
{
    DDRG |= 0x01;  // the heartbeat pin as an output, as the application makes it
    int heartbeat_changes = 0;
    uint8_t last = PTG & 1;
    for (int i = 0; i < 10000; i++) {
        ASSERT_EQ(tick(), 0) << "tick " << i + 1;
        if ((PTG & 1) != last) {
            last = PTG & 1;
            heartbeat_changes++;
        }
    }
    EXPECT_EQ(tick_count, 10000u);
    // The task ran on the first pass and then every 5 ticks.
    EXPECT_EQ(heartbeat_changes, 1 + 10000 / 5);
}

TEST_F(Device, StoppedWatchdogTaskEndsTheRun)
{
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(tick(), 0);
    // The task ran at tick 5; tick 6 saw its service, tick 7 saw none.
    task_timer_stop('W');
    int unserviced = 0;
    int32_t result;
    while ((result = tick()) == 0)
        ASSERT_LT(++unserviced, 100);
    EXPECT_EQ(result, SIM_RESULT_WATCHDOG);
    // With tick 7 and the failing tick itself, the 20th unserviced tick ends it.
    EXPECT_EQ(1 + unserviced + 1, 20);
    EXPECT_EQ(tick_count, 7u + unserviced);  // no kernel tick on the last call
}

TEST_F(Device, ResetEndsTheRunAtTheNextTick)
{
    ASSERT_EQ(tick(), 0);
    hw_reset();
    EXPECT_EQ(tick(), SIM_RESULT_RESET);
}

TEST_F(Device, IgnoredEventsChangeNothing)
{
    ASSERT_EQ(tick(), 0);
    uint32_t ticks = tick_count;
    SimEventData none = {{nullptr, nullptr, nullptr}};
    for (uint32_t code : {10u, 11u, 80u, 9u, 49u, 53u, 1000u})
        EXPECT_EQ(sim_event(code, &none), 0) << code;
    EXPECT_EQ(tick_count, ticks);
}

TEST_F(Device, HeapKeepsAMarginAfterStartUp)
{
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(tick(), 0);
    // The tasks' lists, queues and driver rows fit with room to spare.
    EXPECT_GT(heap_free_space(), heap_size() / 4);
}

TEST(DeviceNotStarted, FrameBeforeStartIsIgnored)
{
    uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t length = sizeof frame;
    void *untouched = (void *)0x1234;
    SimEventData data = {{&length, frame, untouched}};
    EXPECT_EQ(sim_event(SIM_ETH_RX, &data), 0);
    EXPECT_EQ(data.word[2], untouched);
}

TEST(DeviceNotStarted, StartWithoutAnAttachedFirmwareRunsNothing)
{
    char project[PROJECT_TEXT_SIZE] = "PROJECT";
    SimEventData start = {{nullptr, project, nullptr}};
    EXPECT_EQ(sim_event(SIM_START, &start), -1);
    EXPECT_STREQ(project, "PROJECT");
    uint8_t report[10000] = {};
    SimEventData tick = {{report, nullptr, nullptr}};
    sim_event(SIM_TICK, &tick);  // no firmware to interrupt or schedule
    EXPECT_EQ(tick_count, 0u);
}
