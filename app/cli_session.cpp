// The command line's session: line editor, login, the serial line's idle
// time-out, the exclusion of serial and Telnet use, and the task
// "maintenace".
#include "app/cli_session.h"

#include "app/cli_menus.h"
#include "app/cli_output.h"
#include "app/params.h"
#include "app/servers.h"
#include "app/settings.h"
#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "services/http.h"
#include "services/login_guard.h"
#include "services/telnet.h"
#include "stack/tcp.h"

// 39 characters and the carriage return.
#define CLI_LINE_SIZE 40
#define CLI_SERIAL_START_TICKS (60 * TICKS_PER_SECOND)
#define CLI_SERIAL_OPEN_TICKS (300 * TICKS_PER_SECOND)
// A session ends after this many wrong logins; each is answered after the
// wait the rule for wrong logins gives it.
#define CLI_LOGIN_TRIES 3
// The task's one timer serves the serial time-out, the login's wait and the
// Telnet login's grace: it runs to the earliest of them.
#define CLI_TIMER_DUE 1

// Login steps; LOGIN_NONE also while no session is starting.
enum { LOGIN_NONE, LOGIN_USER, LOGIN_PASSWORD, LOGIN_DELAY };

static char line[CLI_LINE_SIZE];
static uint8_t line_fill;
static uint16_t serial_mode;
static uint16_t telnet_state;
static uint8_t saved_handle;
static uint8_t handle_taken;  // the Telnet session holds the debug output
static uint8_t login_step;
static uint8_t login_tries;
static char login_user[CLI_LINE_SIZE];
static uint8_t telnet_peer[4];  // the Telnet client's address
// Absolute ticks; 0 = not running.
static uint32_t serial_expiry;
static uint32_t login_expiry;
static uint32_t grace_expiry;  // the end of a Telnet login's grace time

static void line_empty(void)
{
    mem_set(line, 0, sizeof line);
    line_fill = 0;
}

// Input that comes while a display waits for room in its channel is held
// and taken once the display is shown whole: a command run meanwhile would
// replace the display, and its output would come in the middle of it.
// Input beyond the room is dropped.
#define CLI_HELD_SIZE 128
static uint8_t held[CLI_HELD_SIZE];
static uint8_t held_count;
static uint8_t held_echoed;  // the line editor echoes it when taken (a serial login's piece)

static void held_empty(void)
{
    mem_set(held, 0, sizeof held);  // it may hold a password typed ahead
    held_count = 0;
    held_echoed = 0;
}

static void hold(const uint8_t *bytes, uint16_t count)
{
    uint16_t room = (uint16_t)(CLI_HELD_SIZE - held_count);
    if (count > room)
        count = room;
    mem_copy(held + held_count, bytes, count);
    held_count = (uint8_t)(held_count + count);
}

static uint8_t telnet_active(void)
{
    return telnet_state != CLI_TELNET_NONE;
}

// --- timers ---------------------------------------------------------------

static void timers_arm(void)
{
    uint32_t next = serial_expiry;
    if (login_expiry && (!next || login_expiry < next))
        next = login_expiry;
    if (grace_expiry && (!next || grace_expiry < next))
        next = grace_expiry;
    if (!next) {
        task_timer_stop(CLI_TASK);
        return;
    }
    uint32_t delay = next > tick_count ? next - tick_count : 1;
    task_timer_start(CLI_TASK, (uint16_t)delay, CLI_TIMER_DUE);
}

static void serial_timed_out(void);
static void login_delay_over(void);
static void login_grace_over(void);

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
    if (grace_expiry && tick_count >= grace_expiry) {
        grace_expiry = 0;
        login_grace_over();
    }
    timers_arm();
}

// --- login ------------------------------------------------------------------

static uint8_t login_required(void)
{
    return app_params && (app_params->services & APP_SERVICE_MENU_LOGIN);
}

static void login_ask_user(void)
{
    login_step = LOGIN_USER;
    debug_write("\r\nUser name:");
}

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
    if (telnet_active())
        telnet_set_mode(cli_telnet_socket, TELNET_MODE_PASSWORD_ECHO_OFF);
    char text[2 * CLI_LINE_SIZE + 2];
    char *p = text_copy(text, login_user) - 1;
    *p++ = '\r';
    p = text_copy(p, password) - 1;
    *p++ = '\r';
    *p = 0;
    // The serial line counts as a peer of its own.
    const uint8_t *peer = telnet_active() ? telnet_peer : 0;
    uint16_t wait =
        login_guard_check(peer, text, CRED_USER | CRED_PASSWORD | CRED_SPLIT | CRED_CR);
    mem_set(text, 0, sizeof text);
    mem_set(login_user, 0, sizeof login_user);
    if (wait == 0) {
        login_reset();
        open_menu();
        return;
    }
    login_tries++;
    login_step = LOGIN_DELAY;
    login_expiry = tick_count + wait;
    timers_arm();
}

