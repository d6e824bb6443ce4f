// The simulation entry's scheduling passes when the host's ticks and the
// network's frames come on two threads at once, with a stand-in firmware
// that counts the passes run on the ticking thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "sim/peripherals.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

namespace {

std::thread::id ticking_thread;
int ticking_thread_passes;  // written and read by the ticking thread alone
std::atomic<int> other_passes{0};

void count_pass()
{
    if (std::this_thread::get_id() == ticking_thread)
        ticking_thread_passes++;
    else
        other_passes++;
}

void nothing() {}

void no_identity(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state)
{
    memset(ip, 0, 4);
    memset(mac, 0, 6);
    *dhcp_state = 0;
}

const SimFirmware counting_firmware = {nothing, nothing, count_pass, no_identity, nullptr,
                                       nullptr, nullptr};

// Frames keep the network thread in its passes nearly all the time, as a
// transfer does. A tick that left its passes to it would leave its work to
// a later tick: at full speed the device falls behind its clock and its
// watchdog expires.
TEST(SimEvent, EveryTickRunsItsPassesWhileFramesRunTheirs)
{
    sim_init_peripherals(SIM_PORTS_ALL_HIGH);
    sim_firmware_attach(&counting_firmware);
    char project[100] = {};
    SimEventData start = {{nullptr, project, nullptr}};
    ASSERT_EQ(sim_event(SIM_START, &start), 0);
    ticking_thread = std::this_thread::get_id();

    std::atomic<bool> done{false};
    std::thread frames([&] {
        uint8_t frame[60] = {};
        uint16_t length = sizeof frame;
        while (!done) {
            SimEventData data = {{&length, frame, nullptr}};
            sim_event(SIM_ETH_RX, &data);
        }
    });
    while (other_passes == 0)
        std::this_thread::yield();
    static uint8_t report[10000];
    int short_ticks = 0;
    for (int tick = 0; tick < 20000; tick++) {
        int before = ticking_thread_passes;
        SimEventData data = {{report, nullptr, nullptr}};
        sim_event(SIM_TICK, &data);
        short_ticks += ticking_thread_passes - before != 10;
    }
    done = true;
    frames.join();
    EXPECT_EQ(short_ticks, 0) << "ticks that ran fewer than their 10 passes";
}

}  // namespace
