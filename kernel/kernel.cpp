// Cooperative scheduler and task timers.
#include "kernel/kernel.h"

#include "chip/hw_target.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/messages.h"

// Runs a set of tasks chosen at start-up by calling their routines in turn, and wakes them from a
// tick count. kernel_start builds the task and timer lists on the heap, opens the input queues and
// starts the tick last. From then on kernel_tick marks tasks woken and leaves an event in the task
// entry, and kernel_schedule turns that event into a message and calls the routine. The two share
// task state, so the changes outside the tick are mostly made under int_lock.
uint32_t tick_count;
TaskControl *task_list;
// Both lists are arrays closed by a terminator, a null name for tasks and a null task for timers,
// and stay null when nothing was allocated.
TaskTimer *timer_list;

static uint16_t random_state;

TaskControl *task_find(char letter)
{
    if (!task_list)
        return 0;
    for (TaskControl *t = task_list; t->name; t++)
        if (t->name[0] == letter)
            return t;
    return 0;
}

static TaskTimer *timer_find(const TaskControl *task)
{
    if (!timer_list)
        return 0;
    for (TaskTimer *t = timer_list; t->task; t++)
        if (t->task == task)
            return t;
    return 0;
}

static const TaskEntry *table_row(const TaskEntry *table, char letter)
{
    for (const TaskEntry *row = table; row->name; row++)
        if (row->name[0] == letter)
            return row;
    return 0;
}

// The string of the start-up list for this configuration: its letters follow
// the configuration byte. Strings end at NUL; an empty string ends the list.
static const char *startup_letters(const char *list)
{
    // Steps from string to string: a configuration byte, its letters, NUL. Without a match the
    // result is null and no task is created.
    for (const char *s = list; *s; ) {
        const char *letters = s + 1;
        if ((uint8_t)s[0] == DEVICE_CONFIGURATION)
            return letters;
        while (*s)
            s++;
        s++;
    }
    return 0;
}

// Answers the number of letters in the selected string, including those that have no row in the
// table.
uint8_t kernel_start(const TaskEntry *table, const char *startup_list, uint8_t extra_drivers)
{
    task_list = 0;
    timer_list = 0;
    uint8_t letters = 0;
    uint8_t queues = 0;

    const char *selected = startup_letters(startup_list);
    if (selected) {
        while (selected[letters])
            letters++;
        // Room for every letter plus the terminating entry; letters without a
        // row leave their entries unused past the terminator.
        task_list = (TaskControl *)heap_alloc((uint16_t)((letters + 1) * sizeof(TaskControl)));
        uint8_t timers = 0;
        if (task_list) {
            TaskControl *c = task_list;
            for (uint8_t i = 0; i < letters; i++) {
                const TaskEntry *row = table_row(table, selected[i]);
                if (!row)
                    continue;
                c->name = row->name;
                c->routine = row->routine;
                c->queue_size = row->queue_size;
                c->start_delay = row->start_delay;
                c->period = row->period;
                c->state = row->start_state;
                if (c->queue_size)
                    queues++;
                // This must select the same tasks as the loop that fills timer_list, or the
                // entries would overrun the allocation.
                if (c->start_delay || c->period)
                    timers++;
                c++;
            }
            c->name = 0;
        }
        if (timers) {
            timer_list = (TaskTimer *)heap_alloc((uint16_t)((timers + 1) * sizeof(TaskTimer)));
            if (timer_list) {
                TaskTimer *t = timer_list;
                for (TaskControl *c = task_list; c->name; c++) {
                    // The reserved value only claims a timer entry, so that task_timer_start finds
                    // one later; the timer starts inactive unless the task has a period.
                    if (c->start_delay == TASK_DELAY_RESERVED)
                        c->start_delay = 0;
                    else if (!c->start_delay && !c->period)
                        continue;
                    t->task = c;
                    // Expiries are absolute counts that rely on tick_count starting at 0: delay 5
                    // with period 20 fires at ticks 5, 25, 45.
                    t->expiry = c->start_delay ? c->start_delay : c->period;
                    t->active = t->expiry != 0;
                    t++;
                }
                t->task = 0;
            }
        }
    }

    driver_table_alloc((uint8_t)(queues + extra_drivers));
    if (task_list) {
        for (TaskControl *c = task_list; c->name; c++) {
            if (!c->queue_size)
                continue;
            uint8_t handle = device_open(DEVICE_QUEUE, 0, c);
            c->queue_handle = handle ? handle : 0xFF;
        }
    }

    random_state = hw_random_seed();
    tick_count = 0;
    hw_tick_start(kernel_tick);
    return letters;
}

