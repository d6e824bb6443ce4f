// The command line's menu tables and the routines their rows run.
#include "app/cli_menus.h"

#include <stddef.h>

#include "app/cli_output.h"
#include "app/device_text.h"
#include "app/params.h"
#include "app/ports.h"
#include "app/servers.h"
#include "app/settings.h"
#include "chip/hw_target.h"
#include "hw/emac.h"
#include "hw/param_block.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/messages.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "stack/arp.h"
#include "stack/eth_stats.h"
#include "stack/ip.h"
#include "stack/tcp.h"

#define CLI_PING_TTL 128
#define CLI_PING_REFERENCE 0xFF

// A row's routine: the line's text after the command, and the row's value.
typedef void (*MenuCommand)(char *argument, uint16_t value);

typedef struct MenuRow {
    const char *command;
    const char *help;
    MenuCommand run;
    uint16_t value;  // what the routine works on: a menu, a service flag, a field
} MenuRow;

typedef struct Menu {
    const MenuRow *rows;
    uint8_t help_column;
    uint8_t row_count;
    const char *title;
} Menu;

enum { MENU_MAIN, MENU_LAN, MENU_SERIAL, MENU_IO, MENU_ADMIN, MENU_STATS };

static uint8_t current_menu;
static uint8_t display_started;  // by the command being run: it prompts itself
static uint8_t leaving;          // the command was "quit"
static uint8_t ping_target[4];

static const char *const speed_texts[] = {"300",   "600",   "1200",  "2400",
                                          "4800",  "9600",  "14400", "19200",
                                          "38400", "57600", "115200", "230400"};
#define SPEED_COUNT (sizeof speed_texts / sizeof speed_texts[0])

static const char *const stats_names[ETH_STATS_COUNT] = {
    "Total Rx frames", "Rx overruns",     "Rx ARP",          "Rx ICMP",
    "Rx UDP",          "Rx TCP",          "Rx checksum errors", "Rx other protocols",
    "Foreign Rx ARP",  "Foreign Rx ICMP", "Foreign Rx UDP",  "Foreign Rx TCP",
    "Total Tx frames", "ARP sent",        "ICMP sent",       "UDP sent",
    "TCP sent",        "Other events"};

static void put(const char *text)
{
    debug_write(text);
}

static void display(CliDisplayLine lines)
{
    display_started = 1;
    cli_display_start(lines);
}

// text_equal answers 0 for equal texts.
static uint8_t same(const char *a, const char *b)
{
    return text_equal(a, b) == 0;
}

static const char *skip_spaces(const char *p)
{
    while (*p == ' ')
        p++;
    return p;
}

// The first word of the text ends here.
static const char *word_end(const char *p)
{
    while ((uint8_t)*p >= '!')
        p++;
    return p;
}

// The index of the word the argument is exactly, or -1.
static int8_t word_index(const char *argument, const char *const *words, uint8_t count)
{
    for (uint8_t i = 0; i < count; i++)
        if (same(argument, words[i]))
            return (int8_t)i;
    return -1;
}

// A display of a heading, one line per item (numbered from 1) and a closing
// text.
typedef struct TableDisplay {
    const char *heading;
    uint8_t count;
    void (*item)(uint8_t n, char *text);
    const char *end;
} TableDisplay;

static uint8_t table_line(const TableDisplay *table, uint8_t n, char *text)
{
    if (n == 0)
        text_copy(text, table->heading);
    else if (n <= table->count)
        table->item(n, text);
    else if (n == table->count + 1)
        text_copy(text, table->end);
    else
        return 0;
    return 1;
}

// --- navigation -------------------------------------------------------------

static void show_menu(void);

static void go_menu(char *, uint16_t menu)
{
    current_menu = (uint8_t)menu;
    show_menu();
}

static void show_help(char *, uint16_t)
{
    show_menu();
}

static void leave(char *, uint16_t)
{
    if (debug_handle == NETWORK_DEBUG_HANDLE)
        put("\n\rBye Bye\n\r");
    leaving = 1;
}

// --- the parameter set ------------------------------------------------------

static void save_config(char *, uint16_t)
{
    app_params_store(0);
    put("\n\rConfiguration saved\n\r");
}

