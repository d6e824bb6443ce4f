// The web interface's form handler.
#include "app/web.h"

#include "app/mail.h"
#include "app/params.h"
#include "app/ports.h"
#include "app/servers.h"
#include "app/settings.h"
#include "hw/param_block.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "stack/arp.h"
#include "stack/eth_stats.h"

uint16_t web_email_count;
uint8_t web_upload_result = WEB_UPLOAD_NONE;

// Collected over one request's parameter list: service flags and port
// output bits share a byte.
static uint8_t collected_flags;
static uint16_t collected_serial;
static uint8_t collected_lan;

// The login a page offers (fields "Wu" and "Wp"), taken by "A" = 1.
static char pending_user[WEB_LOGIN_FIELD] = {'&'};
static char pending_password[WEB_LOGIN_FIELD] = {'&'};

static char no_value[1];

uint8_t web_service_bit(char letter)
{
    switch (letter) {
    case 'A':
        return APP_SERVICE_WEB_AUTH;
    case 'D':
        return APP_SERVICE_DHCP;
    case 'F':
        return APP_SERVICE_FTP;
    case 'S':
        return APP_SERVICE_MENU_LOGIN;
    case 'T':
        return APP_SERVICE_TELNET;
    case 's':
        return APP_SERVICE_SMTP_LOGIN;
    default:
        return 0;
    }
}

uint16_t web_lan_bits(char letter)
{
    switch (letter) {
    case 'S':
        return 0x0001;  // fixed 10 Mbit/s
    case 'F':
        return 0x0002;  // fixed 100 Mbit/s
    case 'D':
        return 0x0008;  // full duplex
    default:
        return 0;       // "A": auto-negotiation
    }
}

uint16_t web_serial_bits(char letter)
{
    switch (letter) {
    case '7':
        return 0x01;
    case 'E':
        return 0x02;
    case 'O':
        return 0x04;
    case 'H':
        return 0x08;
    case '2':
        return 0x10;
    case 'X':
        return 0x20;
    case 'R':
        return 0x40;
    default:
        return 0;
    }
}

// The destination as a form sends it: "%" and two hexadecimal digits
// stand for a byte, "+" for a space.
uint8_t email_address_decode(void)
{
    url_decode(web_email_destination, web_email_destination, WEB_EMAIL_SIZE);
    for (const char *p = web_email_destination; *p; p++)
        if (*p == '@')
            return 0;
    return 1;
}

// The value after "=": a one-letter field's pointer is at the "=", a
// two-letter field's at its second letter.
static char *field_value(char *p)
{
    if (p[0] == '=')
        return p + 1;
    if (p[0] > '&' && p[1] == '=')
        return p + 2;
    return no_value;
}

// The longest text field of the working set, with its terminating zero.
#define WEB_TEXT_FIELD 35

// A URL-decoded text value into a field of the working set, cut to its
// length; the field ends at a zero byte. A value with a control character
// is refused and the field keeps what it held.
static void set_text_field(char *field, uint16_t size, const char *value)
{
    char text[WEB_TEXT_FIELD];
    if (size > sizeof text)
        size = sizeof text;
    uint16_t written = (uint16_t)(url_decode(text, value, size) - text - 1);
    if (text_has_control(text, written))
        return;
    mem_copy(field, text, (uint16_t)(written + 1));
}

// What ends a value in the request: the next parameter, the end of the
// target, or the end of the text.
static uint8_t value_ends(char c)
{
    return c == '&' || c == ' ' || c == 0;
}

// An address from a form is taken only when it is the address alone, as
// devsim-flash takes it on its command line; a MAC address's ":" comes
// from a browser as "%3A".
static uint8_t web_ip_value(const char *value, uint8_t *ip)
{
    const char *end = ip_from_text_strict(value, ip);
    return end && value_ends(*end);
}

