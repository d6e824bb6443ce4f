// The recorder task and the firmware-shaped task table of the kernel tests.
#include "kernel_fixture.h"

std::string task_runs;

void record_task(TaskControl *task)
{
    // The first letter is enough, since the names in the table differ in it, counting upper and
    // lower case as different.
    task_runs += task->name[0];
}

const TaskEntry firmware_table[] = {
    {"Wdog", record_task, 0, 0, 5, TASK_RUNNING},
    {"ARP", record_task, 69, 1, 0, 0},
    {"Eth", record_task, 60, 1, 0, 0},
    {"TCP", record_task, 69, 2, 0, 0},
    {"app", record_task, 69, 2, 0, 0},
    {"DHCP", record_task, 37, 0xFFFF, 0, 0},
    {"dNS", record_task, 37, 1, 0, 0},
    {"SMTP", record_task, 37, 0xFFFF, 0, 0},
    {"LCD", record_task, 69, 0xFFFF, 0, 0},
    {"Key", record_task, 0, 2, 2, 0},
    {"maintenace", record_task, 37, 0xFFFF, 0, 0},
    {0, 0, 0, 0, 0, 0},
};

// 'F', 'N' and 's' have no row in the table above, so start-up also meets letters without a task.
const char firmware_list[] = {1, 'W', 'A', 'E', 'T', 'a', 'm', 'D', 'd', 'S', 'F', 'L', 'K',
                              'N', 's', 0, 0};
