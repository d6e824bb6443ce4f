// SMTP client: the dialogue from the greeting to QUIT on one TCP socket,
// each line written from the callback's texts and sent again from them when
// TCP asks for a retransmission.
#include "services/smtp.h"

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "services/http.h"
#include "stack/tcp.h"

// The longest line: the header with three addresses and a subject.
#define SMTP_LINE_SIZE 400
// What a reply line is judged by: the code, the separator and the first
// letter of the text.
#define SMTP_REPLY_HEAD 5

typedef struct SmtpClient {
    uint8_t state;
    uint8_t has_socket;
    uint8_t socket;
    uint8_t server[4];
    uint8_t login;
    SmtpCallback callback;
    uint16_t body_offset;
    // The reply line being received, which may come in several segments:
    // its first bytes and how many bytes it has so far.
    uint8_t reply_head[SMTP_REPLY_HEAD];
    uint16_t reply_length;
} SmtpClient;

static SmtpClient smtp;
static uint8_t smtp_buffer[TCP_HEADER_SIZE + SMTP_LINE_SIZE];

// A line being written into the send buffer; text beyond its room is cut.
// A text with a line break would end the line early and smuggle the rest
// in as a command or header line of its own: a text with a control
// character refuses the whole line.
typedef struct SmtpLine {
    char *text;
    uint16_t length;
    uint8_t refused;
} SmtpLine;

static void line_add(SmtpLine *line, const char *text)
{
    while (text && *text && line->length < SMTP_LINE_SIZE - 2)
        line->text[line->length++] = *text++;
}

// A text of the callback: an argument or a header value.
static void line_add_value(SmtpLine *line, const char *text)
{
    if (text_has_control(text, text_length(text)))
        line->refused = 1;
    line_add(line, text);
}

static const char *smtp_ask(uint8_t code)
{
    uint16_t value = 0;
    const char *text = smtp.callback(code, &value);
    return text ? text : "";
}

static void line_add_base64(SmtpLine *line, uint8_t code)
{
    const char *text = smtp_ask(code);
    // Base64 makes four characters of three: the text must fit the room.
    if (text_length(text) <= (SMTP_LINE_SIZE - 2) / 4 * 3)
        line->length = b64_encode((const uint8_t *)text, line->text);
}

static void smtp_fail(uint8_t code);

// Sends the line of the current state (the next body block in the body
// state, the end marker when the body is used up). A refused line fails the
// mail instead: the answer is then 0.
static uint8_t smtp_send_line(void)
{
    SmtpLine line = {(char *)smtp_buffer + TCP_HEADER_SIZE, 0, 0};
    uint8_t flags = TCP_PSH;
    switch (smtp.state) {
    case SMTP_STATE_EHLO_SENT:
        line_add(&line, "EHLO ");
        line_add_value(&line, smtp_ask(SMTP_ASK_DOMAIN));
        break;
    case SMTP_STATE_AUTH_SENT:
        line_add(&line, "AUTH LOGIN");
        break;
    case SMTP_STATE_USER_SENT:
        line_add_base64(&line, SMTP_ASK_USER);
        break;
    case SMTP_STATE_PASSWORD_SENT:
        line_add_base64(&line, SMTP_ASK_PASSWORD);
        break;
    case SMTP_STATE_MAIL_FROM_SENT:
        line_add(&line, "MAIL FROM: <");
        line_add_value(&line, smtp_ask(SMTP_ASK_SENDER));
        line_add(&line, ">");
        break;
    case SMTP_STATE_RCPT_TO_SENT:
        line_add(&line, "RCPT TO: <");
        line_add_value(&line, smtp_ask(SMTP_ASK_RECIPIENT));
        line_add(&line, ">");
        break;
    case SMTP_STATE_DATA_SENT:
        line_add(&line, "DATA");
        break;
    case SMTP_STATE_HEADER_SENT:
        line_add(&line, "To: ");
        line_add_value(&line, smtp_ask(SMTP_ASK_RECIPIENT));
        line_add(&line, "\r\nSubject: ");
        line_add_value(&line, smtp_ask(SMTP_ASK_SUBJECT));
        line_add(&line, "\r\nFrom: ");
        line_add_value(&line, smtp_ask(SMTP_ASK_SENDER));
        line_add(&line, "\r\n");  // the line end below makes the empty line
        break;
    case SMTP_STATE_BODY: {
        uint16_t left = smtp.body_offset;
        const char *body = smtp.callback(SMTP_ASK_BODY, &left);
        if (body && left) {
            line.length = left < SMTP_BODY_BLOCK ? left : SMTP_BODY_BLOCK;
            mem_copy(line.text, body, line.length);
            tcp_send(smtp.socket, smtp_buffer, line.length, 0);
            return 1;
        }
        smtp.state = SMTP_STATE_END_SENT;
        line_add(&line, "\r\n.");
        break;
    }
    case SMTP_STATE_END_SENT:
        line_add(&line, "\r\n.");
        break;
    case SMTP_STATE_QUIT_SENT:
        line_add(&line, "QUIT");
        break;
    default:
        return 1;
    }
    if (line.refused) {
        smtp_fail(SMTP_FAIL_TEXT);
        return 0;
    }
    line.text[line.length++] = '\r';
    line.text[line.length++] = '\n';
    tcp_send(smtp.socket, smtp_buffer, line.length, flags);
    return 1;
}