static uint8_t web_mac_value(const char *value, uint8_t *mac)
{
    char text[20];  // longer than any MAC address text, so that one cut off shows
    uint16_t written = (uint16_t)(url_decode(text, value, sizeof text) - text - 1);
    if (written >= sizeof text - 1 || text_length(text) != written)
        return 0;
    const char *end = mac_from_text_strict(text, mac);
    return end && *end == 0;
}

// A login field from a page: 1 to 8 printable characters; "&" would end the
// stored field early and ":" separates the user name in the credentials.
// Anything else leaves the pending field empty, so that "A" = 1 refuses it.
static void set_pending_login(char *field, const char *value, uint8_t is_user)
{
    char text[WEB_LOGIN_FIELD + 2];
    url_decode(text, value, sizeof text);
    uint16_t length = text_length(text);
    field[0] = '&';
    if (length == 0 || length > WEB_LOGIN_FIELD)
        return;
    for (uint16_t i = 0; i < length; i++)
        if (text[i] <= ' ' || text[i] > '~' || text[i] == '&' || (is_user && text[i] == ':'))
            return;
    mem_set(field, ' ', WEB_LOGIN_FIELD);
    mem_copy(field, text, length);
    if (length < WEB_LOGIN_FIELD)
        field[length] = '&';
}

// Saving with check: a change of the network settings or of DHCP is stored
// as temporary instead, and the device restarts into the trial.
static void web_save_check(void)
{
    if (app_params_store(2) != 0) {
        app_params_store(1);
        app_schedule_reset();
    }
}

static void web_revert(void)
{
    app_revert_changes();
    collected_flags = 0;
}

static uint8_t web_percent(const char *value)
{
    if (*value == '+')
        value++;
    uint8_t n = (uint8_t)parse_decimal(value);
    return n < 10 ? 10 : n > 99 ? 99 : n;
}

// "A": the ending of a settings form.
static void web_action(uint32_t value)
{
    AppParameters *app = &working_params->app;
    switch (value) {
    case 1:
        // The new login: only it, not other unsaved changes, is saved.
        web_revert();
        if (pending_user[0] != '&' && pending_password[0] != '&') {
            mem_copy(app->user, pending_user, WEB_LOGIN_FIELD);
            mem_copy(app->password, pending_password, WEB_LOGIN_FIELD);
            web_save_check();
        }
        pending_user[0] = '&';
        pending_password[0] = '&';
        break;
    case 2:
        app->services = (uint8_t)(collected_flags | APP_SERVICE_WEB |
                                  (app->services & APP_SERVICE_DHCP));
        web_save_check();
        app_servers_update(APP_SERVICE_WEB | APP_SERVICE_FTP | APP_SERVICE_TELNET);
        break;
    case 3:
        app_params_factory();
        web_save_check();
        web_revert();
        break;
    case 4:
        app_schedule_reset();
        web_revert();
        break;
    default:
        web_revert();
        break;
    }
}

// "e": the LAN form and the save buttons.
static void web_settings(char which)
{
    WorkingParameters *w = working_params;
    switch (which) {
    case 'm':
        if (app_in_parameter_test()) {
            param_control(PARAM_VALIDATE);
            app_end_parameter_test();
            break;
        }
        w->net.lan_settings = (uint16_t)((w->net.lan_settings & ~0x000B) | collected_lan);
        w->app.services = (uint8_t)(collected_flags | APP_SERVICE_WEB | (w->app.services & 0x55));
        break;
    case 'q':
        port_save_defaults();
        break;
    case 'r':
        app_revert_changes();
        break;
    case 's':
        web_save_check();
        break;
    case 'S':
        app_params_store(1);
        app_schedule_reset();
        break;
    default:
        break;
    }
}

