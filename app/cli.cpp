// The command line: line editor, menus, command handlers, the serial and
// Telnet sessions and their login.
#include "app/cli.h"

#include "app/device_text.h"
#include "app/params.h"
#include "app/ports.h"
#include "app/servers.h"
#include "app/settings.h"
#include "hw/emac.h"
#include "hw/hw_target.h"
#include "hw/param_block.h"
#include "kernel/driver.h"
#include "kernel/heap.h"
#include "kernel/messages.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "services/http.h"
#include "services/telnet.h"
#include "stack/arp.h"
#include "stack/eth_stats.h"
#include "stack/ip.h"
#include "stack/tcp.h"

// 39 characters and the carriage return.
#define CLI_LINE_SIZE 40
// Room a menu row needs in the output channel.
#define CLI_ROW_ROOM 66
// timers_arm passes the delay as 16 bits, so the longest time-out must stay below 65536 ticks; 300
// seconds fit as long as TICKS_PER_SECOND is at most 218.
#define CLI_SERIAL_START_TICKS (60 * TICKS_PER_SECOND)
#define CLI_SERIAL_OPEN_TICKS (300 * TICKS_PER_SECOND)
#define CLI_PING_TTL 128
// Its top bit is set, which lets task_message tell the ping's ARP answer from one whose reference
// has that bit clear and concerns the Telnet socket.
#define CLI_PING_REFERENCE 0xFF
#define CLI_LOGIN_TRIES 3
// A wrong login is answered after this delay.
#define CLI_LOGIN_DELAY_TICKS (2 * TICKS_PER_SECOND)
// The task's one timer serves the serial time-out and the login delay: it
// runs to the earlier of the two.
#define CLI_TIMER_DUE 1

// run_row picks the handler by group, and the row's code has a meaning only within that group:
// code 5 validates parameters in one group and shows the network in another.
enum {
    GROUP_MENU = 0,
    GROUP_GENERAL = 1,
    GROUP_QUIT = 2,
    GROUP_PARAMETERS = 3,
    GROUP_LAN = 4,
    GROUP_SERIAL = 5,
    GROUP_ADMIN = 6,
    GROUP_SWITCH = 7,
};

// Neither value occurs in menu_codes. Help therefore redraws the current menu, while up is handled
// by its own test in run_row.
enum { MENU_CODE_HELP = 0, MENU_CODE_UP = 12 };

// Login steps; LOGIN_NONE also while no session is starting.
enum { LOGIN_NONE, LOGIN_USER, LOGIN_PASSWORD, LOGIN_DELAY };

// One command of a menu. The command text is matched literally and may contain a space, as "arp
// -a" does; group and code select the action.
typedef struct MenuRow {
    const char *command;
    const char *help;
    uint8_t group;
    uint8_t code;
} MenuRow;

// The help texts are padded to start at help_column; a longer command pushes its help to the right
// by menu_line's rule of at least one space.
typedef struct Menu {
    const MenuRow *rows;
    uint8_t help_column;
    uint8_t row_count;
    const char *title;
} Menu;

#define ROW_HELP {"help", "Display menu specific help", GROUP_MENU, MENU_CODE_HELP}
#define ROW_QUIT {"quit", "Leave command mode", GROUP_QUIT, 0}
#define ROW_UP {"up", "go to main menu", GROUP_MENU, MENU_CODE_UP}
#define ROW_SAVE {"save", "Save configuration to FLASH", GROUP_PARAMETERS, 6}

// The codes of the numbered rows must match menu_codes, which turns them into an index into menus.
static const MenuRow main_rows[] = {
    {"1", "Configure LAN interface", GROUP_MENU, 4},
    {"2", "Configure serial interface", GROUP_MENU, 5},
    {"3", "Go to I/O menu", GROUP_MENU, 6},
    {"4", "Go to administration menu", GROUP_MENU, 7},
    {"5", "Go to overview/statistics menu", GROUP_MENU, 9},
    ROW_HELP,
    ROW_QUIT,
};

