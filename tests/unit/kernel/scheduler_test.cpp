/*
 * Boots the kernel with small task tables and checks which tasks run, on which tick, and what
 * state they and their timers are left in. A table row describes a task, and a list of letters
 * picks the rows and sets their order. After kernel_boot a test moves time on with tick_and_pass,
 * or runs a pass without a tick through kernel_schedule, then compares the letters gathered in
 * task_runs. The last test checks the kernel's random numbers against a worked sequence.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel_fixture.h"

// Walks the control blocks up to the one with a null name, so the result is the order in which the
// kernel holds its tasks.
static std::string schedule_order()
{
    std::string order;
    for (TaskControl *c = task_list; c->name; c++)
        order += c->name[0];
    return order;
}

TEST(Scheduler, StartupListSelectsTasksInListOrderSkippingMissingLetters)
{
    kernel_boot(firmware_table, firmware_list);
    EXPECT_EQ(schedule_order(), "WAETamDdSLK");
    EXPECT_EQ(tick_count, 0u);
}

TEST(Scheduler, FirstWakeUpTicks)
{
    kernel_boot(firmware_table, firmware_list);
    // Each task's ticks of running in the first 12 ticks (tick 0 is the
    // pass before the first tick).
    std::map<char, std::vector<int>> runs;
    kernel_schedule();
    for (char t : task_runs)
        runs[t].push_back(0);
    for (int tick = 1; tick <= 12; tick++) {
        // Emptied before each tick, so the letters found afterwards belong to that tick alone.
        task_runs.clear();
        tick_and_pass();
        for (char t : task_runs)
            runs[t].push_back(tick);
    }
    EXPECT_EQ(runs['W'], (std::vector<int>{0, 5, 10}));
    EXPECT_EQ(runs['K'], (std::vector<int>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(runs['A'], (std::vector<int>{1}));
    EXPECT_EQ(runs['E'], (std::vector<int>{1}));
    EXPECT_EQ(runs['d'], (std::vector<int>{1}));
    EXPECT_EQ(runs['T'], (std::vector<int>{2}));
    EXPECT_EQ(runs['a'], (std::vector<int>{2}));
    // Indexing the map creates an empty vector for a letter that never ran, which is what the
    // check looks for.
    for (char idle : std::string("DSLm"))
        EXPECT_TRUE(runs[idle].empty()) << idle;
}

static uint8_t timer_events_seen;
static int timer_routine_runs;

static void read_timer_event(TaskControl *task)
{
    // Counted before the queue is read, so a run that finds no message still shows up.
    timer_routine_runs++;
    uint8_t header[MSG_HEADER_SIZE];
    while (driver_read(task->queue_handle, header, sizeof header) == sizeof header)
        timer_events_seen = header[MSG_EVENT];
}

static const TaskEntry timer_table[] = {
    {"Slow", read_timer_event, 37, 0xFFFF, 0, 0},
    {"Per", record_task, 0, 3, 3, 0},
    {0, 0, 0, 0, 0, 0},
};
// The leading 1 is the configuration the letters belong to. 'P' comes second, which makes its
// timer timer_list[1].
static const char timer_list_letters[] = {1, 'S', 'P', 0, 0};

TEST(Scheduler, DelayZeroTimerWithEventFiresNextTickAndPostsItsEvent)
{
    kernel_boot(timer_table, timer_list_letters);
    kernel_schedule();
    task_timer_start('S', 0, 0x42);
    tick_and_pass();
    EXPECT_EQ(timer_routine_runs, 1);
    EXPECT_EQ(timer_events_seen, 0x42);
    // The post into its own queue does not leave it woken for another pass.
    EXPECT_EQ(task_find('S')->state, TASK_WAITING);
    // A further pass without a tick must not run the routine again.
    kernel_schedule();
    EXPECT_EQ(timer_routine_runs, 1);
}

TEST(Scheduler, StoppedTaskStaysStoppedWhilePeriodicTimerReloads)
{
    kernel_boot(timer_table, timer_list_letters);
    task_state_change('P', TASK_STOPPED);
    for (int i = 0; i < 9; i++)
        tick_and_pass();
    EXPECT_EQ(task_runs, "");
    EXPECT_EQ(task_find('P')->state, TASK_STOPPED);
    // The reload at tick 9 adds the period of 3, giving 12, although the stopped task did not run.
    EXPECT_EQ(timer_list[1].expiry, 12u);  // reloaded at 3, 6 and 9
    EXPECT_TRUE(timer_list[1].active);
}

TEST(Scheduler, TimerStartWithZeroDelayAndEventStopsPeriod)
{
    kernel_boot(timer_table, timer_list_letters);
    task_timer_stop('P');
    EXPECT_EQ(task_find('P')->state, TASK_STOPPED);
    // With delay and event both 0 nothing is armed: the period is cleared and the stopped task
    // goes back to waiting. The same delay with event 0x42 fired on the next tick.
    task_timer_start('P', 0, 0);
    EXPECT_EQ(task_find('P')->period, 0);
    EXPECT_FALSE(timer_list[1].active);
    EXPECT_EQ(task_find('P')->state, TASK_WAITING);
    for (int i = 0; i < 9; i++)
        tick_and_pass();
    EXPECT_EQ(task_runs, "");
}

TEST(Scheduler, MessageWakesRunningOrStoppedTaskForOnePass)
{
    static const TaskEntry table[] = {
        {"run", record_task, 37, 0, 0, TASK_RUNNING},
        {"stop", record_task, 37, 0, 0, TASK_STOPPED},
        {0, 0, 0, 0, 0, 0},
    };
    static const char list[] = {1, 'r', 's', 0, 0};
    kernel_boot(table, list);
    msg_post_event('r', 7);
    msg_post_event('s', 7);
    kernel_schedule();
    kernel_schedule();
    EXPECT_EQ(task_runs, "rs");
    EXPECT_EQ(task_find('r')->state, TASK_WAITING);
}

TEST(Scheduler, UnknownLetterChangesNothing)
{
    kernel_boot(timer_table, timer_list_letters);
    task_timer_start('x', 1, 1);
    task_timer_stop('x');
    task_state_change('x', TASK_RUNNING);
    EXPECT_EQ(task_find('x'), nullptr);
    EXPECT_EQ(task_find('P')->state, TASK_WAITING);
}

TEST(Scheduler, NoStringForTheConfigurationCreatesNoTask)
{
    static const char other[] = {2, 'S', 'P', 0, 0};
    kernel_boot(timer_table, other);
    EXPECT_EQ(task_find('S'), nullptr);
    kernel_schedule();
    kernel_tick();
    EXPECT_EQ(task_runs, "");
}

TEST(KernelRandom, SequenceFromTheSeed)
{
    kernel_boot(timer_table, timer_list_letters);  // seeds from the hardware: 4731
    uint16_t first = kernel_random();
    EXPECT_EQ(first, 2365);
    EXPECT_EQ(kernel_random(), 1182);
    EXPECT_EQ(kernel_random(), 16975);
    // Starts at 3 because three values are already drawn, so a match on the next draw would mean a
    // period of 3. The expected values halve each time, 4731, 2365, 1182, 591, and the last gains
    // 16384 to make 16975.
    uint32_t period = 3;
    uint16_t v;
    while ((v = kernel_random()) != first) {
        ASSERT_NE(v, 0);
        // Ends the test if the sequence never comes back to its first value, where the loop would
        // otherwise run forever.
        ASSERT_LT(++period, 40000u);
    }
    EXPECT_EQ(period, 11811u);
}
