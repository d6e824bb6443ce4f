// The settings services below the task, the command line and the web pages.
#include "app/settings.h"

#include "app/lcd.h"
#include "app/params.h"
#include "app/servers.h"
#include "chip/hw_target.h"
#include "hw/param_block.h"
#include "kernel/driver.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "sim/sim_hooks.h"
#include "stack/netif.h"

// Loads the settings at start and tracks whether the device runs on a set under trial. A trial
// ends through app_end_parameter_test, which goes on running, or through app_trial_expired, which
// drops the set and resets. The serial line and the servers take their settings from the working
// set, so app_revert_changes reloads it before updating them.
#define APP_SERIAL_CHANNEL 1
#define APP_SERIAL_RX_SIZE 64
#define APP_SERIAL_TX_SIZE 256

static uint8_t state = APP_NOT_STARTED;
static uint8_t serial_handle;
static uint8_t reset_pending;

void app_settings_load(void)
{
    app_params_allocate();
    if (app_params_load(0) == PARAM_TEMPORARY) {
        task_timer_start(APP_TASK, APP_TEST_TICKS, APP_TIMER_TEST_EXPIRED);
        // The LCD task is not woken here during a trial; app_end_parameter_test does that.
        state = APP_PARAMETER_TEST;
    } else {
        state = APP_RUNNING;
        task_state_change(LCD_TASK, TASK_WOKEN);
    }
}

uint8_t app_state(void)
{
    return state;
}

uint8_t app_in_parameter_test(void)
{
    return state == APP_PARAMETER_TEST;
}

void app_end_parameter_test(void)
{
    state = APP_RUNNING;
    // The stop call names only the task, not which timer event, so it is skipped while a reset is
    // scheduled; otherwise it could cancel that reset.
    if (!reset_pending)
        task_timer_stop(APP_TASK);
    task_state_change(LCD_TASK, TASK_WOKEN);
}

void app_trial_expired(void)
{
    // Deleted before the reset, or the next start would find the temporary set and begin the same
    // trial again.
    param_control(PARAM_DELETE_TEMP);
    hw_reset();
}

void app_schedule_reset(void)
{
    reset_pending = 1;
    task_timer_start(APP_TASK, APP_RESET_TICKS, APP_TIMER_RESET);
}

uint8_t app_reset_pending(void)
{
    return reset_pending;
}

uint8_t app_serial_handle(void)
{
    return serial_handle;
}

uint8_t app_serial_open(uint8_t flags)
{
    const AppParameters *app = &working_params->app;
    SerialParams params = {};
    params.settings = app->serial_settings;
    params.rx_size = APP_SERIAL_RX_SIZE;
    params.tx_size = APP_SERIAL_TX_SIZE;
    params.channel = APP_SERIAL_CHANNEL;
    params.rate_code = app->serial_speed;
    params.wake_task = APP_TASK;
    params.high_water = app->serial_high_water;
    params.low_water = app->serial_low_water;
    serial_handle = serial_open(&params, flags);
    if (serial_handle) {
        driver_control(serial_handle, SERIAL_CTL_RX_ON | SERIAL_CTL_TX_ON, 0);
        if (app->serial_settings & SERIAL_RTS_CTS) {
            driver_control(serial_handle, 0x0404, 0);
            driver_control(serial_handle, 0x0081, 0);
        }
    }
    return serial_handle;
}

void app_revert_changes(void)
{
    const AppParameters *working = &working_params->app;
    const AppParameters *active = app_params;
    // Compared before app_params_load, which overwrites both records and would hide the
    // differences.
    uint8_t serial = working->serial_settings != active->serial_settings ||
                     working->serial_high_water != active->serial_high_water ||
                     working->serial_low_water != active->serial_low_water ||
                     working->serial_speed != active->serial_speed;
    // XOR keeps the flags that differ: 0x5D against 0x4D gives 0x10, so only Telnet is updated
    // below.
    uint8_t services = working->services ^ active->services;
    NetInterface in_use = net_interface;  // the addresses DHCP obtained are kept there
    // With 1, a loaded record that has the DHCP flag keeps the IP address, mask and gateway in
    // use; 0 would put the stored ones into net_interface.
    app_params_load(1);
    if (mem_compare(&in_use, &net_interface, sizeof in_use))
        sim_network_status_changed();  // the host shows the address in use
    if (serial)
        app_serial_open(SERIAL_OPEN_MODIFY);
    app_servers_update(services);
}