// The setting commands here change the working set only; save, or a store followed by a restart,
// carries them further.
static const MenuRow lan_rows[] = {
    ROW_UP,
    {"set_dhcp", "<enable/disable> DHCP", GROUP_SWITCH, 1},
    {"set_ip_add", "Set IP address", GROUP_LAN, 1},
    {"set_ip_mask", "Set IP subnet mask", GROUP_LAN, 2},
    {"set_ip_gway", "Set default gateway", GROUP_LAN, 3},
    {"set_eth_speed", "Set LAN speed (10/100/AUTO)", GROUP_LAN, 6},
    {"show_config", "Show network configuration", GROUP_LAN, 5},
    {"show_config_o", "Show original network configuration", GROUP_LAN, 10},
    ROW_SAVE,
    {"validate", "Validate temporary config. in FLASH", GROUP_PARAMETERS, 5},
    {"ping", "Ping test IP address", GROUP_LAN, 0},
    {"arp -a", "Request ARP table", GROUP_LAN, 7},
    {"arp -d", "Delete ARP table", GROUP_LAN, 8},
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow serial_rows[] = {
    ROW_UP,
    {"set_baud", "Set serial baud rate", GROUP_SERIAL, 0},
    {"set_stop", "Set stop bits (1/1.5/2)", GROUP_SERIAL, 1},
    {"set_bits", "Set data bits (7/8)", GROUP_SERIAL, 2},
    {"set_par", "Set parity (EVEN/ODD/NONE)", GROUP_SERIAL, 3},
    {"set_flow", "Set flow control (XON/RTS/NONE)", GROUP_SERIAL, 4},
    {"set_high_water", "Set flow stall (%) [1..99]", GROUP_SERIAL, 21},
    {"set_low_water", "Set flow restart (%) [1..99]", GROUP_SERIAL, 22},
    {"show_config", "Show serial configuration", GROUP_SERIAL, 17},
    ROW_SAVE,
    ROW_HELP,
    ROW_QUIT,
};

// This menu's save row differs from ROW_SAVE: it leads to port_save_defaults and leaves the other
// settings unsaved.
static const MenuRow io_rows[] = {
    ROW_UP,
    {"set_ddr", "Set port type [1..4] [<i>|<o>", GROUP_GENERAL, 2},
    {"get_ddr", "Get data direction [1..4]", GROUP_GENERAL, 11},
    {"read_port", "Read port input [1..4]", GROUP_GENERAL, 4},
    {"write_port", "Set port output [1..4] [0/1]", GROUP_GENERAL, 5},
    {"save", "Save port setting as default", GROUP_GENERAL, 12},
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow admin_rows[] = {
    ROW_UP,
    {"set_ftp", "<enable/disable> FTP server", GROUP_SWITCH, 2},
    {"set_telnet", "<enable/disable> Telnet service", GROUP_SWITCH, 0},
    {"set_web", "<enable/disable> WEB server", GROUP_SWITCH, 3},
    {"set_web_auth", "<enable/disable> WEB server authentication", GROUP_SWITCH, 5},
    {"show_config", "Show configuration", GROUP_ADMIN, 2},
    ROW_SAVE,
    {"reject", "Reset non-saved changes", GROUP_PARAMETERS, 7},
    {"restore", "Restore factory settings", GROUP_PARAMETERS, 2},
    {"reset", "Reset device", GROUP_GENERAL, 0},
    ROW_HELP,
    ROW_QUIT,
};

static const MenuRow stats_rows[] = {
    ROW_UP,
    {"ipstat", "Show Ethernet statistics", GROUP_LAN, 4},
    {"r_ipstat", "Reset Ethernet statistics", GROUP_LAN, 11},
    {"up_time", "Show operating time", GROUP_GENERAL, 10},
    {"memory", "Show memory use", GROUP_GENERAL, 1},
    ROW_HELP,
    ROW_QUIT,
};

// The row count comes from sizeof, so the argument must be the array itself and not a pointer to
// it.
#define MENU(rows, column, title) {rows, column, sizeof rows / sizeof rows[0], title}

// current_menu is an index into this table. Entry 0 is the main menu, and entry i + 1 belongs to
// menu_codes[i], so both tables must keep the same order.
static const Menu menus[] = {
    MENU(main_rows, 15, "     Main menu"),
    MENU(lan_rows, 20, " LAN configuration"),
    MENU(serial_rows, 22, "   Serial config."),
    MENU(io_rows, 15, " Input/Output menu"),
    MENU(admin_rows, 17, "   Admin. menu"),
    MENU(stats_rows, 17, "   Stats. menu"),
};

// Works in every menu and is shown in none.
static const MenuRow mac_row = {"MAC", "", GROUP_LAN, 9};

// The menu codes of the navigation rows, in menu order from menu 1.
static const uint8_t menu_codes[] = {4, 5, 6, 7, 9};

// The position of a text is the code stored in serial_speed and handed to the serial driver as
// rate_code, so entries may not be reordered: "9600" is code 5.
static const char *const speed_texts[] = {"300",   "600",   "1200",  "2400",
                                          "4800",  "9600",  "14400", "19200",
                                          "38400", "57600", "115200", "230400"};
#define SPEED_COUNT (sizeof speed_texts / sizeof speed_texts[0])

// Indexed by the counter number given to eth_stats_get; the order must follow the counters.
static const char *const stats_names[ETH_STATS_COUNT] = {
    "Total Rx frames", "Rx overruns",     "Rx ARP",          "Rx ICMP",
    "Rx UDP",          "Rx TCP",          "Rx checksum errors", "Rx other protocols",
    "Foreign Rx ARP",  "Foreign Rx ICMP", "Foreign Rx UDP",  "Foreign Rx TCP",
    "Total Tx frames", "ARP sent",        "ICMP sent",       "UDP sent",
    "TCP sent",        "Other events"};

// A display of several lines: writes its line n (at most CLI_ROW_ROOM
// bytes) into the text; answers 0 past its last line.
typedef uint8_t (*DisplayLine)(uint8_t n, char *text);

// Shared by the serial and the Telnet session, which works because only one of them is open at a
// time; open_menu sets it back to 0.
static uint8_t current_menu;
static DisplayLine pending_display;  // the display under way; null = none
static uint8_t pending_line;         // its next line
static uint8_t pending_handle;       // where it goes on
static uint8_t display_started;      // by the command being run: it prompts itself
// One line editor serves both sources. cli_input keeps serial bytes out of it while Telnet is
// active, and the listener refuses Telnet while a serial session exists.
static char line[CLI_LINE_SIZE];
static uint8_t line_fill;
static uint16_t serial_mode;
static uint16_t telnet_state;
// CLI_NO_SOCKET means that no Telnet socket exists: output to the network is then dropped, and
// task_maintenance calls app_telnet_update.
uint8_t cli_telnet_socket = CLI_NO_SOCKET;
// The debug output as it was before the Telnet session took it; meaningful only while handle_taken
// is set.
static uint8_t saved_handle;
static uint8_t handle_taken;  // the Telnet session holds the debug output
// Kept beyond the ping command, because the request may be repeated after ARP resolution and the
// address is printed when the response arrives.
static uint8_t ping_target[4];
static uint8_t login_step;
// Wrong tries in the running login. login_reset sets it to 0, so each new session gets the full
// number.
static uint8_t login_tries;
static char login_user[CLI_LINE_SIZE];
// Absolute ticks; 0 = not running.
static uint32_t serial_expiry;
// Ends the pause after a wrong login; login_reset cancels it when the session goes away first.
static uint32_t login_expiry;

static void put(const char *text)
{
    debug_write(text);
}

static void prompt(void)
{
    put("\r\n#");
}

// The whole buffer is cleared, not just the fill count, so that a typed password does not stay in
// memory.
static void line_empty(void)
{
    mem_set(line, 0, sizeof line);
    line_fill = 0;
}

static uint8_t serial_handle(void)
{
    return app_serial_handle();
}

static uint8_t telnet_active(void)
{
    return telnet_state != CLI_TELNET_NONE;
}

// --- timers ---------------------------------------------------------------

static void timers_arm(void)
{
    // With tick_count 1000, a serial expiry at 1500 and a login expiry at 1200, next becomes 1200
    // and the timer runs for 200 ticks. An expiry of 0 takes no part in the comparison.
    uint32_t next = serial_expiry;
    if (login_expiry && (!next || login_expiry < next))
        next = login_expiry;
    if (!next) {
        task_timer_stop(CLI_TASK);
        return;
    }
    // An expiry that is already reached still gets one tick, so it is handled by the timer event
    // and the subtraction cannot go below zero.
    uint32_t delay = next > tick_count ? next - tick_count : 1;
    task_timer_start(CLI_TASK, (uint16_t)delay, CLI_TIMER_DUE);
}

static void serial_timed_out(void);
static void login_delay_over(void);

// Each expiry is cleared before its handler runs, so the handler may set a new one. The serial
// time-out goes first: ending that session resets its login and thereby cancels a login delay due
// at the same moment.
static void timers_due(void)
{
    if (serial_expiry && tick_count >= serial_expiry) {
        serial_expiry = 0;
        serial_timed_out();
    }
    if (login_expiry && tick_count >= login_expiry) {
        login_expiry = 0;
        login_delay_over();
    }
    // Needed even when one expiry was handled, since the single timer has run out and the other
    // deadline may still lie ahead.
    timers_arm();
}

// --- displays ---------------------------------------------------------------

// Whether the channel behind the handle has room for one more line;
// when it has not, it is asked to wake this task when room returns.
static uint8_t output_room(uint8_t handle)
{
    if (handle == NETWORK_DEBUG_HANDLE) {
        if (cli_telnet_socket == CLI_NO_SOCKET)
            return 1;  // nothing to wait for: the output is dropped
        const uint8_t task = CLI_TASK;
        return tcp_buffered_send(cli_telnet_socket, &task, CLI_ROW_ROOM, TCP_BUF_QUERY) != 0;
    }
    // Without data the write only asks whether CLI_ROW_ROOM bytes would fit; nothing is sent.
    if (driver_write(handle, 0, CLI_ROW_ROOM))
        return 1;
    driver_control(handle, SERIAL_CTL_WAKE_TASK, SERIAL_SELECT_TX | CLI_TASK);
    return 0;
}

// Shows the pending display from its next line; pauses when the output
// channel is full, and goes on when room returns. The prompt follows the
// last line. Menus, the statistics and the ARP table are shown this way:
// each is longer than the room a channel may have left.
static void display_continue(void)
{
    char text[CLI_ROW_ROOM + 1];
    while (pending_display(pending_line, text)) {
        if (!output_room(debug_handle)) {
            // The line was built but not shown and pending_line has not advanced, so
            // display_resume builds the same line again and none is lost. The handle is remembered
            // because debug_handle may point elsewhere by then.
            pending_handle = debug_handle;
            return;
        }
        put(text);
        pending_line++;
    }
    pending_display = 0;
    prompt();
}

// Replaces a display that is still under way. Setting display_started keeps run_row from printing
// a prompt in the middle; display_continue prints it after the last line.
static void display_start(DisplayLine display)
{
    pending_display = display;
    pending_line = 0;
    display_started = 1;
    display_continue();
}

// Called when a channel reports room, at which time debug_handle can belong to another output. It
// is switched for the duration of the display and put back afterwards.
static void display_resume(void)
{
    if (!pending_display)
        return;
    uint8_t saved = debug_handle;
    debug_handle = pending_handle;
    display_continue();
    debug_handle = saved;
}

// Builds row n as command, spaces and help. The result must fit CLI_ROW_ROOM; the longest row,
// set_web_auth, takes 17 + 42 characters and the line end, 61 bytes.
static uint8_t menu_line(uint8_t n, char *text)
{
    const Menu *menu = &menus[current_menu];
    if (n >= menu->row_count)
        return 0;
    const MenuRow *row = &menu->rows[n];
    char *p = text_copy(text, row->command) - 1;
    // The loop writes before it tests, so at least one space separates the texts even if the
    // command reaches the help column. "set_baud" with column 22 gets 14 spaces.
    do
        *p++ = ' ';
    while (p - text < menu->help_column);
    p = text_copy(p, row->help) - 1;
    text_copy(p, "\n\r");
    return 1;
}

// The heading is written directly; the rows go through the pausing display, which may finish after
// this function has returned.
static void show_menu(void)
{
    put("\n\n\r");
    put(menus[current_menu].title);
    put("\n\r===================\n\r");
    display_start(menu_line);
}

// --- handlers ---------------------------------------------------------------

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
    // Every character below '!' ends a word: the zero byte, space and control characters. The cast
    // keeps characters from 0x80 up part of the word where char is signed.
    while ((uint8_t)*p >= '!')
        p++;
    return p;
}

// "1".."4" standing alone: the pin character; else 0.
static char user_pin(const char *argument)
{
    // "3" and "3 1" give '3', while "34" and "5" give 0.
    if (argument[0] >= '1' && argument[0] <= '4' && (uint8_t)argument[1] < '!')
        return argument[0];
    return 0;
}

// The argument may be empty but not null: match_row hands over a pointer into the line, which then
// stands on its zero byte.
static void handle_general(uint8_t code, const char *argument)
{
    char text[48];
    switch (code) {
    case 0:
        hw_reset();
        break;
    case 1:
        put("\n\rSystem memory use:\n\r");
        put("==================\n\r");
        put("Free heap = ");
        debug_write_hex(heap_free_space(), 2 | FMT_HEX_PREFIX);
        put(" from ");
        debug_write_hex(heap_size(), 2 | FMT_HEX_PREFIX);
        put("\n\rUnused stack = ");
        debug_write_hex(stack_untouched(), 2 | FMT_HEX_PREFIX);
        put("\n\r");
        break;
    case 2: {
        uint32_t pin = parse_hex(argument);
        // The direction letter is the next word after the port number. A missing letter and a
        // value refused by port_set_direction get the same answer.
        const char *letter = skip_spaces(word_end(argument));
        if (*letter == 0 || port_set_direction((char)('0' + pin - 1), *letter) < 0)
            put("\r\n??");
        break;
    }
    case 4: {
        char pin = user_pin(argument);
        if (!pin) {
            put("Invalid port\r\n");
            break;
        }
        put("Port state: ");
        put(port_read(pin) ? "1\r\n" : "0\r\n");
        break;
    }
    case 5: {
        char pin = argument[0];
        if (pin < '1' || pin > '4' || (uint8_t)argument[1] >= '!') {
            put("Invalid port\r\n");
            break;
        }
        if (port_is_input(pin)) {
            put("Port is input\r\n");
            break;
        }
        // port_write_outputs takes the levels of all four pins at once, so the present ones are
        // read first and a single bit is changed. With pins 1 and 3 high, levels is 0101; "2 1"
        // makes it 0111.
        uint8_t levels = 0;
        for (char p = '1'; p <= '4'; p++)
            if (port_read(p))
                levels |= (uint8_t)(1u << (p - '1'));
        uint8_t bit = (uint8_t)(1u << (pin - '1'));
        // Only the value 1 sets the pin; any other parsed value clears it.
        if (parse_hex(skip_spaces(argument + 1)) == 1)
            levels |= bit;
        else
            levels &= (uint8_t)~bit;
        port_write_outputs(levels);
        break;
    }
    case 10:
        put("\r\nThe device has been operating for ");
        uptime_text(text);
        put(text);
        break;
    case 11: {
        char pin = user_pin(argument);
        if (!pin) {
            put("Bad port number\r\n");
            break;
        }
        put("\r\nPort direction: ");
        put(port_is_input(pin) ? "INPUT\r\n" : "OUTPUT\r\n");
        break;
    }
    case 12:
        port_save_defaults();
        break;
    default:
        break;
    }
}

// A Telnet session is only marked as closing here. The connection ends when the peer has
// acknowledged the farewell and the listener answers TELNET_ANSWER_CLOSE, so the text still gets
// through.
static void handle_quit(void)
{
    if (debug_handle == NETWORK_DEBUG_HANDLE) {
        put("\n\rBye Bye\n\r");
        telnet_state = CLI_TELNET_CLOSING;
    } else {
        cli_serial_mode(CLI_SERIAL_OFF);
    }
}

static void handle_parameters(uint8_t code)
{
    switch (code) {
    case 2:
        // The factory values are loaded first and then stored, so the store makes them the saved
        // configuration.
        app_params_factory();
        app_params_store(0);
        put("\n\rFactory parameters restored\n\r");
        break;
    case 5:
        param_control(PARAM_VALIDATE);
        put("\n\rNew Parameters validated\n\r");
        break;
    case 6:
        app_params_store(0);
        put("\n\rConfiguration saved\n\r");
        break;
    case 7:
        app_revert_changes();
        put("\n\rOriginal parameters restored\n\r");
        break;
    default:
        break;
    }
}

// Serves both the working set and the set in use; the caller chooses by the pointer.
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
    // A fixed speed of 10 takes precedence over 100; with neither bit set the speed is negotiated.
    if (net->lan_settings & ETH_FIXED_10)
        put("10");
    else if (net->lan_settings & ETH_FIXED_100)
        put("100");
    else
        put("AUTO");
    put("\r\nDHCP_SERVER - ");
    put(working_params->app.services & APP_SERVICE_DHCP ? "enabled\r\n" : "disabled\r\n");
}