uint8_t web_form_handler(uint8_t code, char *p, HttpConnection *)
{
    WorkingParameters *w = working_params;
    char second = p[0];
    char *value = field_value(p);
    switch (code) {
    case HTTP_UPLOAD_STORED:
        web_upload_result = WEB_UPLOAD_STORED;
        break;
    case HTTP_UPLOAD_FAILED:
        web_upload_result = WEB_UPLOAD_NOT_STORED;
        break;
    case HTTP_FORM_START:
        collected_flags = 0;
        collected_serial = 0;
        collected_lan = 0;
        break;
    case 'A':
        web_action(parse_decimal(value));
        break;
    case 'B':
        w->app.serial_speed = (uint8_t)(value[0] - 'A');
        break;
    case 'D':
        arp_flush();
        break;
    case 'E':
        collected_lan = (uint8_t)(collected_lan | web_lan_bits(value[0]));
        break;
    case 'F':
        if (second == 'H')
            w->app.serial_high_water = web_percent(value);
        else
            w->app.serial_low_water = web_percent(value);
        break;
    case 'I': {
        uint8_t *field = second == 'i'   ? w->net.ip
                         : second == 's' ? w->net.mask
                         : second == 'g' ? w->net.gateway
                                         : 0;
        uint8_t ip[4];
        if (field && web_ip_value(value, ip))
            mem_copy(field, ip, 4);
        break;
    }
    case 'M': {
        uint16_t n = 0;
        while (n < WEB_EMAIL_SIZE - 1 && !value_ends(value[n]))
            n++;
        // A destination with a control character is refused: the one
        // before stays, and no e-mail is sent.
        char text[WEB_EMAIL_SIZE];
        mem_copy(text, value, n);
        text[n] = 0;
        uint16_t written = (uint16_t)(url_decode(text, text, sizeof text) - text - 1);
        if (text_has_control(text, written))
            break;
        mem_copy(web_email_destination, value, n);
        web_email_destination[n] = 0;
        if (!email_address_decode()) {
            app_send_mail(0);
            web_email_count++;
        }
        break;
    }
    case 'N':
        set_text_field(w->app.device_name, sizeof w->app.device_name, value);
        web_save_check();
        break;
    case 'O':
        if (second >= '0' && second <= '7')
            collected_flags = (uint8_t)(collected_flags | 1u << (second - '0'));
        break;
    case 'P':
        port_set_direction(second, value[0]);
        break;
    case 'R':
        eth_stats_reset();
        break;
    case 'S':
        collected_flags = (uint8_t)(collected_flags | web_service_bit(second));
        break;
    case 'U':
        collected_serial = (uint16_t)(collected_serial | web_serial_bits(value[0]));
        break;
    case 'W':
        if (second == 'u')
            set_pending_login(pending_user, value, 1);
        else if (second == 'p')
            set_pending_login(pending_password, value, 0);
        break;
    case 'X':
        if (second == '0')
            set_text_field(w->app.smtp_user, sizeof w->app.smtp_user, value);
        else if (second == '1')
            set_text_field(w->app.smtp_password, sizeof w->app.smtp_password, value);
        else if (second == '2')
            set_text_field(w->app.mail_sender, sizeof w->app.mail_sender, value);
        else if (second == '3')
            set_text_field(w->app.smtp_server, sizeof w->app.smtp_server, value);
        break;
    case 'Z':
        app_schedule_reset();
        break;
    case 'c': {
        static const uint8_t unset[6] = {0, 0, 0, 0, 0, 0};
        uint8_t mac[6];
        if (!mem_compare(w->net.mac, unset, 6) && web_mac_value(value, mac))
            mem_copy(w->net.mac, mac, 6);
        break;
    }
    case 'e':
        web_settings(second);
        break;
    case 'n':
        if (second == 'T')
            w->app.telnet_port = (uint16_t)parse_decimal(value);
        break;
    case 'o':
        user_output_toggle(second);
        break;
    case 'p':
        port_write_outputs(collected_flags);
        collected_flags = 0;
        break;
    case 's':
        w->app.services ^= web_service_bit(second);
        break;
    case 'u':
        w->app.serial_settings = collected_serial;
        app_serial_open(SERIAL_OPEN_MODIFY);
        break;
    default:
        break;
    }
    return 0;
}
