// The simulation entry: starts the firmware, turns host events into
// interrupts and scheduling passes, and hands back what the device reports.
#include "sim/sim_event.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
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

// While the host sleeps through ticks, a frame from another thread that
// comes before the next tick's deadline finds the device where the clock
// is and goes in at once; if it leaves work due before the host means to
// wake, it wakes the host. A frame that comes later must not reach a device
// behind the clock: it wakes the host and waits until the ticks due by now
// have run.
struct SleepGate {
    std::mutex lock;
    std::condition_variable caught_up;
    bool asleep = false;
    bool woken = false;      // the host has been told once in this sleep
    int wake_fd = -1;
    int delivering = 0;      // frames on their way into the device
    int64_t owed_from_ns = 0;  // the next tick's deadline; 0 until planned
    uint64_t wake_at = 0;    // ticks_run when the host wakes
};
static SleepGate gate;
static std::atomic<uint64_t> ticks_run{0};

static int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Under the gate's lock.
static void gate_wake_host()
{
    if (gate.woken || gate.wake_fd < 0)
        return;
    gate.woken = true;
    uint64_t one = 1;
    (void)!write(gate.wake_fd, &one, sizeof one);
}

static void gate_enter()
{
    std::unique_lock<std::mutex> hold(gate.lock);
    while (gate.asleep && (gate.owed_from_ns == 0 || monotonic_ns() >= gate.owed_from_ns)) {
        gate_wake_host();
        gate.caught_up.wait(hold);
    }
    gate.delivering++;
}

static void gate_leave()
{
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.delivering--;
    if (gate.asleep && !gate.woken && ticks_run + sim_ticks_until_due() < gate.wake_at)
        gate_wake_host();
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
        ticks_run++;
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
    // A frame the device's own sending brings back on this thread arrives
    // in a tick that is running, never while the host sleeps.
    bool gated = !in_device;
    if (gated)
        gate_enter();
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
    if (gated)
        gate_leave();
    return 0;
}

uint32_t sim_ticks_until_due(void)
{
    if (!started || ended || !sim_firmware || !sim_firmware->ticks_until_due)
        return 1;
    std::lock_guard<std::recursive_mutex> hold(device_lock);
    for (uint8_t c = 0; c < SIM_UART_COUNT; c++)
        if (sim_uart_tx_pending[c])
            return 1;  // the UART sends on with the next tick's budget
    if (sim_report_waiting())
        return 1;
    uint32_t due = sim_firmware->ticks_until_due();
    return due ? due : 1;
}

bool sim_sleep_begin(int wake_fd)
{
    std::lock_guard<std::mutex> hold(gate.lock);
    if (gate.delivering)
        return false;
    gate.asleep = true;
    gate.woken = false;
    gate.wake_fd = wake_fd;
    gate.owed_from_ns = 0;
    return true;
}

void sim_sleep_plan(uint32_t ticks, int64_t next_deadline_ns)
{
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.wake_at = ticks_run + ticks;
        gate.owed_from_ns = next_deadline_ns;
    }
    gate.caught_up.notify_all();
}

void sim_sleep_end(void)
{
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        if (!gate.asleep)
            return;
        gate.asleep = false;
    }
    gate.caught_up.notify_all();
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
        if (recording_input(RECORDING_KEYS, 0, keys, sizeof keys)) {
            for (int i = 0; i < SIM_KEY_COUNT; i++)
                sim_keypad_matrix[i] = keys[i];
            sim_keypad_rows_changed = 1;
        }
        return 0;
    }
    case SIM_PORT_INPUT:
        {
            std::lock_guard<std::recursive_mutex> hold(device_lock);
            sim_keypad_rows_changed = 1;  // the key scan reads the pins
        }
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