// The heading, one line per counter, and the closing line.
static uint8_t ipstat_line(uint8_t n, char *text)
{
    if (n == 0) {
        text_copy(text, "\r\nEthernet Statistics\r\n");
    } else if (n <= ETH_STATS_COUNT) {
        char *p = text_copy(text, "\r\n") - 1;
        p = text_copy(p, stats_names[n - 1]) - 1;
        p = text_copy(p, " = ") - 1;
        format_decimal(eth_stats_get((uint8_t)(n - 1)), 0, p);
    } else if (n == ETH_STATS_COUNT + 1) {
        text_copy(text, "\r\n");
    } else {
        return 0;
    }
    return 1;
}

// The heading, one line per entry in use (empty for the others), the end.
static uint8_t arp_line(uint8_t n, char *text)
{
    if (n == 0) {
        text_copy(text, "\r\nARP Table contents:");
    } else if (n <= ARP_TABLE_SIZE) {
        // Entries are counted from 1 here, and the second argument selects the IP address (1) or
        // the MAC address (0).
        const uint8_t *ip = arp_entry_get(n, 1);
        text[0] = 0;
        // An all-zero address marks a free entry. It yields an empty text but still answers 1,
        // because 0 would end the display before later entries are reached.
        if (ip[0] | ip[1] | ip[2] | ip[3]) {
            char *p = text_copy(text, "\r\nIP address: ") - 1;
            // Unlike text_copy, ip_to_text answers the position of the zero byte itself, so no
            // step back is needed.
            p = ip_to_text(ip, p);
            p = text_copy(p, " MAC address: ") - 1;
            mac_to_text(arp_entry_get(n, 0), p);
        }
    } else if (n == ARP_TABLE_SIZE + 1) {
        text_copy(text, "\r\nEnd\r\n");
    } else {
        return 0;
    }
    return 1;
}