static void validate_config(char *, uint16_t)
{
    param_control(PARAM_VALIDATE);
    put("\n\rNew Parameters validated\n\r");
}

static void restore_factory(char *, uint16_t)
{
    app_params_factory();
    app_params_store(0);
    put("\n\rFactory parameters restored\n\r");
}

static void reject_changes(char *, uint16_t)
{
    app_revert_changes();
    put("\n\rOriginal parameters restored\n\r");
}

// "enable" or "disable" the service flag; the server follows at once (DHCP
// after saving and restarting).
static void switch_service(char *argument, uint16_t flag)
{
    uint8_t *services = &working_params->app.services;
    if (same(argument, "enable"))
        *services |= (uint8_t)flag;
    else if (same(argument, "disable"))
        *services &= (uint8_t)~flag;
    else {
        put("\r\nInvalid switch\r\n");
        return;
    }
    app_servers_update((uint8_t)flag);
}

// --- the LAN ----------------------------------------------------------------

static void show_network(const NetParameters *net)
{
    char text[24];
    put("\r\nIP address = ");
    ip_to_text(net->ip, text);
    put(text);
    put("\r\nMAC address = ");
    mac_to_text(net->mac, text);
    put(text);
    put("\r\nSubnet mask = ");
    ip_to_text(net->mask, text);
    put(text);
    put("\r\nDefault gateway = ");
    ip_to_text(net->gateway, text);
    put(text);
    put("\r\nLAN speed ");
    if (net->lan_settings & ETH_FIXED_10)
        put("10");
    else if (net->lan_settings & ETH_FIXED_100)
        put("100");
    else
        put("AUTO");
    put("\r\nDHCP_SERVER - ");
    put(working_params->app.services & APP_SERVICE_DHCP ? "enabled\r\n" : "disabled\r\n");
}

static void show_working_network(char *, uint16_t)
{
    show_network(&working_params->net);
}

static void show_active_network(char *, uint16_t)
{
    show_network(&net_params);
}

// The value is the offset of the address in the network record.
static void set_address(char *argument, uint16_t offset)
{
    ip_from_text(argument, (uint8_t *)&working_params->net + offset);
}

static void set_lan_speed(char *argument, uint16_t)
{
    NetParameters *net = &working_params->net;
    if (same(argument, "10") || same(argument, "100") || same(argument, "AUTO")) {
        net->lan_settings &= (uint16_t)~(ETH_FIXED_10 | ETH_FIXED_100);
        if (same(argument, "10"))
            net->lan_settings |= ETH_FIXED_10;
        else if (same(argument, "100"))
            net->lan_settings |= ETH_FIXED_100;
    } else {
        put("Incorrect LAN speed\r\n");
    }
}

static uint8_t mac_is_zero(const uint8_t *mac)
{
    return !(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]);
}

static void set_mac(char *argument, uint16_t)
{
    uint8_t mac[6];
    if (!mac_is_zero(net_params.mac) || !mac_from_text(argument, mac)) {
        put("MAC may not be modified!!\r\n");
        return;
    }
    // A new address is tried like every network change that needs a
    // restart: stored as the temporary set, validated within the trial, or
    // the valid set comes back. The restart waits until the user has been
    // told so.
    mem_copy(working_params->net.mac, mac, sizeof mac);
    app_params_store(1);
    char text[8];
    format_decimal(APP_TEST_TICKS / TICKS_PER_SECOND, 0, text);
    put("\n\rConfiguration on trial: validate within ");
    put(text);
    put(" s\n\r");
    app_schedule_reset();
}

static void ping(void)
{
    if ((uint16_t)icmp_ping(ping_target, CLI_PING_TTL, CLI_TASK, CLI_PING_REFERENCE) ==
        IP_SEND_RESOLVING)
        put("ARP resolution started\n\r");
}

static void ping_command(char *argument, uint16_t)
{
    if (ip_from_text(argument, ping_target))
        ping();
}