// The delay after a wrong try is over: ask again, or give up after the last
// try.
static void login_delay_over(void)
{
    if (login_step != LOGIN_DELAY)
        return;
    uint8_t saved = debug_handle;
    uint8_t network = telnet_active();
    debug_handle = network ? NETWORK_DEBUG_HANDLE : app_serial_handle();
    debug_write("\r\nLogin incorrect\r\n");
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
    if (login_step == LOGIN_USER) {
        text_copy(login_user, text);
        login_step = LOGIN_PASSWORD;
        if (telnet_active())
            telnet_set_mode(cli_telnet_socket, TELNET_MODE_PASSWORD_ECHO_ON);
        debug_write("\r\nPassword:");
    } else if (login_step == LOGIN_PASSWORD) {
        login_check(text);
    }
}

// --- sessions ---------------------------------------------------------------

static void open_menu(void)
{
    grace_expiry = 0;
    if (telnet_active()) {
        telnet_state = CLI_TELNET_OPEN;
        telnet_set_mode(cli_telnet_socket, TELNET_MODE_PASSWORD_ECHO_OFF);
    } else {
        cli_serial_mode(CLI_SERIAL_OPEN);
    }
    cli_menu_open();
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

// "quit": a Telnet connection is closed once the goodbye is acknowledged,
// the serial line's session ends at once.
static void session_leave(void)
{
    if (debug_handle == NETWORK_DEBUG_HANDLE)
        telnet_state = CLI_TELNET_CLOSING;
    else
        cli_serial_mode(CLI_SERIAL_OFF);
}

uint8_t cli_start_session(uint16_t source)
{
    if (source == CLI_SOURCE_TELNET) {
        telnet_state = CLI_TELNET_STARTING;
        line_empty();  // nothing typed at the terminal before carries over
        if (login_required()) {
            grace_expiry = tick_count + CLI_LOGIN_GRACE_SECONDS * TICKS_PER_SECOND;
            timers_arm();
        }
        session_begin();
        return 0;
    }
    if (telnet_active())
        return CLI_BLOCKED;
    cli_serial_mode(CLI_SERIAL_STARTING);
    session_begin();
    return 0;
}

void cli_serial_mode(uint16_t mode)
{
    serial_mode = mode;
    switch (mode) {
    case CLI_SERIAL_STARTING:
        serial_expiry = tick_count + CLI_SERIAL_START_TICKS;
        debug_handle = app_serial_handle();
        break;
    case CLI_SERIAL_OPEN:
        serial_expiry = tick_count + CLI_SERIAL_OPEN_TICKS;
        break;
    default:
        serial_expiry = 0;
        if (!telnet_active()) {
            login_reset();
            cli_display_stop();
            held_empty();
        }
        break;
    }
    timers_arm();
}

// An idle serial command line ends, so that it neither stays open for the
// next person at the terminal nor keeps Telnet out.
static void serial_timed_out(void)
{
    driver_write(app_serial_handle(), "Connection timed out\r\n", 22);
    cli_serial_mode(CLI_SERIAL_OFF);
}

uint16_t cli_serial_mode_get(void)
{
    return serial_mode;
}

// --- line editor --------------------------------------------------------------

// During a serial login the line editor echoes the piece, character by
// character, so that a password typed ahead in the same piece as the user
// name is never echoed in the clear.
static uint8_t editor_echoes;

void cli_serial_echo(const uint8_t *bytes, uint16_t count)
{
    if (!app_serial_handle())
        return;  // handle 0 is the message route
    if (login_step != LOGIN_NONE && !telnet_active()) {
        editor_echoes = 1;
        return;
    }
    driver_write(app_serial_handle(), bytes, count);
}

static void editor_echo(uint8_t b)
{
    if (login_step == LOGIN_DELAY)
        return;
    if (login_step == LOGIN_PASSWORD && b != '\r' && b != '\b')
        b = '*';
    driver_write(app_serial_handle(), &b, 1);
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

// The characters into the line editor, each completed line run. Stops
// behind a line whose output waits for room. Answers the count taken;
// *completed tells whether a line was completed.
static uint16_t editor_take(const uint8_t *bytes, uint16_t count, uint8_t from_network,
                            uint8_t *completed)
{
    uint8_t source = from_network ? NETWORK_DEBUG_HANDLE : app_serial_handle();
    *completed = 0;
    for (uint16_t i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        if (!from_network && editor_echoes)
            editor_echo(b);
        if (login_step == LOGIN_DELAY)
            continue;  // nothing is taken while a wrong try is answered
        if (b == '\b') {
            if (line_fill) {
                line_fill--;
                text_write(" \b", source);
            }
            continue;
        }
        if (b == '\n' || b == 0)
            continue;
        uint8_t at = line_fill < CLI_LINE_SIZE - 1 ? line_fill : CLI_LINE_SIZE - 1;
        if (b != '\r') {
            line[at] = (char)b;
            line_fill = (uint8_t)(at + 1);
            continue;
        }
        line[at] = 0;
        uint8_t saved = debug_handle;
        debug_handle = source;
        if (from_network || serial_mode != CLI_SERIAL_OFF) {
            if (login_step != LOGIN_NONE)
                login_line(line);
            else if (cli_execute(line))
                session_leave();
            if (!from_network && serial_mode != CLI_SERIAL_OFF)
                cli_serial_mode(serial_mode);
        }
        line_empty();
        *completed = 1;
        // A command that ended the Telnet session (the server switched off)
        // has given the output back already; the rest of its input is void.
        if (from_network && !telnet_active())
            return count;
        debug_handle = saved;
        if (cli_display_waiting())
            return (uint16_t)(i + 1);
    }
    return count;
}

uint8_t cli_input(const uint8_t *bytes, uint16_t count, uint8_t from_network)
{
    if (!from_network && telnet_active())
        return serial_line_ended(bytes, count);
    uint8_t completed = 0;
    uint16_t taken = 0;
    if (!held_count && !cli_display_waiting())
        taken = editor_take(bytes, count, from_network, &completed);
    if (taken < count) {
        held_echoed |= !from_network && editor_echoes;
        hold(bytes + taken, (uint16_t)(count - taken));
    }
    if (!from_network)
        editor_echoes = 0;
    return completed;
}

// The display is shown whole: the input held behind it is taken, up to the
// next line whose output waits.
static void held_release(void)
{
    if (!held_count || cli_display_waiting())
        return;
    uint8_t bytes[CLI_HELD_SIZE];
    uint16_t count = held_count;
    uint8_t network = telnet_active();
    mem_copy(bytes, held, count);
    editor_echoes = held_echoed;
    held_empty();
    uint8_t completed;
    uint16_t taken = editor_take(bytes, count, network, &completed);
    if (taken < count) {
        held_echoed = editor_echoes;
        hold(bytes + taken, (uint16_t)(count - taken));
    }
    editor_echoes = 0;
    mem_set(bytes, 0, sizeof bytes);
}

// --- Telnet -----------------------------------------------------------------

// The session is over: the line emptied, the debug output back where it was.
static void telnet_session_end(void)
{
    grace_expiry = 0;
    telnet_state = CLI_TELNET_NONE;
    line_empty();
    login_reset();
    cli_display_stop_on(NETWORK_DEBUG_HANDLE);
    held_empty();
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
    const uint8_t *trusted = app_params ? app_params->trusted_peer : 0;
    if (!trusted || !(trusted[0] | trusted[1] | trusted[2] | trusted[3]))
        return 1;
    return peer && mem_compare(trusted, peer, 4) == 0;
}

uint16_t cli_telnet_listener(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length)
{
    switch (event) {
    case TELNET_EVENT_CONREQ:
        if (!peer_trusted(data) || serial_mode != CLI_SERIAL_OFF)
            return TCP_RESULT_REFUSE;
        telnet_state = CLI_TELNET_ACCEPTED;
        return 0;
    case TELNET_EVENT_CONNECTED:
        mem_copy(telnet_peer, data, 4);
        telnet_state = CLI_TELNET_CONNECTED;
        telnet_set_mode(socket, TELNET_MODE_WILL_ECHO);
        return 0;
    case TELNET_EVENT_ACKED:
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

// The Telnet login took too long: the client is told, the connection closes
// behind the text, and the command line is free for the serial line at once.
static void login_grace_over(void)
{
    if (!telnet_active() || telnet_state == CLI_TELNET_OPEN)
        return;
    uint8_t saved = debug_handle;
    debug_handle = NETWORK_DEBUG_HANDLE;
    debug_write("\r\nLogin timed out\r\n");
    debug_handle = saved;
    tcp_close(cli_telnet_socket);
    telnet_session_end();
}

// --- the task ---------------------------------------------------------------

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
            if (event == EVENT_TX_ROOM) {
                cli_display_resume();
                held_release();
            }
        } else {
            cli_menu_message(task->queue_handle, header);
        }
    }
}
