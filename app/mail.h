// The test e-mail: the SMTP server's name resolved by DNS, the mail sent by
// the SMTP client with the texts of the working set and the web page's
// destination, and two retries, each resolving the name again.
#ifndef APP_MAIL_H
#define APP_MAIL_H

#include <stdint.h>

#define APP_MAIL_RETRIES 2
#define APP_MAIL_SUBJECT "NE64 Test"
#define WEB_EMAIL_SIZE 41  // 40 characters and a terminating zero

// The destination, as the web page set it.
extern char web_email_destination[WEB_EMAIL_SIZE];

// A first attempt (retry 0) sets the retries to 2.
void app_send_mail(uint8_t retry);
// The SMTP server's address, 0.0.0.0 until its host name was resolved.
const uint8_t *app_smtp_server_address(void);
// The answers to the SMTP client's questions and its reports.
const char *app_mail_callback(uint8_t request, uint16_t *count);
void app_dns_callback(uint8_t event, const uint8_t *address);

#endif
