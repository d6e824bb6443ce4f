#include "frontend/host_loop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sim/files.h"
#include "sim/port_script.h"
#include "sim/sim_event.h"

// The device report of one tick.
#define REPORT_BUFFER_SIZE 10000

static uint8_t report_buffer[REPORT_BUFFER_SIZE];
static HostOptions host_options;
static uint64_t ticks_done;
static std::atomic<bool> stop_requested{false};

void host_request_stop()
{
    stop_requested = true;
}

bool host_stop_requested()
{
    return stop_requested;
}

void host_start(const HostOptions &options, char *project_text)
{
    host_options = options;
    sim_set_directory(options.directory);
    SimEventData start = {{nullptr, project_text, nullptr}};
    sim_event(SIM_START, &start);
    // The script's start command has no menu item: a port.sim in the
    // working directory runs from the start.
    port_sim_step(true);
    memset(report_buffer, 0, sizeof report_buffer);
}

RunEnd host_pass()
{
    if (stop_requested)
        return RUN_NORMAL;
    if (!host_options.fast)
        std::this_thread::sleep_for(std::chrono::milliseconds(HOST_TICK_MS));

    port_sim_step(false);
    SimEventData tick = {{report_buffer, nullptr, nullptr}};
    int32_t result = sim_event(SIM_TICK, &tick);
    if (result == SIM_RESULT_RESET)
        return RUN_DEVICE_RESET;
    if (result == SIM_RESULT_WATCHDOG)
        return RUN_WATCHDOG_RESET;
    if (result != 0)
        memset(report_buffer, 0, sizeof report_buffer);

    ticks_done++;
    if (host_options.ticks && ticks_done >= host_options.ticks)
        return RUN_NORMAL;
    return RUN_GOING;
}

int host_finish(RunEnd end)
{
    if (end == RUN_DEVICE_RESET)
        fprintf(stderr, "devsim: RESET: the simulated processor has just been reset\n");
    else if (end == RUN_WATCHDOG_RESET)
        fprintf(stderr,
                "devsim: WATCHDOG RESET: the simulated device has just experienced a watchdog "
                "timeout which lead to a reset\n");
    SimEventData none = {{nullptr, nullptr, nullptr}};
    sim_event(SIM_EXIT, &none);
    return end;
}
