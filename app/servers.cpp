// The FTP and Telnet servers follow the service flags of the working set.
#include "app/cli.h"
#include "app/params.h"
#include "services/ftp.h"
#include "services/telnet.h"

#define APP_TELNET_IDLE_SECONDS 120

void app_telnet_update(void)
{
    // The working set is null until app_params_allocate has run; an earlier call changes nothing.
    if (!working_params)
        return;
    const AppParameters *app = &working_params->app;
    if (app->services & APP_SERVICE_TELNET) {
        // An open socket is kept, so repeated calls start no second server, and a changed
        // telnet_port takes effect only after the service was stopped and started again.
        if (cli_telnet_socket == CLI_NO_SOCKET)
            cli_telnet_socket = telnet_start(app->telnet_port, APP_TELNET_IDLE_SECONDS, 0, 0,
                                             cli_telnet_listener);
        return;
    }
    if (cli_telnet_socket == CLI_NO_SOCKET)
        return;
    telnet_stop(cli_telnet_socket);
    // Marks the server as stopped, which lets a later call start it again.
    cli_telnet_socket = CLI_NO_SOCKET;
    cli_telnet_reset();
}

void app_ftp_update(uint16_t timeout)
{
    if (!working_params)
        return;
    if (working_params->app.services & APP_SERVICE_FTP) {
        ftp_set_trusted_peer(app_params->trusted_peer);
        ftp_start(timeout);
    } else {
        ftp_stop();
    }
}