// If the target's hardware address is not yet known, the send only starts ARP. task_message calls
// this function again when ARP reports success with CLI_PING_REFERENCE.
static void ping(void)
{
    if ((uint16_t)icmp_ping(ping_target, CLI_PING_TTL, CLI_TASK, CLI_PING_REFERENCE) ==
        IP_SEND_RESOLVING)
        put("ARP resolution started\n\r");
}

static uint8_t mac_is_zero(const uint8_t *mac)
{
    return !(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]);
}

// Address and speed commands write to the working set and restart nothing, so a session over the
// network goes on while several values are changed.
static void handle_lan(uint8_t code, char *argument)
{
    NetParameters *net = &working_params->net;
    switch (code) {
    // An address that cannot be parsed sends no request.
    case 0:
        if (ip_from_text(argument, ping_target))
            ping();
        break;
    case 1:
        ip_from_text(argument, net->ip);
        break;
    case 2:
        ip_from_text(argument, net->mask);
        break;
    case 3:
        ip_from_text(argument, net->gateway);
        break;
    case 4:
        display_start(ipstat_line);
        break;
    case 5:
        show_network(net);
        break;
    case 6:
        if (same(argument, "10") || same(argument, "100") ||
            same(argument, "AUTO")) {
            // Both speed bits are cleared first. AUTO is the absence of both, and changing from 10
            // to 100 must not leave the two set together.
            net->lan_settings &= (uint16_t)~(ETH_FIXED_10 | ETH_FIXED_100);
            if (same(argument, "10"))
                net->lan_settings |= ETH_FIXED_10;
            else if (same(argument, "100"))
                net->lan_settings |= ETH_FIXED_100;
        } else {
            put("Incorrect LAN speed\r\n");
        }
        break;
    case 7:
        display_start(arp_line);
        break;
    case 8:
        arp_flush();
        break;
    case 9: {
        uint8_t mac[6];
        // An address can be entered only while the set in use has none (all zero). It is parsed
        // into a local buffer, so a malformed text leaves the working set untouched; both cases
        // give the same message.
        if (!mac_is_zero(net_params.mac) || !mac_from_text(argument, mac)) {
            put("MAC may not be modified!!\r\n");
            break;
        }
        // A new address is tried like every network change that needs a
        // restart: stored as the temporary set, validated within the trial.
        mem_copy(net->mac, mac, sizeof mac);
        app_params_store(1);
        put("\n\rConfiguration saved\n\r");
        hw_reset();
        break;
    }
    case 10:
        show_network(&net_params);
        break;
    case 11:
        eth_stats_reset();
        break;
    default:
        break;
    }
}

