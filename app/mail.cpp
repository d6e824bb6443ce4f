// The test e-mail of the web page: resolution of the server's name, the
// texts of the mail and the retries after a failure.
#include "app/mail.h"

#include "app/params.h"
#include "kernel/text.h"
#include "services/smtp.h"
#include "stack/dns.h"
#include "stack/netif.h"

// Placeholder until a page sets a destination.
char web_email_destination[WEB_EMAIL_SIZE] = "user@example.com";

static uint8_t smtp_server_address[4];
static uint8_t mail_retries;
// The name the known address belongs to: the name last given to the name
// server (or taken as an address). A changed setting no longer matches it,
// so its address counts as unknown and the new name is resolved.
static char server_name[sizeof(AppParameters::smtp_server) + 1];
// The working set's texts end at "&" or at their field's end; the clients
// take zero-terminated copies.
static char mail_text[sizeof(AppParameters::smtp_user) + 1];

static const char mail_body[] =
    "Hello!!\r\nThis is an email message from the DEMO9S12NE64.\r\nI hope that you have "
    "received this test and have fun using the Zeltrov operating system with integrated "
    "TCP/IP stack.\r\r\nRegards your DEMO9S12NE64!!";

static const char *field_text(char *text, const char *field, uint16_t size)
{
    uint16_t n = 0;
    while (n < size && field[n] && field[n] != '&') {
        text[n] = field[n];
        n++;
    }
    text[n] = 0;
    return text;
}

// The working set's server name.
static const char *setting_name(char *name)
{
    const AppParameters *app = &working_params->app;
    return field_text(name, app->smtp_server, sizeof app->smtp_server);
}

const uint8_t *app_smtp_server_address(void)
{
    static const uint8_t unknown[4] = {0, 0, 0, 0};
    char name[sizeof server_name];
    return text_equal(setting_name(name), server_name) ? unknown : smtp_server_address;
}

static void app_mail_start(void)
{
    uint8_t login = working_params->app.services & APP_SERVICE_SMTP_LOGIN;
    smtp_send_mail(smtp_server_address, login ? SMTP_LOGIN : 0, app_mail_callback);
}

void app_send_mail(uint8_t retry)
{
    static const uint8_t unknown[4] = {0, 0, 0, 0};
    if (!retry)
        mail_retries = APP_MAIL_RETRIES;
    if (mem_compare(app_smtp_server_address(), unknown, 4)) {
        app_mail_start();
        return;
    }
    char name[sizeof server_name];
    setting_name(name);
    // A server given by its address needs no name server.
    uint8_t numeric = name[0] != 0;
    for (const char *c = name; *c; c++)
        numeric &= (*c >= '0' && *c <= '9') || *c == '.';
    uint8_t address[4];
    char *end = numeric ? ip_from_text(name, address) : 0;
    if (end && *end == 0 && mem_compare(address, unknown, 4)) {
        text_copy(server_name, name);
        mem_copy(smtp_server_address, address, 4);
        app_mail_start();
        return;
    }
    // The answer belongs to this name; a query refused (one is still
    // running) leaves the name the last one asked.
    mem_set(smtp_server_address, 0, 4);
    if (dns_query(name, app_dns_callback) == 0)
        text_copy(server_name, name);
}

void app_dns_callback(uint8_t event, const uint8_t *address)
{
    if (event != DNS_EVENT_RESOLVED)
        return;
    mem_copy(smtp_server_address, address, 4);
    char name[sizeof server_name];
    // The setting changed while its former name was being resolved: the
    // mail goes to the server of the name set now.
    if (text_equal(setting_name(name), server_name))
        app_send_mail(1);
    else
        app_mail_start();
}

const char *app_mail_callback(uint8_t request, uint16_t *count)
{
    const AppParameters *app = &working_params->app;
    switch (request) {
    case SMTP_ASK_DOMAIN: {
        // The device has no name of its own: its address in brackets.
        mail_text[0] = '[';
        text_copy(ip_to_text(net_interface.ip, mail_text + 1), "]");
        return mail_text;
    }
    case SMTP_ASK_SENDER:
        return field_text(mail_text, app->mail_sender, sizeof app->mail_sender);
    case SMTP_ASK_RECIPIENT:
        return web_email_destination;
    case SMTP_ASK_SUBJECT:
        return APP_MAIL_SUBJECT;
    case SMTP_ASK_BODY: {
        uint16_t offset = *count;
        if (offset >= sizeof mail_body - 1) {
            *count = 0;
            return 0;
        }
        *count = (uint16_t)(sizeof mail_body - 1 - offset);
        return mail_body + offset;
    }
    case SMTP_ASK_USER:
        return field_text(mail_text, app->smtp_user, sizeof app->smtp_user);
    case SMTP_ASK_PASSWORD:
        return field_text(mail_text, app->smtp_password, sizeof app->smtp_password);
    case SMTP_DONE:
        return 0;
    case SMTP_FAIL_TEXT:
        // A text that cannot be sent fails every attempt alike: no retry.
        return 0;
    default:
        // A failure: the name is resolved again for each retry.
        mem_set(smtp_server_address, 0, 4);
        if (mail_retries) {
            mail_retries--;
            app_send_mail(1);
        }
        return 0;
    }
}