static uint8_t smtp_open_socket(void)
{
    uint8_t socket = tcp_socket_get(SMTP_TOS, SMTP_IDLE_TIMEOUT, smtp_listener);
    smtp.has_socket = socket < TCP_SOCKET_COUNT;
    smtp.socket = socket;
    return smtp.has_socket;
}

// A connection to the server on the socket; 0 when none could be started.
static uint8_t smtp_connect(void)
{
    smtp.reply_length = 0;
    tcp_close(smtp.socket);
    // Taking over a socket whose connection has ended reports that end
    // (SMTP_DONE) first.
    if (tcp_connect(smtp.socket, smtp.server, SMTP_PORT, 0, 0) != TCP_ERR_STATE)
        return 1;
    // The last mail's connection is still closing (a retry comes at once):
    // it is given up, its late segments get a reset, and this mail does not
    // wait for it.
    tcp_socket_release(smtp.socket);
    return smtp_open_socket() &&
           tcp_connect(smtp.socket, smtp.server, SMTP_PORT, 0, 0) != TCP_ERR_STATE;
}

// Enters a state; 0 when the mail failed on the way (its line was refused).
static uint8_t smtp_set_state(uint8_t state)
{
    smtp.state = state;
    if (state == SMTP_STATE_IDLE) {
        task_timer_stop('S');
        smtp.callback(SMTP_DONE, 0);
        return 1;
    }
    if (state == SMTP_STATE_CONNECTING) {
        if (smtp_connect())
            smtp.state = SMTP_STATE_SYN_SENT;
    } else if (state != SMTP_STATE_CONNECTED) {
        if (state == SMTP_STATE_HEADER_SENT)
            smtp.body_offset = 0;
        if (!smtp_send_line())
            return 0;
    }
    task_timer_start('S', SMTP_STEP_TICKS, SMTP_TIMER_EVENT);
    return 1;
}

static void smtp_fail(uint8_t code)
{
    tcp_close(smtp.socket);
    smtp_set_state(SMTP_STATE_IDLE);
    smtp.callback(code, 0);
}

static uint16_t smtp_next(uint8_t state)
{
    return smtp_set_state(state) ? TCP_RESULT_SENT : TCP_RESULT_CLOSED;
}

static uint16_t smtp_failed(uint8_t code)
{
    smtp_fail(code);
    return TCP_RESULT_CLOSED;
}

// One reply (code 0: an acknowledgement of what was sent); first is the
// first letter of its text, which follows the code and one separator.
static uint16_t smtp_reply(uint16_t code, uint8_t first)
{
    switch (smtp.state) {
    case SMTP_STATE_CONNECTED:
        if (code == 0x220)
            return smtp_next(SMTP_STATE_EHLO_SENT);
        break;
    case SMTP_STATE_EHLO_SENT:
        if (code == 0x250)
            return smtp_next((smtp.login & SMTP_LOGIN) ? SMTP_STATE_AUTH_SENT
                                                       : SMTP_STATE_MAIL_FROM_SENT);
        break;
    case SMTP_STATE_AUTH_SENT:
        if (code == 0x334 && first == 'V')
            return smtp_next(SMTP_STATE_USER_SENT);
        if (code == 0x501)
            return smtp_failed(SMTP_FAIL_AUTH);
        break;
    case SMTP_STATE_USER_SENT:
        if (code == 0x334 && first == 'U')
            return smtp_next(SMTP_STATE_PASSWORD_SENT);
        break;
    case SMTP_STATE_PASSWORD_SENT:
        if (code == 0x235)
            return smtp_next(SMTP_STATE_MAIL_FROM_SENT);
        if (code == 0x535)
            return smtp_failed(SMTP_FAIL_LOGIN);
        break;
    case SMTP_STATE_MAIL_FROM_SENT:
        if (code == 0x250)
            return smtp_next(SMTP_STATE_RCPT_TO_SENT);
        break;
    case SMTP_STATE_RCPT_TO_SENT:
        if (code == 0x250)
            return smtp_next(SMTP_STATE_DATA_SENT);
        if (code == 0x550)
            return smtp_failed(SMTP_FAIL_RECIPIENT);
        break;
    case SMTP_STATE_DATA_SENT:
        if (code == 0x354)
            return smtp_next(SMTP_STATE_HEADER_SENT);
        break;
    case SMTP_STATE_HEADER_SENT:
        if (code == 0)
            return smtp_next(SMTP_STATE_BODY);
        break;
    case SMTP_STATE_BODY:
        if (code == 0) {
            smtp.body_offset = (uint16_t)(smtp.body_offset + SMTP_BODY_BLOCK);
            return smtp_next(SMTP_STATE_BODY);
        }
        break;
    case SMTP_STATE_END_SENT:
        if (code == 0x250)
            return smtp_next(SMTP_STATE_QUIT_SENT);
        break;
    case SMTP_STATE_QUIT_SENT:
        if (code == 0x221)
            smtp_set_state(SMTP_STATE_IDLE);
        break;
    default:
        break;
    }
    return 0;
}