void kernel_schedule(void)
{
    if (!task_list)
        return;
    for (TaskControl *c = task_list; c->name; c++) {
        if (c->state != TASK_RUNNING && c->state != TASK_WOKEN)
            continue;
        int_lock();
        // A running task without a period keeps its state and is called on every pass. Any other
        // goes back to waiting before its routine runs, so a wake-up that arrives during the call
        // survives for the next pass.
        if (!(c->state == TASK_RUNNING && c->period == 0)) {
            if (c->pending_event) {
                const uint8_t timer_message[MSG_HEADER_SIZE] = {
                    0, 0, (uint8_t)c->name[0], MSG_SRC_TIMER, c->pending_event};
                c->pending_event = 0;
                // Delivering the message wakes the task; the state is set below.
                driver_write(MSG_ROUTE_HANDLE, timer_message, MSG_HEADER_SIZE);
            }
            c->state = TASK_WAITING;
        }
        int_unlock();
        c->routine(c);
    }
}

void kernel_tick(void)
{
    tick_count++;
    if (!timer_list)
        return;
    for (TaskTimer *t = timer_list; t->task; t++) {
        // The test is for equality, so an expiry already passed is not caught up.
        if (!t->active || t->expiry != tick_count)
            continue;
        TaskControl *c = t->task;
        if (c->state != TASK_STOPPED) {
            c->state = TASK_WOKEN;
            c->pending_event = t->event;
        }
        // Adding to the old expiry, not to the current count, keeps the period free of drift.
        if (c->period)
            t->expiry += c->period;
        else
            t->active = 0;
    }
}

// With event 0 the delay also becomes the task's period, and 0 switches the timer off. With
// another event the period is kept: at tick 100, delay 5 and period 20 fire at 105, 125 and so on,
// each time with that event.
void task_timer_start(char letter, uint16_t delay, uint8_t event)
{
    TaskControl *c = task_find(letter);
    TaskTimer *t = c ? timer_find(c) : 0;
    if (!t)
        return;
    int_lock();
    if (c->state == TASK_STOPPED)
        c->state = TASK_WAITING;
    t->event = event;
    if (event == 0) {
        c->period = delay;
        if (delay == 0) {
            t->active = 0;
            int_unlock();
            return;
        }
    }
    // An expiry equal to the current count would be missed, as the tick increments before it
    // compares.
    if (delay == 0)
        delay = 1;
    t->expiry = tick_count + delay;
    t->active = 1;
    int_unlock();
}

void task_timer_stop(char letter)
{
    TaskControl *c = task_find(letter);
    TaskTimer *t = c ? timer_find(c) : 0;
    if (!t)
        return;
    int_lock();
    t->event = 0;
    t->active = 0;
    c->state = TASK_STOPPED;
    int_unlock();
}

void task_state_change(char letter, uint8_t state)
{
    TaskControl *c = task_find(letter);
    if (!c)
        return;
    if (state == TASK_WAITING) {
        TaskTimer *t = timer_find(c);
        if (t) {
            int_lock();
            // Going back to waiting restarts the period from now.
            t->expiry = tick_count + c->period;
            int_unlock();
        }
    }
    c->state = state;
}

uint16_t kernel_random(void)
{
    uint16_t y = (uint16_t)(random_state >> 1);
    // The new bit 14 is set when the two lowest shifted bits are equal, so state 0 does not stick:
    // it gives 0x4000, then 0x6000. Results stay within 15 bits.
    if ((y & 1) == ((y >> 1) & 1))
        y |= 0x4000;
    random_state = y;
    return y;
}

static uint8_t letter_in(char letter, const char *letters)
{
    for (const char *l = letters; *l; l++)
        if (*l == letter)
            return 1;
    return 0;
}

// Answers 1 when a task can run now, else the distance to the nearest expiry, or
// KERNEL_NOTHING_DUE. Tasks whose letters are in quiet are left out of both.
uint32_t kernel_ticks_until_due(const char *quiet)
{
    uint32_t due = KERNEL_NOTHING_DUE;
    if (!task_list)
        return due;
    for (TaskControl *c = task_list; c->name; c++) {
        if (letter_in(c->name[0], quiet))
            continue;
        if (c->state == TASK_RUNNING || c->state == TASK_WOKEN || c->pending_event)
            return 1;
    }
    if (!timer_list)
        return due;
    for (TaskTimer *t = timer_list; t->task; t++) {
        if (!t->active || t->task->state == TASK_STOPPED || letter_in(t->task->name[0], quiet))
            continue;
        // An expiry at or behind the count fires only when the count wraps.
        uint32_t distance = t->expiry - tick_count;
        // The unsigned difference stays right across a wrap: expiry 3 at count 0xFFFFFFFE is 5
        // ticks away.
        if (distance != 0 && distance < due)
            due = distance;
    }
    return due;
}

void task_wdog(TaskControl *task)
{
    (void)task;
    hw_watchdog_retrigger();
}
