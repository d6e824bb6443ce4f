// The firmware's tables: the tasks, their start-up list and the handlers the
// servers are started with.
#include "app/app.h"
#include "app/cli_session.h"
#include "app/keypad.h"
#include "app/lcd.h"
#include "app/servers.h"
#include "app/web.h"
#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "services/login_guard.h"
#include "services/smtp.h"
#include "stack/arp.h"
#include "stack/dhcp.h"
#include "stack/dns.h"
#include "stack/eth.h"
#include "stack/tcp.h"

const TaskEntry task_table[] = {
    {"Wdog", task_wdog, 0, 0, 5, TASK_RUNNING},
    {"ARP", task_arp, 69, 1, 0, TASK_WAITING},
    {"Eth", task_eth, 60, 1, 0, TASK_WAITING},
    {"TCP", task_tcp, 69, 2, 0, TASK_WAITING},
    {"app", task_app, 69, 2, 0, TASK_WAITING},
    {"DHCP", task_dhcp, 37, TASK_DELAY_RESERVED, 0, TASK_WAITING},
    {"dNS", task_dns, 37, 1, 0, TASK_WAITING},
    {"SMTP", task_smtp, 37, TASK_DELAY_RESERVED, 0, TASK_WAITING},
    {"maintenace", task_maintenance, 37, TASK_DELAY_RESERVED, 0, TASK_WAITING},
    {"LCD", task_lcd, 69, TASK_DELAY_RESERVED, 0, TASK_WAITING},
    {"Key", task_key, 0, 2, 2, TASK_WAITING},
    {"Guard", task_login_guard, 0, TASK_DELAY_RESERVED, 0, TASK_WAITING},
    {0, 0, 0, 0, 0, 0},
};

// Configuration 1 schedules these tasks in this order; a letter without a
// row in the table is skipped.
const char startup_task_list[] = {DEVICE_CONFIGURATION, 'W', 'A', 'E', 'T', 'a', 'm', 'D', 'd',
                                  'S', 'F', 'L', 'K', 'N', 's', 'G', 0, 0};

const AppServerHandlers app_server_handlers = {web_form_handler, web_condition, web_insert,
                                               cli_telnet_listener};
