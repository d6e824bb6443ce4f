// Bytes on the serial line the command line runs on (SCI1), as a terminal
// sends them: the login, the menus, the line editor with its backspaces and
// control characters, lines longer than the editor holds, and the passing
// of time. The input is a sequence of records:
//
//   0  a piece of up to 64 bytes (the record byte says how many), one tick
//   1  up to 64 ticks
//   2  the waits after wrong logins pass: as many as the record byte says
//      (1 to 8) times two seconds of ticks
//   3  a line: up to 63 bytes and a carriage return, one tick
//
// Each input starts with the command line closed and the settings as the
// device booted (a login of a known user, so that the seeds can log in):
// what a previous input saved or switched is put back first. The reset
// command resets the chip; the firmware cannot start again inside this
// process, so the request is dropped and the device goes on. A watchdog
// expiry, an address fault and a malformed frame (ping) stay faults. The
// idle time-outs (one and five minutes) are too long for an input.
#include <cstring>
#include <mutex>

#include "app/app.h"
#include "app/cli_session.h"
#include "app/params.h"
#include "app/servers.h"
#include "app/web.h"
#include "fuzz/fuzz_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/udp_peer.h"
#include "hw/param_block.h"
#include "kernel/kernel.h"
#include "kernel/serial.h"
#include "services/login_guard.h"
#include "sim/registers.h"
#include "sim/sim_event.h"
#include "stack/netif.h"

namespace {

// Ticks one input may take: the waits of three wrong logins in a row (2, 4
// and 8 s) and some typing.
const int TICKS_PER_INPUT = 600;

// The settings as the device booted.
WorkingParameters booted_working;
AppParameters booted_active;
NetParameters booted_net;
NetInterface booted_interface;

bool as_booted()
{
    NetParameters net;
    AppParameters app;
    return !memcmp(working_params, &booted_working, sizeof booted_working) &&
           !memcmp(app_params, &booted_active, sizeof booted_active) &&
           !memcmp(&net_params, &booted_net, sizeof booted_net) &&
           !memcmp(&net_interface, &booted_interface, sizeof booted_interface) &&
           !app_params_read_set(PARAM_TEMPORARY, &net, &app) &&
           app_params_read_set(0, &net, &app) && !memcmp(&net, &booted_working.net, sizeof net) &&
           !memcmp(&app, &booted_working.app, sizeof app);
}

// The settings of the boot, stored and in effect.
void restore_settings()
{
    if (as_booted())
        return;
    *working_params = booted_working;
    app_params_store(0);
    *app_params = booted_active;
    net_params = booted_net;
    net_interface = booted_interface;
    app_serial_open(SERIAL_OPEN_MODIFY);
    web_server_update();
    app_ftp_update(APP_FTP_IDLE_SECONDS);
    app_telnet_update();
}

void first_input()
{
    // The login the seeds use.
    memcpy(working_params->app.user, "fuzz&   ", 8);
    memcpy(working_params->app.password, "s3cret& ", 8);
    working_params->app.services |= APP_SERVICE_MENU_LOGIN;
    app_params_store(0);
    booted_working = *working_params;
    booted_active = *app_params;
    booted_net = net_params;
    booted_interface = net_interface;
}

// The reset command and a new MAC address reset the chip: the request is
// dropped (see above).
void drop_reset()
{
    std::lock_guard<std::recursive_mutex> hold(sim_device_lock());
    if (ARMCOP != 0 && ARMCOP != 0x55 && ARMCOP != 0xAA)
        ARMCOP = 0;
}

void ticks(int count)
{
    for (int i = 0; i < count; i++) {
        drop_reset();
        fuzz_device_ticks(1);
        fuzz_peer_take();  // the frames of a ping, checked
    }
}

void type(const uint8_t *bytes, size_t count)
{
    uint16_t n = (uint16_t)count;
    SimEventData data = {{&n, (void *)bytes, nullptr}};
    sim_event(SIM_UART1_RX, &data);
}

}  // namespace

int fuzz_serial_cli(const uint8_t *data, size_t size)
{
    static bool started;
    fuzz_peer_start();
    if (!started) {
        std::lock_guard<std::recursive_mutex> hold(sim_device_lock());
        first_input();
        started = true;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(sim_device_lock());
        cli_telnet_reset();
        cli_serial_mode(CLI_SERIAL_OFF);
        restore_settings();
        login_guard_forget();  // wrong logins of an earlier input slow no other
    }
    ticks(1);
    FuzzInput in(data, size);
    int spent = 0;
    while (in.left() > 0 && spent < TICKS_PER_INPUT) {
        uint8_t record = in.byte();
        int count = (record >> 2) + 1;
        size_t got;
        switch (record & 3) {
        case 0: {
            const uint8_t *bytes = in.take((size_t)count, &got);
            type(bytes, got);
            ticks(1);
            spent++;
            break;
        }
        case 1:
        case 2:
            if ((record & 3) == 2)
                count = (count > 8 ? 8 : count) * LOGIN_DELAY_TICKS;
            if (count > TICKS_PER_INPUT - spent)
                count = TICKS_PER_INPUT - spent;
            ticks(count);
            spent += count;
            break;
        default: {
            const uint8_t *bytes = in.take((size_t)count - 1, &got);
            uint8_t line[64];
            memcpy(line, bytes, got);
            line[got] = '\r';
            type(line, got + 1);
            ticks(1);
            spent++;
            break;
        }
        }
    }
    return 0;
}