static void show_serial(void)
{
    const AppParameters *app = &working_params->app;
    uint16_t s = app->serial_settings;
    char text[8];
    put("\r\nSerial configuration\r\n");
    put("Baud = ");
    // The stored code is checked against the table because a value beyond its end would read past
    // it.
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
    // The water marks matter only with flow control, so they are left out without it.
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

// The index of the word the argument is exactly, or -1.
static int8_t word_index(const char *argument, const char *const *words, uint8_t count)
{
    // The match is exact and case-sensitive: "EVEN" is found, "even" and "EVEN " are not. The
    // index is returned in an int8_t, so a table may have at most 127 words.
    for (uint8_t i = 0; i < count; i++)
        if (same(argument, words[i]))
            return (int8_t)i;
    return -1;
}

// Keeps the percentage within 1..99: 0 becomes 1, 150 becomes 99, 60 stays.
static uint8_t water_level(const char *argument)
{
    uint8_t level = (uint8_t)parse_decimal(argument);
    if (level >= 100)
        return 99;
    return level ? level : 1;
}

// Each word table runs parallel to a table of bits with the same index. Cases that changed a
// setting leave the switch by break and reach app_serial_open, which applies it at once; wrong
// input and the display return early and leave the channel alone.
static void handle_serial(uint8_t code, const char *argument)
{
    static const char *const stop_words[] = {"1", "1.5", "2"};
    static const uint16_t stop_bits[] = {0, SERIAL_STOP_1_5, SERIAL_STOP_2};
    static const char *const parity_words[] = {"NONE", "ODD", "EVEN"};
    static const uint16_t parity_bits[] = {0, SERIAL_ODD, SERIAL_EVEN};
    static const char *const flow_words[] = {"NONE", "RTS", "XON"};
    static const uint16_t flow_bits[] = {0, SERIAL_RTS_CTS, SERIAL_XON_XOFF};
    AppParameters *app = &working_params->app;
    int8_t i;
    switch (code) {
    case 0:
        i = word_index(argument, speed_texts, SPEED_COUNT);
        if (i < 0) {
            put("Incorrect serial speed\r\n");
            return;
        }
        app->serial_speed = (uint8_t)i;
        break;
    case 1:
        i = word_index(argument, stop_words, 3);
        if (i < 0) {
            put("Incorrect stop bits\r\n");
            return;
        }
        // The old choice is cleared before the new one is added. "1" is index 0 with no bits, so
        // clearing alone selects one stop bit.
        app->serial_settings =
            (uint16_t)((app->serial_settings & ~(SERIAL_STOP_1_5 | SERIAL_STOP_2)) | stop_bits[i]);
        break;
    case 2:
        // Only the first character decides; whatever follows it is ignored.
        if (argument[0] == '7')
            app->serial_settings |= SERIAL_7_BITS;
        else if (argument[0] == '8')
            app->serial_settings &= (uint16_t)~SERIAL_7_BITS;
        else {
            put("Incorrect data length\r\n");
            return;
        }
        break;
    case 3:
        i = word_index(argument, parity_words, 3);
        if (i < 0) {
            put("Incorrect parity\r\n");
            return;
        }
        // For "EVEN" the index is 2: both parity bits are cleared and then SERIAL_EVEN is set, so
        // odd and even are not left set together.
        app->serial_settings =
            (uint16_t)((app->serial_settings & ~(SERIAL_ODD | SERIAL_EVEN)) | parity_bits[i]);
        break;
    case 4:
        i = word_index(argument, flow_words, 3);
        if (i < 0) {
            put("Incorrect flow control\r\n");
            return;
        }
        app->serial_settings = (uint16_t)((app->serial_settings &
                                           ~(SERIAL_RTS_CTS | SERIAL_XON_XOFF)) |
                                          flow_bits[i]);
        break;
    case 17:
        show_serial();
        return;
    case 21:
        app->serial_high_water = water_level(argument);
        break;
    case 22:
        app->serial_low_water = water_level(argument);
        break;
    default:
        return;
    }
    // Modifies the open channel, so a user on the serial line has to change the terminal's
    // settings as well before typing on.
    app_serial_open(SERIAL_OPEN_MODIFY);
}

static void show_identification(void)
{
    char text[24];
    put("\n\rSerial number: ");
    serial_number_text(text);
    put(text);
    put("\n\rSoftware version " DEVICE_VERSION_TEXT "\n\r");
    put("Device identification: ");
    const char *name = working_params->app.device_name;
    // The name is a field of fixed size that need not end in a zero byte, so it is copied whole
    // and terminated here. The buffer must stay at least one byte larger than the field.
    mem_copy(text, name, sizeof working_params->app.device_name);
    text[sizeof working_params->app.device_name] = 0;
    put(text);
}

static void handle_switch(uint8_t code, const char *argument)
{
    // Indexed by the code of the GROUP_SWITCH rows. Code 4 is not used by a row; its 0 keeps
    // APP_SERVICE_WEB_AUTH at index 5.
    static const uint8_t flags[] = {APP_SERVICE_TELNET, APP_SERVICE_DHCP, APP_SERVICE_FTP,
                                    APP_SERVICE_WEB,    0,                APP_SERVICE_WEB_AUTH};
    uint8_t *services = &working_params->app.services;
    if (same(argument, "enable"))
        *services |= flags[code];
    else if (same(argument, "disable"))
        *services &= (uint8_t)~flags[code];
    else {
        put("\r\nInvalid switch\r\n");
        return;
    }
    // The service is brought into line after the bit has changed. Disabling Telnet from a Telnet
    // session may end that very session inside app_telnet_update; cli_input allows for this.
    switch (code) {
    case 0:
        app_telnet_update();
        break;
    case 2:
        app_ftp_update(APP_FTP_IDLE_SECONDS);
        break;
    case 3:
    case 5:
        web_server_update();
        break;
    default:
        break;  // DHCP: after saving and restarting
    }
}

// --- execution --------------------------------------------------------------

// The argument when the line starts with the row's command followed by a
// space or its end; else null.
static char *match_row(const MenuRow *row, char *text)
{
    // "set_baud 9600" matches the row "set_baud" and yields "9600". "show_config_o" does not match
    // "show_config", as '_' follows where a space or the end is required. The result points into
    // the line buffer, so it is valid only until the line is emptied.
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
    // Cleared before the handler runs, so that after it the flag tells whether this command
    // started a display that will print the prompt itself.
    display_started = 0;
    switch (row->group) {
    case GROUP_MENU:
        if (row->code == MENU_CODE_UP)
            current_menu = 0;
        // Code 6 stands at index 2 and opens menu 3, the I/O menu. A code that is not in the
        // table, such as help, leaves the menu as it is.
        for (uint8_t i = 0; i < sizeof menu_codes; i++)
            if (menu_codes[i] == row->code)
                current_menu = (uint8_t)(i + 1);
        show_menu();
        break;
    case GROUP_GENERAL:
        handle_general(row->code, argument);
        break;
    case GROUP_QUIT:
        handle_quit();
        break;
    case GROUP_PARAMETERS:
        handle_parameters(row->code);
        break;
    case GROUP_LAN:
        handle_lan(row->code, argument);
        break;
    case GROUP_SERIAL:
        handle_serial(row->code, argument);
        break;
    // The group has a single row, so its code is not looked at.
    case GROUP_ADMIN:
        show_identification();
        break;
    case GROUP_SWITCH:
        handle_switch(row->code, argument);
        break;
    default:
        break;
    }
    if (!display_started)
        prompt();
}

// Looks only through the current menu, so the same word can mean different things in different
// menus. The hidden MAC row is tried last, and an empty line matches nothing and gets the question
// marks.
static void execute(char *text)
{
    const Menu *menu = &menus[current_menu];
    for (uint8_t i = 0; i < menu->row_count; i++) {
        char *argument = match_row(&menu->rows[i], text);
        if (argument) {
            run_row(&menu->rows[i], argument);
            return;
        }
    }
    char *argument = match_row(&mac_row, text);
    if (argument) {
        run_row(&mac_row, argument);
        return;
    }
    put("\r\n??\r\n#");
}

// --- login ------------------------------------------------------------------

static uint8_t login_required(void)
{
    return app_params && (app_params->services & APP_SERVICE_MENU_LOGIN);
}

// Also used after a wrong try, so the tries counted so far are kept.
static void login_ask_user(void)
{
    login_step = LOGIN_USER;
    put("\r\nUser name:");
}

// Brings the login back to its idle state from any step. When a delay was running, the timer is
// set again because the serial time-out may still need it.
static void login_reset(void)
{
    if (login_expiry) {
        login_expiry = 0;
        timers_arm();
    }
    login_step = LOGIN_NONE;
    login_tries = 0;
    mem_set(login_user, 0, sizeof login_user);
}

static void open_menu(void);

// The password line: compared with the stored login, then wiped.
static void login_check(char *password)
{
    // The password line is complete, so the Telnet side leaves its password mode before anything
    // else is printed.
    if (telnet_active())
        telnet_set_mode(cli_telnet_socket, TELNET_MODE_PASSWORD_ECHO_OFF);
    // Holds the two lines of up to 39 characters, two carriage returns and the zero byte, 81 bytes
    // at most. User "ab" with password "cd" becomes "ab", CR, "cd", CR, the form the CRED_SPLIT
    // and CRED_CR check is given.
    char text[2 * CLI_LINE_SIZE + 2];
    char *p = text_copy(text, login_user) - 1;
    *p++ = '\r';
    p = text_copy(p, password) - 1;
    *p++ = '\r';
    *p = 0;
    int8_t result = check_credentials(text, CRED_USER | CRED_PASSWORD | CRED_SPLIT | CRED_CR);
    // Both copies are wiped before the result is looked at, so neither path leaves them behind.
    // The typed line itself is cleared by cli_input on return.
    mem_set(text, 0, sizeof text);
    mem_set(login_user, 0, sizeof login_user);
    if (result == 0) {
        // The login step must be back at LOGIN_NONE before the menu opens, or the next line would
        // be taken as login input and not as a command.
        login_reset();
        open_menu();
        return;
    }
    // Nothing is printed yet: the answer comes from login_delay_over, and until then cli_input
    // discards whatever arrives.
    login_tries++;
    login_step = LOGIN_DELAY;
    login_expiry = tick_count + CLI_LOGIN_DELAY_TICKS;
    timers_arm();
}

// The delay after a wrong try is over: ask again, or give up after the last
// try.
static void login_delay_over(void)
{
    // The session may have ended in the meantime, in which case there is nobody to answer.
    if (login_step != LOGIN_DELAY)
        return;
    uint8_t saved = debug_handle;
    uint8_t network = telnet_active();
    // This runs from the timer and not from input, so the output has to be directed to the
    // session's channel first and restored at the end.
    debug_handle = network ? NETWORK_DEBUG_HANDLE : serial_handle();
    put("\r\nLogin incorrect\r\n");
    // With three tries, the first and second wrong login ask for the user name again and the third
    // ends the session.
    if (login_tries < CLI_LOGIN_TRIES) {
        login_ask_user();
    } else {
        login_reset();
        if (network)
            telnet_state = CLI_TELNET_CLOSING;  // closed once the text is acknowledged
        else
            cli_serial_mode(CLI_SERIAL_OFF);
    }
    debug_handle = saved;
}

// A completed line while the login runs.
static void login_line(char *text)
{
    // login_user is as large as the line buffer, so a complete line fits with its zero byte. The
    // user name is not judged here; an unknown one is asked for a password like any other.
    if (login_step == LOGIN_USER) {
        text_copy(login_user, text);
        login_step = LOGIN_PASSWORD;
        // Over Telnet the password display is left to the Telnet service; on the serial line
        // editor_echo does the masking.
        if (telnet_active())
            telnet_set_mode(cli_telnet_socket, TELNET_MODE_PASSWORD_ECHO_ON);
        put("\r\nPassword:");
    } else if (login_step == LOGIN_PASSWORD) {
        login_check(text);
    }
}

// --- sessions ---------------------------------------------------------------

static void open_menu(void)
{
    // Reached directly or after a login. For Telnet it ends any password mode; for serial it
    // replaces the 60 second start limit with the 300 second idle limit.
    if (telnet_active()) {
        telnet_state = CLI_TELNET_OPEN;
        telnet_set_mode(cli_telnet_socket, TELNET_MODE_PASSWORD_ECHO_OFF);
    } else {
        cli_serial_mode(CLI_SERIAL_OPEN);
    }
    show_identification();
    // Each session starts in the main menu, not where the previous one stopped.
    current_menu = 0;
    show_menu();
}

// Opens the menu at once, or asks for the login first.
static void session_begin(void)
{
    if (login_required()) {
        login_reset();
        login_ask_user();
    } else {
        open_menu();
    }
}

// Answers 0 when the session was begun, or CLI_BLOCKED when serial input is turned away because
// Telnet is active. The Telnet path needs no such test, as the listener accepts a connection only
// while serial mode is off.
uint8_t cli_start_session(uint16_t source)
{
    if (source == CLI_SOURCE_TELNET) {
        telnet_state = CLI_TELNET_STARTING;
        line_empty();  // nothing typed at the terminal before carries over
        session_begin();
        return 0;
    }
    if (telnet_active())
        return CLI_BLOCKED;
    // Comes before session_begin because it directs the debug output to the serial channel, where
    // the login question or menu is to appear.
    cli_serial_mode(CLI_SERIAL_STARTING);
    session_begin();
    return 0;
}

// Sets the mode together with its time limit. Calling it again with the current mode restarts the
// limit, which is how cli_input keeps an active session alive.
void cli_serial_mode(uint16_t mode)
{
    serial_mode = mode;
    switch (mode) {
    case CLI_SERIAL_STARTING:
        serial_expiry = tick_count + CLI_SERIAL_START_TICKS;
        debug_handle = serial_handle();
        break;
    case CLI_SERIAL_OPEN:
        serial_expiry = tick_count + CLI_SERIAL_OPEN_TICKS;
        break;
    default:
        serial_expiry = 0;
        // The login state and the pending display are shared with Telnet, so switching the serial
        // side off clears them only if no Telnet session is using them.
        if (!telnet_active()) {
            login_reset();
            pending_display = 0;
        }
        break;
    }
    timers_arm();
}

// An idle serial command line ends, so that it neither stays open for the
// next person at the terminal nor keeps Telnet out.
static void serial_timed_out(void)
{
    // Written to the serial channel itself, since the debug output need not point there. The count
    // of 22 leaves the zero byte out.
    driver_write(serial_handle(), "Connection timed out\r\n", 22);
    cli_serial_mode(CLI_SERIAL_OFF);
}

uint16_t cli_serial_mode_get(void)
{
    return serial_mode;
}

// During a serial login the line editor echoes the piece, character by
// character, so that a password typed ahead in the same piece as the user
// name is never echoed in the clear.
static uint8_t editor_echoes;

// Must be called before cli_input for the same piece: it either echoes the bytes at once or sets
// the flag that makes the editor do it.
void cli_serial_echo(const uint8_t *bytes, uint16_t count)
{
    if (!serial_handle())
        return;  // handle 0 is the message route
    if (login_step != LOGIN_NONE && !telnet_active()) {
        editor_echoes = 1;
        return;
    }
    driver_write(serial_handle(), bytes, count);
}

static void editor_echo(uint8_t b)
{
    // Keeps silent during the delay, as the input is discarded then. In the password step only
    // carriage return and backspace go out unchanged, so line editing still looks right.
    if (login_step == LOGIN_DELAY)
        return;
    if (login_step == LOGIN_PASSWORD && b != '\r' && b != '\b')
        b = '*';
    driver_write(serial_handle(), &b, 1);
}

// Serial input while a Telnet session holds the line: only a carriage
// return counts (it is answered "Command line blocked"), so that nothing
// typed at the terminal reaches the Telnet user's line.
static uint8_t serial_line_ended(const uint8_t *bytes, uint16_t count)
{
    for (uint16_t i = 0; i < count; i++)
        if (bytes[i] == '\r')
            return 1;
    return 0;
}

// Collects bytes into the line and runs each completed one, so a piece can hold several lines or
// just part of one. Answers 1 if at least one line was completed, which task_app uses to open a
// session while the command line is off.
uint8_t cli_input(const uint8_t *bytes, uint16_t count, uint8_t from_network)
{
    if (!from_network && telnet_active())
        return serial_line_ended(bytes, count);
    uint8_t source = from_network ? NETWORK_DEBUG_HANDLE : serial_handle();
    uint8_t completed = 0;
    for (uint16_t i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        // The flag holds for the whole piece, even if the login finishes in the middle:
        // cli_serial_echo skipped all of these bytes, so the rest must be echoed here too.
        if (!from_network && editor_echoes)
            editor_echo(b);
        if (login_step == LOGIN_DELAY)
            continue;  // nothing is taken while a wrong try is answered
        if (b == '\b') {
            // The echoed backspace has moved the cursor left already; a space and another
            // backspace erase the character. On an empty line nothing is sent, so the prompt is
            // not erased.
            if (line_fill) {
                line_fill--;
                text_write(" \b", source);
            }
            continue;
        }
        // Skipping line feed and zero lets CR, CR LF and Telnet's CR NUL each end exactly one
        // line.
        if (b == '\n' || b == 0)
            continue;
        // When the line is full, further characters all land in the last place, index 39, where
        // the carriage return finally puts the zero byte. Of 45 characters typed, the first 39
        // remain.
        uint8_t at = line_fill < CLI_LINE_SIZE - 1 ? line_fill : CLI_LINE_SIZE - 1;
        if (b != '\r') {
            line[at] = (char)b;
            line_fill = (uint8_t)(at + 1);
            continue;
        }
        line[at] = 0;
        uint8_t saved = debug_handle;
        // Handlers print through the debug output, so for the length of the command it points to
        // where the line came from.
        debug_handle = source;
        // While the serial command line is off, the line is only reported as completed and not
        // run; task_app then opens the session.
        if (from_network || serial_mode != CLI_SERIAL_OFF) {
            if (login_step != LOGIN_NONE)
                login_line(line);
            else
                execute(line);
            if (!from_network && serial_mode != CLI_SERIAL_OFF)
                cli_serial_mode(serial_mode);
        }
        // Only now may the line be cleared, because the handlers' arguments point into it.
        line_empty();
        completed = 1;
        // A command that ended the Telnet session (the server switched off)
        // has given the output back already; the rest of its input is void.
        if (from_network && !telnet_active())
            break;
        debug_handle = saved;
    }
    if (!from_network)
        editor_echoes = 0;
    return completed;
}

// --- Telnet -----------------------------------------------------------------

uint16_t cli_network_write(const uint8_t *bytes, uint16_t count)
{
    if (cli_telnet_socket == CLI_NO_SOCKET)
        return 0;
    return tcp_buffered_send(cli_telnet_socket, bytes, count, TCP_BUF_SEND | TCP_BUF_COUNT_QUEUED);
}

// The session is over: the line emptied, the debug output back where it was.
static void telnet_session_end(void)
{
    // Serves every way a session can end, also a connection that broke before the session began.
    // handle_taken then prevents saved_handle from being restored without having been set.
    telnet_state = CLI_TELNET_NONE;
    line_empty();
    login_reset();
    // A display bound for the network is dropped, as its receiver is gone; one that belongs to
    // another channel goes on.
    if (pending_handle == NETWORK_DEBUG_HANDLE)
        pending_display = 0;
    // If the debug output has been directed elsewhere in the meantime, that choice is kept.
    if (handle_taken && debug_handle == NETWORK_DEBUG_HANDLE)
        debug_handle = saved_handle;
    handle_taken = 0;
}

void cli_telnet_reset(void)
{
    telnet_session_end();
}

static uint8_t peer_trusted(const uint8_t *peer)
{
    // With no address configured, every peer is admitted. Otherwise all four bytes must match, and
    // a missing peer address is refused.
    const uint8_t *trusted = app_params ? app_params->trusted_peer : 0;
    if (!trusted || !(trusted[0] | trusted[1] | trusted[2] | trusted[3]))
        return 1;
    return peer && mem_compare(trusted, peer, 4) == 0;
}

// Moves the session through its states: accepted, connected, starting, open, closing. The output
// is taken over only on the first acknowledgement, and input counts only while starting or open.
uint16_t cli_telnet_listener(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length)
{
    switch (event) {
    case TELNET_EVENT_CONREQ:
        // A serial session in any mode but off keeps Telnet out, since both would share the line,
        // the menu and the login state.
        if (!peer_trusted(data) || serial_mode != CLI_SERIAL_OFF)
            return TCP_RESULT_REFUSE;
        telnet_state = CLI_TELNET_ACCEPTED;
        return 0;
    case TELNET_EVENT_CONNECTED:
        telnet_state = CLI_TELNET_CONNECTED;
        telnet_set_mode(socket, TELNET_MODE_WILL_ECHO);
        return 0;
    case TELNET_EVENT_ACKED:
        // This acknowledgement answers the echo option sent on connecting. The session start
        // changes the state, so later acknowledgements do not begin it again.
        if (telnet_state == CLI_TELNET_CONNECTED) {
            saved_handle = debug_handle;
            handle_taken = 1;
            debug_handle = NETWORK_DEBUG_HANDLE;
            cli_start_session(CLI_SOURCE_TELNET);
        } else if (telnet_state == CLI_TELNET_CLOSING) {
            return TELNET_ANSWER_CLOSE;
        }
        return 0;
    case TELNET_EVENT_DATA:
        // The answer tells TCP whether a segment carried its acknowledgement
        // already; a completed line may have sent nothing (a wrong password
        // waits out its delay), so TCP acknowledges the data itself.
        if (telnet_state == CLI_TELNET_OPEN || telnet_state == CLI_TELNET_STARTING)
            cli_input(data, length, 1);
        return 0;
    case TELNET_EVENT_RESET:
    case TELNET_EVENT_CLOSE:
    case TELNET_EVENT_CLOSED:
        telnet_session_end();
        return 0;
    default:
        return 0;
    }
}

// --- the task ---------------------------------------------------------------

// A task's message: its payload's first two bytes.
static void task_message(uint8_t queue, const uint8_t *header)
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

void task_maintenance(TaskControl *task)
{
    network_debug_write = cli_network_write;
    if (cli_telnet_socket == CLI_NO_SOCKET)
        app_telnet_update();
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t source = header[MSG_SOURCE];
        uint8_t event = header[MSG_EVENT];
        if (source == MSG_SRC_TIMER) {
            if (event == CLI_TIMER_DUE)
                timers_due();
        } else if (source == MSG_SRC_INTERRUPT) {
            if (event == EVENT_TX_ROOM)
                display_resume();
        } else {
            task_message(task->queue_handle, header);
        }
    }
}
