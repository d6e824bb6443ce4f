/*
 * Gives the host a few calls into the running device, each holding the recursive device lock from
 * entry to return, so that a thread which already has the lock can make them too.
 */
#include "sim/device_access.h"

#include <cstring>

#include "sim/files.h"
#include "sim/flash_file.h"
#include "sim/peripherals.h"
#include "sim/recording.h"
#include "sim/sim_event.h"

typedef std::lock_guard<std::recursive_mutex> DeviceLock;

DeviceStatus sim_device_status()
{
    DeviceLock hold(sim_device_lock());
    DeviceStatus status;
    // Either hook may be absent; its fields then stay zero.
    memset(&status, 0, sizeof status);
    if (sim_firmware && sim_firmware->device_status)
        sim_firmware->device_status(&status.kernel);
    if (sim_firmware && sim_firmware->network_identity)
        sim_firmware->network_identity(status.ip, status.mac, &status.dhcp_state);
    return status;
}

void sim_port_drive(uint8_t port, uint8_t pin_index, uint8_t action)
{
    DeviceLock hold(sim_device_lock());
    const uint8_t pin[3] = {port, pin_index, action};
    // The input is shown to the recording first and reaches the port only when recording_input
    // answers true.
    if (recording_input(RECORDING_PIN, 0, pin, sizeof pin))
        sim_port_input(port, pin_index, action);
}

bool sim_uart_receiving(uint8_t channel)
{
    DeviceLock hold(sim_device_lock());
    return sim_uart_receiver_on(channel);
}

bool sim_flash_write_now()
{
    DeviceLock hold(sim_device_lock());
    return flash_image_write(sim_file_path(FLASH_FILE_NAME));
}
