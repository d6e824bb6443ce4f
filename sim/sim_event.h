// The single entry through which the host drives the simulated device.
#ifndef SIM_SIM_EVENT_H
#define SIM_SIM_EVENT_H

#include <stdint.h>

enum SimEvent : uint32_t {
    SIM_START = 0,
    SIM_TICK = 1,
    SIM_UART0_RX = 2,
    SIM_UART1_RX = 3,
    SIM_UART2_RX = 4,
    SIM_ETH_RX = 5,
    SIM_EXIT = 6,
    SIM_KEYPAD = 7,
    SIM_PORT_INPUT = 8,
    SIM_UART0_HELLO = 50,
    SIM_UART1_HELLO = 51,
    SIM_UART2_HELLO = 52,
};

#define SIM_RESULT_RESET ((int32_t)0x80000002u)
#define SIM_RESULT_WATCHDOG ((int32_t)0x80000003u)
// SIM_EXIT: the flash image was to be saved and could not be.
#define SIM_RESULT_NOT_SAVED ((int32_t)0x80000004u)
// A replay's device put out something else than the recording holds (the
// message names the tick); SIM_TICK ends the run with it, SIM_EXIT answers it.
#define SIM_RESULT_DIVERGED ((int32_t)0x80000005u)
// SIM_EXIT: the recording (--record) could not be written whole.
#define SIM_RESULT_NOT_RECORDED ((int32_t)0x80000006u)
// SIM_EXIT: the replay went to its end with every output as recorded.
#define SIM_RESULT_REPLAY_MATCHED ((int32_t)0x80000007u)

// Three pointer-sized words owned by the caller; each event says which it uses.
typedef struct SimEventData {
    void *word[3];
} SimEventData;

int32_t sim_event(uint32_t event, SimEventData *data);

// The firmware the simulator runs, attached once before SIM_START; SIM_START
// without one starts nothing and answers -1.
struct SimFirmware;
void sim_firmware_attach(const struct SimFirmware *firmware);
extern const struct SimFirmware *sim_firmware;

// Ticks from now to the first one in which the device has work that can
// reach the outside: 1 for the next tick (always while the device cannot
// say: not started, ended, a firmware without the hook), 0xFFFFFFFF when
// nothing will happen without an input. Reads the state, changes nothing.
#define SIM_NOTHING_DUE 0xFFFFFFFFu
uint32_t sim_ticks_until_due(void);

#ifdef __cplusplus
// The host sleeps through ticks between sim_sleep_begin and sim_sleep_end
// and runs them before sim_sleep_end. Once begun, a frame from another
// thread waits for the plan: the sleep lasts this many ticks, and a frame
// before the next tick's deadline (CLOCK_MONOTONIC ns) goes in at once,
// writing 1 to wake_fd (an eventfd) when it leaves work due sooner; a frame
// after that deadline writes 1 to wake_fd and waits for sim_sleep_end. The
// host is told once per sleep. sim_sleep_begin answers false when a frame
// is on its way in now: the host does not sleep past the next tick.
bool sim_sleep_begin(int wake_fd);
void sim_sleep_plan(uint32_t ticks, int64_t next_deadline_ns);
void sim_sleep_end(void);

#include <mutex>
// The lock sim_event holds around all firmware code; the host holds it to
// read the device's state between events (sim/device_access.h).
std::recursive_mutex &sim_device_lock();
#endif

#endif
