// The web interface's markers: the conditions and the inserted values.
#include "app/device_text.h"
#include "app/mail.h"
#include "app/params.h"
#include "app/ports.h"
#include "app/settings.h"
#include "app/web.h"
#include "kernel/heap.h"
#include "kernel/text.h"
#include "stack/arp.h"
#include "stack/eth_stats.h"
#include "stack/netif.h"

// Room for the longest text: a 40-character e-mail destination with every
// character written as an HTML entity of up to 6 characters.
static char scratch[WEB_EMAIL_SIZE * 6];

// Long enough for a MAC; the comparisons of IP addresses use only its first four bytes.
static const uint8_t zero_address[6] = {0, 0, 0, 0, 0, 0};

// Digits '1' to '5' compare the working set with what is in force. '0' and '6' compare nothing:
// '0' holds while the working MAC is all zeros, '6' while app_in_parameter_test() answers zero. An
// unknown digit counts as unchanged.
uint8_t web_network_changed(char digit)
{
    const NetParameters *w = &working_params->net;
    const NetParameters *start = &net_params_startup;
    switch (digit) {
    case '0':
        return !mem_compare(w->mac, zero_address, 6);
    case '1':
        return mem_compare(w->ip, start->ip, 4);
    case '2':
        return mem_compare(w->mask, start->mask, 4);
    case '3':
        return mem_compare(w->gateway, start->gateway, 4);
    case '4':
        return w->lan_settings != start->lan_settings;
    case '5':
        // The exclusive or leaves the service bits that differ, and the mask keeps DHCP's alone,
        // so switching another service does not count as a network change. The reference here is
        // app_params, not net_params_startup.
        return ((working_params->app.services ^ app_params->services) & APP_SERVICE_DHCP) != 0;
    case '6':
        return !app_in_parameter_test();
    default:
        return 0;
    }
}

// Whether a serial setting holds: "1", "8", "N" and "n" are the absence of
// their alternatives.
static uint8_t serial_setting(char letter)
{
    uint16_t s = working_params->app.serial_settings;
    switch (letter) {
    case '1':
        return !(s & (web_serial_bits('H') | web_serial_bits('2')));
    case '8':
        return !(s & web_serial_bits('7'));
    case 'N':
        return !(s & (web_serial_bits('E') | web_serial_bits('O')));
    case 'n':
        return !(s & (web_serial_bits('X') | web_serial_bits('R')));
    // The comparison with zero matters: the mask is 16 bits wide and the result 8, so a set high
    // bit returned as it is would be cut off. A letter without a bit gives 0.
    default:
        return (s & web_serial_bits(letter)) != 0;
    }
}

// 'A' is answered by absence: it holds when neither the 'S' nor the 'F' bits are set. Each other
// letter tests its own mask, and one whose mask is zero never holds.
static uint8_t lan_option(char letter)
{
    uint16_t lan = working_params->net.lan_settings;
    if (letter == 'A')
        return !(lan & (web_lan_bits('S') | web_lan_bits('F')));
    uint16_t bit = web_lan_bits(letter);
    return bit && (lan & bit);
}

