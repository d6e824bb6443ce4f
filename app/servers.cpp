// The web, FTP and Telnet servers follow the service flags of the working set.
#include "app/servers.h"

#include "app/cli_output.h"
#include "app/params.h"
#include "kernel/text.h"
#include "services/ftp.h"

// Starts or stops the web, FTP and Telnet servers by their flags in the working set. The mask
// given to app_servers_update only picks which servers to look at; whether one then runs is read
// from the working set, which must already hold the new values. The Telnet socket is shared
// through cli_telnet_socket, where CLI_NO_SOCKET means the server is not running.
#define APP_TELNET_IDLE_SECONDS 120

void web_server_update(void)
{
    const AppParameters *app = &working_params->app;
    if (!(app->services & APP_SERVICE_WEB)) {
        http_stop();
        return;
    }
    uint8_t options = HTTP_OPT_MARKERS | HTTP_OPT_FORMS;
    if (app->services & APP_SERVICE_WEB_AUTH)
        options |= HTTP_OPT_AUTH;
    static const uint8_t any_peer[4] = {0, 0, 0, 0};
    if (mem_compare(app->trusted_peer, any_peer, 4))
        options |= HTTP_OPT_ADMISSION;
    http_start(app_server_handlers.form, app_server_handlers.condition,
               app_server_handlers.insert, options);
}

void app_telnet_update(void)
{
    if (!working_params)
        return;
    const AppParameters *app = &working_params->app;
    if (app->services & APP_SERVICE_TELNET) {
        // An open socket is left as it is: a call with the flag still set opens no second one, and
        // a changed port waits for the next stop and start.
        if (cli_telnet_socket == CLI_NO_SOCKET)
            cli_telnet_socket = telnet_start(app->telnet_port, APP_TELNET_IDLE_SECONDS, 0, 0,
                                             app_server_handlers.telnet);
        return;
    }
    if (cli_telnet_socket == CLI_NO_SOCKET)
        return;
    uint8_t socket = cli_telnet_socket;
    telnet_stop(socket);
    cli_telnet_socket = CLI_NO_SOCKET;
    // The server stops without a word to its listener: the session it
    // carried is told here that its connection is gone.
    app_server_handlers.telnet(socket, TELNET_EVENT_CLOSED, 0, 0);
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

void app_servers_update(uint8_t services)
{
    // Authentication is an option passed to http_start, so a change of that flag alone also needs
    // the web update. A mask of 0x30 updates web and Telnet but not FTP.
    if (services & (APP_SERVICE_WEB | APP_SERVICE_WEB_AUTH))
        web_server_update();
    if (services & APP_SERVICE_FTP)
        app_ftp_update(APP_FTP_IDLE_SECONDS);
    if (services & APP_SERVICE_TELNET)
        app_telnet_update();
}