// One line per entry in use, empty for the others.
static void arp_item(uint8_t entry, char *text)
{
    const uint8_t *ip = arp_entry_get(entry, 1);
    text[0] = 0;
    if (ip[0] | ip[1] | ip[2] | ip[3]) {
        char *p = text_copy(text, "\r\nIP address: ") - 1;
        p = ip_to_text(ip, p);
        p = text_copy(p, " MAC address: ") - 1;
        mac_to_text(arp_entry_get(entry, 0), p);
    }
}

static const TableDisplay arp_display = {"\r\nARP Table contents:", ARP_TABLE_SIZE, arp_item,
                                         "\r\nEnd\r\n"};

static uint8_t arp_line(uint8_t n, char *text)
{
    return table_line(&arp_display, n, text);
}

static void show_arp(char *, uint16_t)
{
    display(arp_line);
}

static void delete_arp(char *, uint16_t)
{
    arp_flush();
}

// --- the serial line --------------------------------------------------------

// The serial channel takes the working set's new settings.
static void serial_changed(void)
{
    app_serial_open(SERIAL_OPEN_MODIFY);
}

static void set_baud(char *argument, uint16_t)
{
    int8_t i = word_index(argument, speed_texts, SPEED_COUNT);
    if (i < 0) {
        put("Incorrect serial speed\r\n");
        return;
    }
    working_params->app.serial_speed = (uint8_t)i;
    serial_changed();
}

// A setting of the serial driver's settings word chosen by a word.
typedef struct SerialChoice {
    const char *words[3];
    uint16_t bits[3];
    const char *error;
} SerialChoice;

enum { CHOICE_STOP, CHOICE_PARITY, CHOICE_FLOW };

static const SerialChoice serial_choices[] = {
    {{"1", "1.5", "2"}, {0, SERIAL_STOP_1_5, SERIAL_STOP_2}, "Incorrect stop bits\r\n"},
    {{"NONE", "ODD", "EVEN"}, {0, SERIAL_ODD, SERIAL_EVEN}, "Incorrect parity\r\n"},
    {{"NONE", "RTS", "XON"}, {0, SERIAL_RTS_CTS, SERIAL_XON_XOFF}, "Incorrect flow control\r\n"},
};

static void set_serial_choice(char *argument, uint16_t which)
{
    const SerialChoice *choice = &serial_choices[which];
    int8_t i = word_index(argument, choice->words, 3);
    if (i < 0) {
        put(choice->error);
        return;
    }
    uint16_t *settings = &working_params->app.serial_settings;
    uint16_t all = (uint16_t)(choice->bits[1] | choice->bits[2]);
    *settings = (uint16_t)((*settings & ~all) | choice->bits[i]);
    serial_changed();
}

static void set_data_bits(char *argument, uint16_t)
{
    uint16_t *settings = &working_params->app.serial_settings;
    if (argument[0] == '7')
        *settings |= SERIAL_7_BITS;
    else if (argument[0] == '8')
        *settings &= (uint16_t)~SERIAL_7_BITS;
    else {
        put("Incorrect data length\r\n");
        return;
    }
    serial_changed();
}

// A percentage of 1 to 99 into the field at the offset in the application
// record.
static void set_water_level(char *argument, uint16_t offset)
{
    uint8_t level = (uint8_t)parse_decimal(argument);
    if (level >= 100)
        level = 99;
    else if (!level)
        level = 1;
    *((uint8_t *)&working_params->app + offset) = level;
    serial_changed();
}

static void show_serial(char *, uint16_t)
{
    const AppParameters *app = &working_params->app;
    uint16_t s = app->serial_settings;
    char text[8];
    put("\r\nSerial configuration\r\n");
    put("Baud = ");
    put(app->serial_speed < SPEED_COUNT ? speed_texts[app->serial_speed] : "invalid!");
    put("\r\n");
    put(s & SERIAL_7_BITS ? "7" : "8");
    put(" Bits\r\n");
    put(s & SERIAL_ODD ? "ODD" : s & SERIAL_EVEN ? "EVEN" : "NONE");
    put(" parity\r\n");
    put(s & SERIAL_STOP_1_5 ? "1.5" : s & SERIAL_STOP_2 ? "2" : "1");
    put(" stop bit(s)\r\n");
    put("Flow control ");
    put(s & SERIAL_RTS_CTS ? "RTS" : s & SERIAL_XON_XOFF ? "XON" : "NONE");
    put("\r\n");
    if (s & (SERIAL_RTS_CTS | SERIAL_XON_XOFF)) {
        put("High water ");
        format_decimal(app->serial_high_water, 0, text);
        put(text);
        put("%\r\nLow water ");
        format_decimal(app->serial_low_water, 0, text);
        put(text);
        put("%\r\n");
    }
}

