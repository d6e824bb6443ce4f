// Cooperative scheduler: a constant task table, a start-up list choosing the
// tasks of this configuration, task timers on the 34 ms tick.
#ifndef KERNEL_KERNEL_H
#define KERNEL_KERNEL_H

#include <stdint.h>

// Ticks are 34 ms; one second is taken as 29 ticks.
#define TICKS_PER_SECOND 29

// The device's configuration number; it selects the heap size and the
// start-up task list.
#define DEVICE_CONFIGURATION 1

enum {
    TASK_WAITING = 0,  // not called until woken
    TASK_RUNNING = 1,  // called every pass while its period is 0
    TASK_STOPPED = 2,  // not called; its timer does not wake it
    TASK_WOKEN = 4,    // called on the next pass, then waiting
};

// The start delay that reserves a timer which the task starts itself.
#define TASK_DELAY_RESERVED 0xFFFF

struct TaskControl;
typedef void (*TaskRoutine)(struct TaskControl *task);

typedef struct TaskEntry {
    const char *name;  // first character is the task's identity; null ends the table
    TaskRoutine routine;
    uint16_t queue_size;
    uint16_t start_delay;
    uint16_t period;
    uint8_t start_state;
} TaskEntry;

typedef struct TaskControl {
    const char *name;  // null in the terminating entry
    TaskRoutine routine;
    uint16_t queue_size;
    uint16_t start_delay;
    uint16_t period;
    uint8_t queue_handle;  // 0 without a queue, 0xFF when the queue could not be opened
    uint8_t state;
    uint8_t pending_event;
} TaskControl;

typedef struct TaskTimer {
    TaskControl *task;  // null in the terminating entry
    uint32_t expiry;    // absolute tick count
    uint8_t event;      // 0: periodic or wake-only
    uint8_t active;
} TaskTimer;

extern uint32_t tick_count;
extern TaskControl *task_list;
extern TaskTimer *timer_list;

// The firmware's own table and start-up list.
extern const TaskEntry task_table[];
extern const char startup_task_list[];

uint8_t kernel_start(const TaskEntry *table, const char *startup_list, uint8_t extra_drivers);
void kernel_schedule(void);
void kernel_tick(void);
void task_state_change(char letter, uint8_t state);
void task_timer_start(char letter, uint16_t delay, uint8_t event);
void task_timer_stop(char letter);
uint16_t kernel_random(void);

// Ticks until the kernel next has work: 1 while a task is ready (it runs in
// the next tick's passes), else the distance to the earliest timer that
// wakes a task, KERNEL_NOTHING_DUE when none will. The tasks whose letters
// are in quiet only look after the chip (they read inputs, which reach the
// device through events, and retrigger the watchdog), so neither their
// timers nor their readiness count. Reads the state, changes nothing.
#define KERNEL_NOTHING_DUE 0xFFFFFFFFu
uint32_t kernel_ticks_until_due(const char *quiet);

// The scheduled task with this letter, or null.
TaskControl *task_find(char letter);

// The watchdog task, "Wdog" in a task table, retriggers the watchdog.
#define WATCHDOG_TASK 'W'
void task_wdog(TaskControl *task);

#endif
