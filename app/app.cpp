// The application task.
#include "app/app.h"

#include "app/cli_output.h"
#include "app/cli_session.h"
#include "app/lcd.h"
#include "app/params.h"
#include "app/ports.h"
#include "app/servers.h"
#include "chip/hw_target.h"
#include "hw/emac.h"
#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "services/http.h"
#include "sim/sim_hooks.h"
#include "stack/dhcp.h"
#include "stack/netbios.h"

#define APP_SERIAL_PIECE 64
// Values 6 and 7 of lcd_step_counter lie outside the moving range -4..5. 6 means the second line
// is still to be written, 7 that the sixteen stars are out and the five overwriting ones come
// next.
#define LCD_STEP_START 6

static int8_t lcd_step_counter = LCD_STEP_START;

static void app_lcd_timer(void)
{
    if (!app_reset_pending())
        task_timer_start(APP_TASK, APP_LCD_STEP_TICKS, APP_TIMER_LCD_STEP);
}

// The event byte holds the payload length, type included: the greeting of 11 characters goes out
// with event 12 in a message of MSG_HEADER_SIZE + 12 bytes.
void lcd_send(uint8_t type, const uint8_t *bytes, uint8_t count)
{
    uint8_t message[MSG_HEADER_SIZE + 1 + LCD_BUFFER_SIZE];
    // A longer text is cut, since the message buffer on the stack has room for LCD_BUFFER_SIZE
    // bytes after the type.
    if (count > LCD_BUFFER_SIZE)
        count = LCD_BUFFER_SIZE;
    message[MSG_ROUTE_A] = 0;
    message[MSG_ROUTE_B] = 0;
    message[MSG_DESTINATION] = LCD_TASK;
    message[MSG_SOURCE] = APP_TASK;
    message[MSG_EVENT] = (uint8_t)(count + 1);
    message[MSG_HEADER_SIZE] = type;
    mem_copy(message + MSG_HEADER_SIZE + 1, bytes, count);
    driver_write(MSG_ROUTE_HANDLE, message, (uint16_t)(MSG_HEADER_SIZE + 1 + count));
}

static void app_task_start(void)
{
    app_settings_load();
    http_set_login(app_params->user, app_params->password);
    port_init();
    task_state_change(CLI_TASK, TASK_WOKEN);
    if (!app_serial_open(SERIAL_OPEN_RX | SERIAL_OPEN_TX))
        return;
    debug_handle = app_serial_handle();
    if (working_params->app.services & APP_SERVICE_DHCP)
        dhcp_start(APP_TASK | DHCP_START_AFRESH);
    web_server_update();
    app_ftp_update(APP_FTP_IDLE_SECONDS);
    ephy_interrupt();
    sim_network_status_changed();
    netbios_start(app_params->device_name);
}

// "Key 1 pressed\r\n" or "Key 1 released\r\n" for keypad events 1..32.
static void app_key_text(uint8_t event)
{
    // Each key owns two events, the odd one for pressing and the even one for releasing. Event 10
    // gives index (10 - 1) / 2 = 4, key '2', released.
    static const char keys[] = "147*2580369#ABCD";
    char text[20];
    // text_copy answers the position after the zero byte it wrote; stepping back by one lets the
    // next piece overwrite that zero.
    char *p = text_copy(text, "Key ") - 1;
    *p++ = keys[(event - 1) / 2];
    text_copy(p, (event & 1) ? " pressed\r\n" : " released\r\n");
    debug_write(text);
}

// The counter runs through -4..5 and wraps, giving five shifts left (-4..0) and five right (1..5),
// so the text returns to where it began.
static void app_lcd_step(void)
{
    if (++lcd_step_counter > 5)
        lcd_step_counter = -4;
    uint8_t command = lcd_step_counter < 1 ? 0x18 : 0x1C;  // shift left, right
    lcd_send(LCD_MSG_COMMANDS, &command, 1);
    app_lcd_timer();
}

// LCD_WRITTEN paces the output: each part of the second line is sent only after the display task
// reports the previous write. Once the counter has left 6 and 7, further reports are ignored and
// the timer alone drives the display.
static void app_lcd_message(uint8_t message)
{
    if (message == LCD_READY) {
        static const char greeting[] = "Hi Zeltrov!";
        lcd_send(LCD_MSG_TEXT, (const uint8_t *)greeting, sizeof greeting - 1);
        return;
    }
    if (message != LCD_WRITTEN)
        return;
    // The second line: sixteen stars, then five of them overwritten from
    // column 3 on, before the display starts moving.
    uint8_t line[17];
    if (lcd_step_counter == LCD_STEP_START) {
        line[0] = 0xC0;
        mem_set(line + 1, '*', 16);
        lcd_send(LCD_MSG_COMMAND_TEXT, line, 17);
        app_lcd_timer();
        lcd_step_counter = LCD_STEP_START + 1;
    } else if (lcd_step_counter == LCD_STEP_START + 1) {
        // From 0 the first step counts to 1, so the movement begins with five shifts to the right.
        lcd_step_counter = 0;
        line[0] = 0xE3;
        mem_set(line + 1, '*', 5);
        lcd_send(LCD_MSG_COMMAND_TEXT, line, 6);
        app_lcd_timer();
    }
}

static void app_timer(uint8_t event)
{
    switch (event) {
    case APP_TIMER_TEST_EXPIRED:
        app_trial_expired();
        break;
    case APP_TIMER_RESET:
        hw_reset();
        break;
    case APP_TIMER_LCD_STEP:
        app_lcd_step();
        break;
    default:
        break;
    }
}

static void app_messages(TaskControl *task)
{
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t source = header[MSG_SOURCE];
        uint8_t event = header[MSG_EVENT];
        if (source == MSG_SRC_TIMER) {
            app_timer(event);
        } else if (source == MSG_SRC_INTERRUPT) {
            if (event == DHCP_EVENT_NO_SERVER)
                dhcp_stop();
            else if (event >= 1 && event <= 32)
                app_key_text(event);
        } else {
            uint8_t first = 0;
            if (msg_read_payload(task->queue_handle, header, &first, 1) >= 1 &&
                source == LCD_TASK)
                app_lcd_message(first);
        }
    }
}

void task_app(TaskControl *task)
{
    if (app_state() == APP_NOT_STARTED)
        app_task_start();
    app_messages(task);
    uint8_t serial_handle = app_serial_handle();
    if (!serial_handle)
        return;
    // Serial input goes to the command line in pieces while it waits. While
    // the command line is off, a completed line opens it.
    uint8_t piece[APP_SERIAL_PIECE];
    while (driver_rx_count(serial_handle) > 0) {
        uint16_t n = driver_read(serial_handle, piece, sizeof piece);
        if (n == 0)
            break;
        uint8_t off = cli_serial_mode_get() == CLI_SERIAL_OFF;
        cli_serial_echo(piece, n);
        if (cli_input(piece, n, 0) && off &&
            cli_start_session(CLI_SOURCE_SERIAL) == CLI_BLOCKED)
            driver_write(serial_handle, "Command line blocked\r\n", 23);  // with its zero byte
    }
}
