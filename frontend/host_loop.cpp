#include "frontend/host_loop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sim/files.h"
#include "sim/net_bridge.h"
#include "sim/nic_file.h"
#include "sim/pcap_out.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

// The device report of one tick.
#define REPORT_BUFFER_SIZE 10000

static uint8_t report_buffer[REPORT_BUFFER_SIZE];
static HostOptions host_options;
static uint64_t ticks_done;
static std::atomic<bool> stop_requested{false};
// --play: playback starts at the end of the first pass, once the firmware
// has had its first tick to set up the Ethernet controller.
static bool play_pending;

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
    if (!options.pcap_out.empty())
        pcap_out_open(options.pcap_out);
    pcap_bridge_configure(options.net);
    sim_event(SIM_START, &start);
    memset(report_buffer, 0, sizeof report_buffer);
    host_network_start(options.net);
    play_pending = options.play;
}

void host_network_start(const NetOptions &net)
{
    switch (net.kind) {
    case NET_PCAP:
        // Chosen now, opened when the firmware initialises the EMAC.
        if (!net.interface_name.empty()) {
            pcap_bridge_select_name(net.interface_name);
        } else {
            int index = nic_file_load();
            pcap_bridge_select(index);
            if (pcap_bridge_current_index() < 0)
                fprintf(stderr,
                        "devsim: --net pcap: %s; no network (name one with --net pcap:IFNAME)\n",
                        index < 0 ? "NIC.ini chooses no interface"
                                  : "the interface NIC.ini chooses is not there");
        }
        break;
    case NET_USER:
        // The host forwards are there from the start.
        pcap_bridge_open();
        break;
    case NET_NONE:
        break;
    }
}

RunEnd host_pass()
{
    if (stop_requested)
        return RUN_NORMAL;
    if (!host_options.fast)
        std::this_thread::sleep_for(std::chrono::milliseconds(HOST_TICK_MS));

    SimEventData tick = {{report_buffer, nullptr, nullptr}};
    int32_t result = sim_event(SIM_TICK, &tick);
    if (result == SIM_RESULT_RESET)
        return RUN_DEVICE_RESET;
    if (result == SIM_RESULT_WATCHDOG)
        return RUN_WATCHDOG_RESET;
    if (result != 0)
        memset(report_buffer, 0, sizeof report_buffer);

    if (play_pending) {
        play_pending = false;
        pcap_bridge_suspend();
        capture_play_step(true);
    } else {
        capture_play_step(false);
    }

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
    // No frame reaches the device while its flash image is written.
    pcap_bridge_stop();
    SimEventData none = {{nullptr, nullptr, nullptr}};
    sim_event(SIM_EXIT, &none);
    nic_file_save();
    pcap_out_close();
    return end;
}
