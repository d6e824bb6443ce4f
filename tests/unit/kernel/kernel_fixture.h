// Shared set-up for kernel tests: a fresh heap and a task table of test
// tasks whose runs are recorded.
#ifndef TESTS_KERNEL_FIXTURE_H
#define TESTS_KERNEL_FIXTURE_H

#include <string>

#include "kernel/heap.h"
#include "kernel/kernel.h"

// The letters of the tasks in the order they ran.
extern std::string task_runs;
void record_task(TaskControl *task);

// The firmware's table shape and start-up list, every routine a recorder.
extern const TaskEntry firmware_table[];
extern const char firmware_list[];

inline void kernel_boot(const TaskEntry *table, const char *list, uint8_t extra = 3)
{
    heap_init(heap_config, heap_area);
    task_runs.clear();
    kernel_start(table, list, extra);
}

// Ticks once and runs one scheduling pass, as the simulation entry does.
inline void tick_and_pass()
{
    kernel_tick();
    kernel_schedule();
}

#endif
