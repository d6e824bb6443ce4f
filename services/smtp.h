// SMTP client: sends one e-mail at a time to a mail server given by its
// IPv4 address, with optional AUTH LOGIN. Every piece of the mail comes from
// the application's callback while the lines are written, and the outcome
// goes back through the same callback. Each step must finish within 30 s
// (the timer of the task "SMTP").
#ifndef SERVICES_SMTP_H
#define SERVICES_SMTP_H

#include <stdint.h>

#include "kernel/kernel.h"

#define SMTP_PORT 25
#define SMTP_TOS 0x10
#define SMTP_IDLE_TIMEOUT 120  // seconds
#define SMTP_STEP_TICKS 870    // 30 s
#define SMTP_TIMER_EVENT 1
#define SMTP_BODY_BLOCK 300
#define SMTP_LOGIN 0x01  // smtp_send_mail's login flag

// SmtpState codes: the step the dialogue has reached.
enum {
    SMTP_STATE_NEVER_USED = 0,
    SMTP_STATE_IDLE = 1,
    SMTP_STATE_CONNECTING = 2,
    SMTP_STATE_SYN_SENT = 3,
    SMTP_STATE_CONNECTED = 4,  // waiting for the greeting
    SMTP_STATE_EHLO_SENT = 5,
    SMTP_STATE_AUTH_SENT = 6,
    SMTP_STATE_USER_SENT = 7,
    SMTP_STATE_PASSWORD_SENT = 8,
    SMTP_STATE_MAIL_FROM_SENT = 9,
    SMTP_STATE_RCPT_TO_SENT = 10,
    SMTP_STATE_DATA_SENT = 11,
    SMTP_STATE_HEADER_SENT = 12,
    SMTP_STATE_BODY = 13,
    SMTP_STATE_END_SENT = 14,
    SMTP_STATE_QUIT_SENT = 15,
};

// What the client asks the callback for (the answer is NUL-terminated text).
enum {
    SMTP_ASK_DOMAIN = 1,
    SMTP_ASK_SENDER = 2,
    SMTP_ASK_RECIPIENT = 3,
    SMTP_ASK_SUBJECT = 4,
    SMTP_ASK_BODY = 5,  // value in: the body offset; out: the bytes left from there
    SMTP_ASK_USER = 6,
    SMTP_ASK_PASSWORD = 7,
};

// What the client reports (value none, answer ignored).
enum {
    SMTP_DONE = 8,  // the dialogue ended, or the connection closed
    SMTP_FAIL_ARP = 10,
    SMTP_FAIL_TIMEOUT = 11,
    SMTP_FAIL_ABORTED = 12,
    SMTP_FAIL_LOGIN = 13,      // 535 to the password
    SMTP_FAIL_AUTH = 14,       // 501 to AUTH LOGIN
    SMTP_FAIL_RECIPIENT = 15,  // 550 to RCPT TO
    SMTP_FAIL_TEXT = 16,       // a text for a line holds a control character: nothing of it is sent
};

typedef const char *(*SmtpCallback)(uint8_t code, uint16_t *value);

// 0 when the dialogue has started, -1 without a TCP socket, -2 while a mail
// is being sent.
int8_t smtp_send_mail(const uint8_t *server, uint8_t login, SmtpCallback callback);
uint8_t smtp_state_get(void);
void task_smtp(TaskControl *task);
uint16_t smtp_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value);

#endif
