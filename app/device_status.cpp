// The kernel's state for the simulator's status display, read in place.
#include "app/device_status.h"

#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "kernel/text.h"

// Walks the task table to its first nameless entry or until SIM_STATUS_TASKS entries are filled;
// further tasks are left out.
void app_device_status(SimDeviceStatus *status)
{
    // Clearing also starts task_count at 0 and zero-terminates the names copied below.
    mem_set(status, 0, sizeof *status);
    status->tick_count = tick_count;
    status->heap_used = heap_used;
    status->heap_size = heap_size();
    for (TaskControl *task = task_list; task && task->name; task++) {
        if (status->task_count == SIM_STATUS_TASKS)
            break;
        SimTaskState *entry = &status->tasks[status->task_count++];
        uint8_t i = 0;
        for (; i < SIM_TASK_NAME - 1 && task->name[i]; i++)
            entry->name[i] = task->name[i];
        entry->state = task->state;
    }
}