// A received segment. Replies may arrive in pieces: a line is judged once
// its end has come. The reply is the first line that is not a continuation
// ("250-..."), so a multi-line reply is taken once, at its last line; what
// follows it in the segment is not read.
static uint16_t smtp_segment(const uint8_t *data, uint16_t length)
{
    for (uint16_t at = 0; at < length; at++) {
        if (data[at] != '\n') {
            if (smtp.reply_length < SMTP_REPLY_HEAD)
                smtp.reply_head[smtp.reply_length] = data[at];
            if (smtp.reply_length < 0xFFFF)
                smtp.reply_length++;
            continue;
        }
        const uint8_t *line = smtp.reply_head;
        uint16_t line_length = smtp.reply_length;
        smtp.reply_length = 0;
        if (line_length < 3 || (line_length > 3 && line[3] == '-'))
            continue;
        // The digits read as hexadecimal ones: "250" is 0x250.
        char digits[4] = {(char)line[0], (char)line[1], (char)line[2], 0};
        uint16_t code = (uint16_t)parse_hex(digits);
        return smtp_reply(code, line_length > 4 ? line[4] : 0);
    }
    return 0;
}

uint16_t smtp_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    if (!smtp.has_socket || socket != smtp.socket)
        return TCP_RESULT_REFUSE;
    switch (event) {
    case TCP_EVENT_CONNECTED:
        if (smtp.state == SMTP_STATE_SYN_SENT)
            smtp_set_state(SMTP_STATE_CONNECTED);
        return 0;
    case TCP_EVENT_DATA:
        return smtp_segment(pointer, value);
    case TCP_EVENT_ACK:
        if (smtp.state > SMTP_STATE_DATA_SENT)
            return smtp_reply(0, 0);
        return 0;
    case TCP_EVENT_REGENERATE:
        smtp_send_line();
        return 1;
    case TCP_EVENT_ARP_RESOLUTION_FAILED:
        if (smtp.state > SMTP_STATE_IDLE)
            smtp_fail(SMTP_FAIL_ARP);
        return 0;
    case TCP_EVENT_ABORT:
        if (smtp.state > SMTP_STATE_IDLE)
            smtp_fail(SMTP_FAIL_ABORTED);
        else
            smtp_set_state(SMTP_STATE_IDLE);
        return 0;
    case TCP_EVENT_CLOSED:
        smtp_set_state(SMTP_STATE_IDLE);
        return 0;
    case TCP_EVENT_CLOSE:
        return 0;
    default:
        return TCP_RESULT_REFUSE;
    }
}

int8_t smtp_send_mail(const uint8_t *server, uint8_t login, SmtpCallback callback)
{
    if (smtp.state > SMTP_STATE_IDLE)
        return -2;
    if (!smtp.has_socket && !smtp_open_socket())
        return -1;
    mem_copy(smtp.server, server, 4);
    smtp.login = login;
    smtp.callback = callback;
    smtp_set_state(SMTP_STATE_CONNECTING);
    return 0;
}

uint8_t smtp_state_get(void)
{
    return smtp.state;
}

void task_smtp(TaskControl *task)
{
    if (smtp.state == SMTP_STATE_NEVER_USED)
        return;
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t source = header[MSG_SOURCE];
        if (source == MSG_SRC_TIMER) {
            if (smtp.state > SMTP_STATE_IDLE)
                smtp_fail(SMTP_FAIL_TIMEOUT);
        } else if (source != MSG_SRC_INTERRUPT) {
            msg_read_payload(task->queue_handle, header, 0, 0);
        }
    }
}