// The first character picks the test and the second is its parameter; the answer is 0 or a fixed
// code from 1 to 3 for that kind of marker. The parameter is read before the switch, so two
// characters must be readable even for an unknown letter.
uint8_t web_condition(const char *text)
{
    const AppParameters *app = &working_params->app;
    char parameter = text[1];
    switch (text[0]) {
    case 'B':
        // Speed 0 matches 'A', speed 3 matches 'D'. The cast keeps the parameter from being
        // negative where char is signed.
        return (uint8_t)parameter == 'A' + app->serial_speed ? 1 : 0;
    // 'D' and 'd' wrap another condition that starts one character later, so they need a longer
    // text. With "DS" and a service letter, the inner call gives 2 when the service is on, and 'D'
    // turns that into 0; 'd' would give 3.
    case 'D':
        return web_condition(text + 1) ? 0 : 3;
    case 'd':
        return web_condition(text + 1) ? 3 : 0;
    case 'E':
        return lan_option(parameter) ? 2 : 0;
    case 'I':
        return port_is_input(parameter) ? 2 : 0;
    case 'O':
        return port_is_input(parameter) ? 0 : 2;
    case 'P':
        return port_read(parameter) ? 2 : 0;
    case 'M':
        return web_network_changed(parameter) ? 2 : 0;
    case 'S':
        return (app->services & web_service_bit(parameter)) ? 2 : 0;
    case 'U':
        return serial_setting(parameter) ? 2 : 0;
    // Four raw address bytes follow the letter, not a one-letter parameter. An all-zero peer
    // matches whatever address the marker carries.
    case 'a':
        return !mem_compare(app->trusted_peer, zero_address, 4) ||
                       !mem_compare(app->trusted_peer, text + 1, 4)
                   ? 1
                   : 0;
    case 'm':
    case 'n':
        return 1;
    default:
        return 0;
    }
}

// A character of a stored text, written as an entity when it is markup, so
// a stored value never becomes part of the page's markup.
static char *page_char(char *p, char c)
{
    switch (c) {
    case '<':
        // The end that text_copy returns is taken back by one, so that the next character directly
        // follows the entity: "<" moves p on by four.
        return text_copy(p, "&lt;") - 1;
    case '>':
        return text_copy(p, "&gt;") - 1;
    case '"':
        return text_copy(p, "&quot;") - 1;
    case '\'':
        return text_copy(p, "&#39;") - 1;
    case '&':
        return text_copy(p, "&amp;") - 1;
    default:
        *p++ = c;
        return p;
    }
}

// A text field, ending at "&", a zero byte or its size.
static const char *page_text(const char *field, uint16_t size, uint16_t *length)
{
    // The size is tested before the character is read, so a field that fills its whole size needs
    // no zero byte. "ab&c" gives "ab". A character may grow to six, so 41 characters is the most
    // that scratch, with 246 bytes, is sure to hold.
    char *p = scratch;
    for (uint16_t i = 0; i < size && field[i] != '&' && field[i] != 0; i++)
        p = page_char(p, field[i]);
    *length = (uint16_t)(p - scratch);
    // No zero byte is added: the length alone says where the text ends. The buffer is shared, so
    // the next value built in it overwrites this one.
    return scratch;
}

// The e-mail destination ends at its zero byte only.
static const char *email_text(uint16_t *length)
{
    // Unlike page_text, this keeps an "&" in the value and writes it as an entity.
    char *p = scratch;
    for (const char *c = web_email_destination; *c; c++)
        p = page_char(p, *c);
    *length = (uint16_t)(p - scratch);
    return scratch;
}

// Expects the end just past the last character. Helpers whose result counts one byte more have 1
// subtracted by the caller, as with mac_to_text.
static const char *scratch_text(char *end, uint16_t *length)
{
    *length = (uint16_t)(end - scratch);
    return scratch;
}

static const char *address_text(const uint8_t *ip, uint16_t *length)
{
    return scratch_text(ip_to_text(ip, scratch), length);
}

static const char *decimal_text(uint32_t value, uint16_t *length)
{
    return scratch_text(format_decimal(value, 0, scratch), length);
}

static const char *hex_text(uint16_t value, uint16_t *length)
{
    return scratch_text(format_hex(value, 2 | FMT_HEX_PREFIX, scratch) - 1, length);
}

static const char *fixed_text(const char *text, uint16_t *length)
{
    *length = text_length(text);
    return text;
}

static const char *arp_text(char letter, uint8_t want_ip, uint16_t *length)
{
    // Letters count entries from 'a', so 'c' asks for entry 2.
    const uint8_t *entry = arp_entry_get((uint8_t)(letter - 'a'), want_ip);
    // An all-zero entry is shown as dashes; the compared length follows the kind of address, four
    // bytes for IP and six for MAC.
    if (!mem_compare(entry, zero_address, want_ip ? 4 : 6))
        return fixed_text("- - ", length);
    if (want_ip)
        return address_text(entry, length);
    return scratch_text(mac_to_text(entry, scratch) - 1, length);
}