// --- the I/O pins -----------------------------------------------------------

// "1".."4" standing alone: the pin character; else 0.
static char user_pin(const char *argument)
{
    if (argument[0] >= '1' && argument[0] <= '4' && (uint8_t)argument[1] < '!')
        return argument[0];
    return 0;
}

static void set_direction(char *argument, uint16_t)
{
    uint32_t pin = parse_hex(argument);
    const char *letter = skip_spaces(word_end(argument));
    if (*letter == 0 || port_set_direction((char)('0' + pin - 1), *letter) < 0)
        put("\r\n??");
}

static void show_direction(char *argument, uint16_t)
{
    char pin = user_pin(argument);
    if (!pin) {
        put("Bad port number\r\n");
        return;
    }
    put("\r\nPort direction: ");
    put(port_is_input(pin) ? "INPUT\r\n" : "OUTPUT\r\n");
}

static void read_pin(char *argument, uint16_t)
{
    char pin = user_pin(argument);
    if (!pin) {
        put("Invalid port\r\n");
        return;
    }
    put("Port state: ");
    put(port_read(pin) ? "1\r\n" : "0\r\n");
}

static void write_pin(char *argument, uint16_t)
{
    char pin = argument[0];
    if (pin < '1' || pin > '4' || (uint8_t)argument[1] >= '!') {
        put("Invalid port\r\n");
        return;
    }
    if (port_is_input(pin)) {
        put("Port is input\r\n");
        return;
    }
    // The other pins keep their levels, user outputs a and b among them.
    uint8_t levels = 0;
    for (char p = '1'; p <= '8'; p++)
        if (port_read(p))
            levels |= (uint8_t)(1u << (p - '1'));
    uint8_t bit = (uint8_t)(1u << (pin - '1'));
    if (parse_hex(skip_spaces(argument + 1)) == 1)
        levels |= bit;
    else
        levels &= (uint8_t)~bit;
    port_write_outputs(levels);
}

static void save_pins(char *, uint16_t)
{
    port_save_defaults();
}

// --- the device ---------------------------------------------------------------

static void show_identification(void)
{
    char text[24];
    put("\n\rSerial number: ");
    serial_number_text(text);
    put(text);
    put("\n\rSoftware version " DEVICE_VERSION_TEXT "\n\r");
    put("Device identification: ");
    const char *name = working_params->app.device_name;
    mem_copy(text, name, sizeof working_params->app.device_name);
    text[sizeof working_params->app.device_name] = 0;
    put(text);
}

static void show_device(char *, uint16_t)
{
    show_identification();
}

static void reset_device(char *, uint16_t)
{
    hw_reset();
}

static void show_memory(char *, uint16_t)
{
    put("\n\rSystem memory use:\n\r");
    put("==================\n\r");
    put("Free heap = ");
    debug_write_hex(heap_free_space(), 2 | FMT_HEX_PREFIX);
    put(" from ");
    debug_write_hex(heap_size(), 2 | FMT_HEX_PREFIX);
    put("\n\rUnused stack = ");
    debug_write_hex(stack_untouched(), 2 | FMT_HEX_PREFIX);
    put("\n\r");
}

static void show_uptime(char *, uint16_t)
{
    char text[48];
    put("\r\nThe device has been operating for ");
    uptime_text(text);
    put(text);
}

// One line per counter.
static void ipstat_item(uint8_t n, char *text)
{
    char *p = text_copy(text, "\r\n") - 1;
    p = text_copy(p, stats_names[n - 1]) - 1;
    p = text_copy(p, " = ") - 1;
    format_decimal(eth_stats_get((uint8_t)(n - 1)), 0, p);
}

