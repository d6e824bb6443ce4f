// The application task.
#include "app/app.h"

#include "app/cli.h"
#include "app/lcd.h"
#include "app/params.h"
#include "app/ports.h"
#include "app/web.h"
#include "chip/hw_target.h"
#include "hw/emac.h"
#include "hw/param_block.h"
#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "services/http.h"
#include "sim/sim_hooks.h"
#include "stack/dhcp.h"
#include "stack/netbios.h"
#include "stack/netif.h"

#define APP_SERIAL_CHANNEL 1
#define APP_SERIAL_RX_SIZE 64
#define APP_SERIAL_TX_SIZE 256
#define APP_SERIAL_PIECE 64
#define LCD_STEP_START 6

static uint8_t state = APP_NOT_STARTED;
static int8_t lcd_step_counter = LCD_STEP_START;
static uint8_t serial_handle;
// The task has one timer: once a reset is due, nothing else takes it.
static uint8_t reset_pending;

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
    if (!reset_pending)
        task_timer_stop(APP_TASK);
    task_state_change(LCD_TASK, TASK_WOKEN);
}

void app_schedule_reset(void)
{
    reset_pending = 1;
    task_timer_start(APP_TASK, APP_RESET_TICKS, APP_TIMER_RESET);
}

static void app_lcd_timer(void)
{
    if (!reset_pending)
        task_timer_start(APP_TASK, APP_LCD_STEP_TICKS, APP_TIMER_LCD_STEP);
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
    uint8_t serial = working->serial_settings != active->serial_settings ||
                     working->serial_high_water != active->serial_high_water ||
                     working->serial_low_water != active->serial_low_water ||
                     working->serial_speed != active->serial_speed;
    uint8_t services = working->services ^ active->services;
    NetInterface in_use = net_interface;  // the addresses DHCP obtained are kept there
    app_params_load(1);
    if (mem_compare(&in_use, &net_interface, sizeof in_use))
        sim_network_status_changed();  // the host shows the address in use
    if (serial)
        app_serial_open(SERIAL_OPEN_MODIFY);
    if (services & (APP_SERVICE_WEB | APP_SERVICE_WEB_AUTH))
        web_server_update();
    if (services & APP_SERVICE_FTP)
        app_ftp_update(APP_FTP_IDLE_SECONDS);
    if (services & APP_SERVICE_TELNET)
        app_telnet_update();
}

void lcd_send(uint8_t type, const uint8_t *bytes, uint8_t count)
{
    uint8_t message[MSG_HEADER_SIZE + 1 + LCD_BUFFER_SIZE];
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
    app_params_allocate();
    if (app_params_load(0) == PARAM_TEMPORARY) {
        task_timer_start(APP_TASK, APP_TEST_TICKS, APP_TIMER_TEST_EXPIRED);
        state = APP_PARAMETER_TEST;
    } else {
        state = APP_RUNNING;
        task_state_change(LCD_TASK, TASK_WOKEN);
    }
    http_set_login(app_params->user, app_params->password);
    port_init();
    task_state_change(CLI_TASK, TASK_WOKEN);
    if (!app_serial_open(SERIAL_OPEN_RX | SERIAL_OPEN_TX))
        return;
    debug_handle = serial_handle;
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
    static const char keys[] = "147*2580369#ABCD";
    char text[20];
    char *p = text_copy(text, "Key ") - 1;
    *p++ = keys[(event - 1) / 2];
    text_copy(p, (event & 1) ? " pressed\r\n" : " released\r\n");
    debug_write(text);
}

static void app_lcd_step(void)
{
    if (++lcd_step_counter > 5)
        lcd_step_counter = -4;
    uint8_t command = lcd_step_counter < 1 ? 0x18 : 0x1C;  // shift left, right
    lcd_send(LCD_MSG_COMMANDS, &command, 1);
    app_lcd_timer();
}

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
        // The trial ran out without validation: back to the valid set.
        param_control(PARAM_DELETE_TEMP);
        hw_reset();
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
    if (state == APP_NOT_STARTED)
        app_task_start();
    app_messages(task);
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