// The result page of an upload: "0" its heading, "1" what happened.
static const char *upload_text(char which, uint16_t *length)
{
    static const char *const texts[3][2] = {
        {"No upload yet", "Nothing has been uploaded since the device started."},
        {"File stored", "The device has stored the file in its flash."},
        {"Nothing stored",
         "The device has stored nothing. It takes a file sent as application/octet-stream "
         "or image/gif that fits in the room from its name on, one upload at a time."},
    };
    if (which != '0' && which != '1')
        return 0;
    return fixed_text(texts[web_upload_result][which - '0'], length);
}

const char *web_insert(const char *letters, uint16_t remaining, uint16_t *length)
{
    if (remaining != 0)
        return 0;  // no texts for the "H" marker
    const WorkingParameters *w = working_params;
    char which = letters[1];
    switch (letters[0]) {
    case 'A':
        return arp_text(which, 0, length);
    case 'a':
        return arp_text(which, 1, length);
    case 'E':
        return email_text(length);
    case 'F':
        return decimal_text(which == 'H' ? w->app.serial_high_water : w->app.serial_low_water,
                            length);
    case 'I': {
        // The addresses DHCP gave, 0.0.0.0 while DHCP is off.
        static const uint8_t none[4] = {0, 0, 0, 0};
        uint8_t dhcp = (app_params->services & APP_SERVICE_DHCP) != 0;
        switch (which) {
        case 'i':
            return address_text(w->net.ip, length);
        case 's':
            return address_text(w->net.mask, length);
        case 'g':
            return address_text(w->net.gateway, length);
        case 'd':
            return address_text(dhcp ? net_interface.ip : none, length);
        case 'm':
            return address_text(dhcp ? net_interface.mask : none, length);
        case 'G':
            return address_text(dhcp ? net_interface.gateway : none, length);
        case 'S':
            return address_text(app_smtp_server_address(), length);
        default:
            return 0;
        }
    }
    case 'K':
        if (which < 'a' || which > 'd')
            return 0;
        return fixed_text(user_output_state(which) ? "background-color:red "
                                                   : "background-color:gray",
                          length);
    case 'L':
        return upload_text(which, length);
    case 'M':
        return scratch_text(mac_to_text(w->net.mac, scratch) - 1, length);
    case 'N':
        return page_text(w->app.device_name, sizeof w->app.device_name, length);
    case 'S':
        return scratch_text(serial_number_text(scratch), length);
    case 'U':
        if (which != '0')
            return fixed_text("- - ", length);
        return scratch_text(uptime_text(scratch), length);
    case 'V':
        return fixed_text(DEVICE_VERSION_TEXT, length);
    case 'X':
        // The SMTP password is never shown: "1" shows the user name too.
        if (which == '0' || which == '1')
            return page_text(w->app.smtp_user, sizeof w->app.smtp_user, length);
        if (which == '2')
            return page_text(w->app.mail_sender, sizeof w->app.mail_sender, length);
        if (which == '3')
            return page_text(w->app.smtp_server, sizeof w->app.smtp_server, length);
        return 0;
    case 'e':
        return decimal_text(web_email_count, length);
    case 'm':
        if (which == 'f')
            return hex_text(heap_free_space(), length);
        if (which == 'h')
            return hex_text(heap_size(), length);
        if (which == 's')
            return hex_text(stack_untouched(), length);
        return 0;
    case 'p':
        return which == 'T' ? decimal_text(w->app.telnet_port, length) : 0;
    case 's': {
        uint8_t index = (uint8_t)(which - 'a');
        return index < ETH_STATS_COUNT ? decimal_text(eth_stats_get(index), length) : 0;
    }
    case 'u':
        return page_text(w->app.user, WEB_LOGIN_FIELD, length);
    default:
        return 0;
    }
}