static const TableDisplay ipstat_display = {"\r\nEthernet Statistics\r\n", ETH_STATS_COUNT,
                                            ipstat_item, "\r\n"};

static uint8_t ipstat_line(uint8_t n, char *text)
{
    return table_line(&ipstat_display, n, text);
}

static void show_ipstat(char *, uint16_t)
{
    display(ipstat_line);
}

static void reset_ipstat(char *, uint16_t)
{
    eth_stats_reset();
}

// --- the tables ---------------------------------------------------------------

#define ROW_HELP {"help", "Display menu specific help", show_help, 0}
#define ROW_QUIT {"quit", "Leave command mode", leave, 0}
#define ROW_UP {"up", "go to main menu", go_menu, MENU_MAIN}
#define ROW_SAVE {"save", "Save configuration to FLASH", save_config, 0}

static const MenuRow main_rows[] = {
    {"1", "Configure LAN interface", go_menu, MENU_LAN},
    {"2", "Configure serial interface", go_menu, MENU_SERIAL},
    {"3", "Go to I/O menu", go_menu, MENU_IO},
    {"4", "Go to administration menu", go_menu, MENU_ADMIN},
    {"5", "Go to overview/statistics menu", go_menu, MENU_STATS},
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow lan_rows[] = {
    ROW_UP,
    {"set_dhcp", "<enable/disable> DHCP", switch_service, APP_SERVICE_DHCP},
    {"set_ip_add", "Set IP address", set_address, offsetof(NetParameters, ip)},
    {"set_ip_mask", "Set IP subnet mask", set_address, offsetof(NetParameters, mask)},
    {"set_ip_gway", "Set default gateway", set_address, offsetof(NetParameters, gateway)},
    {"set_eth_speed", "Set LAN speed (10/100/AUTO)", set_lan_speed, 0},
    {"show_config", "Show network configuration", show_working_network, 0},
    {"show_config_o", "Show original network configuration", show_active_network, 0},
    ROW_SAVE,
    {"validate", "Validate temporary config. in FLASH", validate_config, 0},
    {"ping", "Ping test IP address", ping_command, 0},
    {"arp -a", "Request ARP table", show_arp, 0},
    {"arp -d", "Delete ARP table", delete_arp, 0},
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow serial_rows[] = {
    ROW_UP,
    {"set_baud", "Set serial baud rate", set_baud, 0},
    {"set_stop", "Set stop bits (1/1.5/2)", set_serial_choice, CHOICE_STOP},
    {"set_bits", "Set data bits (7/8)", set_data_bits, 0},
    {"set_par", "Set parity (EVEN/ODD/NONE)", set_serial_choice, CHOICE_PARITY},
    {"set_flow", "Set flow control (XON/RTS/NONE)", set_serial_choice, CHOICE_FLOW},
    {"set_high_water", "Set flow stall (%) [1..99]", set_water_level,
     offsetof(AppParameters, serial_high_water)},
    {"set_low_water", "Set flow restart (%) [1..99]", set_water_level,
     offsetof(AppParameters, serial_low_water)},
    {"show_config", "Show serial configuration", show_serial, 0},
    ROW_SAVE,
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow io_rows[] = {
    ROW_UP,
    {"set_ddr", "Set port type [1..4] [<i>|<o>", set_direction, 0},
    {"get_ddr", "Get data direction [1..4]", show_direction, 0},
    {"read_port", "Read port input [1..4]", read_pin, 0},
    {"write_port", "Set port output [1..4] [0/1]", write_pin, 0},
    {"save", "Save port setting as default", save_pins, 0},
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow admin_rows[] = {
    ROW_UP,
    {"set_ftp", "<enable/disable> FTP server", switch_service, APP_SERVICE_FTP},
    {"set_telnet", "<enable/disable> Telnet service", switch_service, APP_SERVICE_TELNET},
    {"set_web", "<enable/disable> WEB server", switch_service, APP_SERVICE_WEB},
    {"set_web_auth", "<enable/disable> WEB server authentication", switch_service,
     APP_SERVICE_WEB_AUTH},
    {"show_config", "Show configuration", show_device, 0},
    ROW_SAVE,
    {"reject", "Reset non-saved changes", reject_changes, 0},
    {"restore", "Restore factory settings", restore_factory, 0},
    {"reset", "Reset device", reset_device, 0},
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow stats_rows[] = {
    ROW_UP,
    {"ipstat", "Show Ethernet statistics", show_ipstat, 0},
    {"r_ipstat", "Reset Ethernet statistics", reset_ipstat, 0},
    {"up_time", "Show operating time", show_uptime, 0},
    {"memory", "Show memory use", show_memory, 0},
    ROW_HELP,
    ROW_QUIT,
};

#define MENU(rows, column, title) {rows, column, sizeof rows / sizeof rows[0], title}

// In the order of the MENU_ values.
static const Menu menus[] = {
    MENU(main_rows, 15, "     Main menu"),
    MENU(lan_rows, 20, " LAN configuration"),
    MENU(serial_rows, 22, "   Serial config."),
    MENU(io_rows, 15, " Input/Output menu"),
    MENU(admin_rows, 17, "   Admin. menu"),
    MENU(stats_rows, 17, "   Stats. menu"),
};

// Works in every menu and is shown in none.
static const MenuRow mac_row = {"MAC", "", set_mac, 0};

static uint8_t menu_line(uint8_t n, char *text)
{
    const Menu *menu = &menus[current_menu];
    if (n >= menu->row_count)
        return 0;
    const MenuRow *row = &menu->rows[n];
    char *p = text_copy(text, row->command) - 1;
    do
        *p++ = ' ';
    while (p - text < menu->help_column);
    p = text_copy(p, row->help) - 1;
    text_copy(p, "\n\r");
    return 1;
}

static void show_menu(void)
{
    put("\n\n\r");
    put(menus[current_menu].title);
    put("\n\r===================\n\r");
    display(menu_line);
}

void cli_menu_open(void)
{
    show_identification();
    current_menu = MENU_MAIN;
    show_menu();
}

// --- execution --------------------------------------------------------------

// The argument when the line starts with the row's command followed by a
// space or its end; else null.
static char *match_row(const MenuRow *row, char *text)
{
    const char *c = row->command;
    while (*c && *c == *text) {
        c++;
        text++;
    }
    if (*c || (uint8_t)*text >= '!')
        return 0;
    return (char *)skip_spaces(text);
}

static void run_row(const MenuRow *row, char *argument)
{
    display_started = 0;
    row->run(argument, row->value);
    // After "quit" no command is taken: no prompt asks for one.
    if (!display_started && !leaving)
        cli_prompt();
}

uint8_t cli_execute(char *text)
{
    leaving = 0;
    const Menu *menu = &menus[current_menu];
    for (uint8_t i = 0; i < menu->row_count; i++) {
        char *argument = match_row(&menu->rows[i], text);
        if (argument) {
            run_row(&menu->rows[i], argument);
            return leaving;
        }
    }
    char *argument = match_row(&mac_row, text);
    if (argument) {
        run_row(&mac_row, argument);
        return leaving;
    }
    put("\r\n??\r\n#");
    return 0;
}

void cli_menu_message(uint8_t queue, const uint8_t *header)
{
    uint8_t source = header[MSG_SOURCE];
    uint8_t payload[2] = {0, 0};
    msg_read_payload(queue, header, payload, sizeof payload);
    char text[20];
    if (source == 'A') {
        if (payload[0] == ARP_RESOLVED) {
            put("\n\rARP resolved\n\r");
            if (payload[1] == CLI_PING_REFERENCE)
                ping();
            else if (!(payload[1] & 0x80) && cli_telnet_socket != CLI_NO_SOCKET)
                tcp_buffered_send(cli_telnet_socket, 0, 0, TCP_BUF_REGENERATE);
        } else if (payload[0] == ARP_RESOLUTION_FAILED) {
            put("\n\rARP resolution failed\n\r");
        }
    } else if (source == 'i' && payload[0] == PING_RESULT) {
        if (payload[1] == CLI_PING_REFERENCE) {
            put("PING response from ");
            ip_to_text(ping_target, text);
            put(text);
            put("\r\n");
        } else {
            put("Unknown PING response\r\n");
        }
    }
}
