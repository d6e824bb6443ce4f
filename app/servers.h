// The web, FTP and Telnet servers follow the service flags of the working
// set.
#ifndef APP_SERVERS_H
#define APP_SERVERS_H

#include <stdint.h>

#include "services/http.h"
#include "services/telnet.h"

typedef struct AppServerHandlers {
    HttpFormHandler form;
    HttpCondition condition;
    HttpInsert insert;
    TelnetListener telnet;
} AppServerHandlers;

// What the servers are started with: the web pages' callbacks and the
// command line's Telnet listener. The table stands beside the task table,
// above the modules that restart the servers.
extern const AppServerHandlers app_server_handlers;

// The application starts FTP with this idle time-out of the control
// connection.
#define APP_FTP_IDLE_SECONDS 60

// (Re)start or stop one server from the working set.
void web_server_update(void);
void app_ftp_update(uint16_t timeout);
void app_telnet_update(void);
// The same for each server whose flags are among the given ones.
void app_servers_update(uint8_t services);

#endif
