// The simulation entry: starts the firmware, turns host events into
// interrupts and scheduling passes, and hands back what the device reports.
#include "sim/sim_event.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "sim/device_access.h"
#include "sim/flash_file.h"
#include "sim/net_bridge.h"
#include "sim/peripherals.h"
#include "sim/project_text.h"
#include "sim/recording.h"
#include "sim/sim_hooks.h"

// Held around every interrupt routine the host injects and every scheduling
// pass, so firmware code never runs on two threads at once.
static std::recursive_mutex device_lock;
static std::atomic<bool> started{false};
// What ended the run (a reset or a watchdog expiry), once a tick has: the
// device runs no more passes, and every later tick answers the same.
static std::atomic<int32_t> ended{0};
// Held by the thread running a run of scheduling passes. A frame's passes
// are left to a run already going; a tick's passes wait for it, so every
// tick has its own passes however fast ticks come.
static std::mutex passes_lock;
// Set while this thread is inside a tick or its passes: a frame that the
// device's own sending brings back on the same thread leaves the passes to
// the run that is going.
static thread_local bool in_device;

std::recursive_mutex &sim_device_lock()
{
    return device_lock;
}

enum { PASSES_AFTER_FRAME = 5 };

const SimFirmware *sim_firmware;

void sim_firmware_attach(const SimFirmware *firmware)
{
    sim_firmware = firmware;
}

// Runs the passes, waiting for another thread's run to end when asked to,
// else leaving them to it; answers whether they ran.
static bool schedule_passes(int count, bool wait)
{
    if (in_device || ended)
        return false;
    std::unique_lock<std::mutex> run(passes_lock, std::defer_lock);
    if (wait)
        run.lock();
    else if (!run.try_lock())
        return false;
    in_device = true;
    for (int i = 0; i < count && !ended; i++) {
        std::lock_guard<std::recursive_mutex> hold(device_lock);
        if (sim_firmware && !pcap_bridge_sending()) {
            sim_firmware->schedule();
            recording_step_done();
        }
    }
    in_device = false;
    return true;
}

static int32_t device_start(SimEventData *data)
{
    if (!sim_firmware)
        return -1;
    std::lock_guard<std::recursive_mutex> hold(device_lock);
    project_text_build((char *)data->word[1], PROJECT_CLOCK_HZ);
    sim_firmware->start();
    recording_ticked();
    started = true;
    return 0;
}

static int32_t device_tick(SimEventData *data)
{
    if (ended)
        return ended;
    {
        std::lock_guard<std::recursive_mutex> hold(device_lock);
        int32_t result = recording_tick_begin();
        if (!result && (result = sim_timer_tick()) != 0)
            result = recording_device_ended(result);
        if (result) {
            ended = result;
            return result;
        }
        in_device = true;
        if (sim_firmware)
            sim_firmware->tick_interrupt();
        in_device = false;
        recording_ticked();
    }
    if (!schedule_passes((int)recording_tick_passes(), true))
        return 0;  // called again from inside the device: no report of its own
    std::lock_guard<std::recursive_mutex> hold(device_lock);
    recording_reported();
    int32_t reported = sim_build_report((uint8_t *)data->word[0]);
    recording_step_done();
    return reported;
}

static const uint8_t hello[] = "Hello, World!!";

static void uart_receive(uint8_t channel, const uint8_t *bytes, uint16_t count)
{
    std::lock_guard<std::recursive_mutex> hold(device_lock);
    if (recording_input(RECORDING_UART, channel, bytes, count))
        sim_uart_receive(channel, bytes, count);
}

static int32_t frame_receive(SimEventData *data)
{
    if (!started)
        return 0;
    int accepted;
    {
        std::lock_guard<std::recursive_mutex> hold(device_lock);
        const uint8_t *frame = (const uint8_t *)data->word[1];
        uint16_t length = *(const uint16_t *)data->word[0];
        accepted = recording_input(RECORDING_FRAME, 0, frame, length) &&
                   sim_emac_receive(frame, length);
    }
    data->word[2] = (void *)(uintptr_t)accepted;
    schedule_passes(PASSES_AFTER_FRAME, false);
    return 0;
}

int32_t sim_event(uint32_t event, SimEventData *data)
{
    switch (event) {
    case SIM_START:
        return device_start(data);
    case SIM_TICK:
        return device_tick(data);
    case SIM_UART0_RX:
    case SIM_UART1_RX:
    case SIM_UART2_RX:
        uart_receive((uint8_t)(event - SIM_UART0_RX), (const uint8_t *)data->word[1],
                     *(const uint16_t *)data->word[0]);
        return 0;
    case SIM_UART0_HELLO:
    case SIM_UART1_HELLO:
    case SIM_UART2_HELLO:
        uart_receive((uint8_t)(event - SIM_UART0_HELLO), hello, sizeof hello - 1);
        return 0;
    case SIM_ETH_RX:
        return frame_receive(data);
    case SIM_KEYPAD: {
        // Whether each key is down is all the keypad reads of the matrix.
        uint8_t keys[SIM_KEY_COUNT];
        for (int i = 0; i < SIM_KEY_COUNT; i++)
            keys[i] = ((const uint32_t *)data->word[0])[i] != 0;
        std::lock_guard<std::recursive_mutex> hold(device_lock);
        if (recording_input(RECORDING_KEYS, 0, keys, sizeof keys))
            for (int i = 0; i < SIM_KEY_COUNT; i++)
                sim_keypad_matrix[i] = keys[i];
        return 0;
    }
    case SIM_PORT_INPUT:
        sim_port_drive(*(const uint8_t *)data->word[0], *(const uint8_t *)data->word[1],
                       SIM_PIN_TOGGLE);
        return 0;
    case SIM_EXIT: {
        std::lock_guard<std::recursive_mutex> hold(device_lock);
        bool replay = replay_active(), may_save = recording_flash_may_save();
        int32_t recorded = recording_end();
        if (recorded == SIM_RESULT_DIVERGED)
            return recorded;
        if (may_save && !flash_file_save())
            return SIM_RESULT_NOT_SAVED;
        return recorded ? recorded : replay ? SIM_RESULT_REPLAY_MATCHED : 0;
    }
    default:
        return 0;
    }
}
