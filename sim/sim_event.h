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

#ifdef __cplusplus
#include <mutex>
// The lock sim_event holds around all firmware code; the host holds it to
// read the device's state between events (sim/device_access.h).
std::recursive_mutex &sim_device_lock();
#endif

#endif
