// The Telnet server: command stripping, option negotiation, the server's
// own echo and the events for the application.
#include "services/telnet.h"

#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "stack/tcp.h"

// The table has room for exactly one session.
static TelnetSession *session;

// The password echo is built and queued in pieces of this many bytes.
#define TELNET_ECHO_PIECE 32

static TelnetSession *session_of(uint8_t socket)
{
    if (!session || session->socket == TELNET_NO_SOCKET || session->socket != socket)
        return 0;
    return session;
}

uint8_t telnet_binary_output(uint8_t socket)
{
    TelnetSession *t = session_of(socket);
    return t && (t->flags & (TELNET_FLAG_PEER_BINARY | TELNET_FLAG_BINARY_OUT));
}

uint8_t telnet_start(uint16_t port, uint16_t idle_seconds, uint16_t window, uint8_t wake_task,
                     TelnetListener listener)
{
    if (!session) {
        session = (TelnetSession *)heap_alloc(sizeof(TelnetSession));
        if (!session)
            return TELNET_NO_SOCKET;
        session->socket = TELNET_NO_SOCKET;
    }
    if (session->socket != TELNET_NO_SOCKET)
        return TELNET_NO_SOCKET;
    uint8_t socket = tcp_socket_get(TELNET_TOS, idle_seconds, telnet_tcp_listener);
    if (socket >= TCP_SOCKET_COUNT)
        return TELNET_NO_SOCKET;
    session->listener = listener;
    session->flags = 0;
    session->port = port;
    session->window = window;
    session->socket = socket;
    session->state = TELNET_STATE_IDLE;
    session->wake_task = wake_task;
    session->verb = 0;
    tcp_doubles_ff = telnet_binary_output;
    tcp_listen(socket, port, window);
    return socket;
}

void telnet_stop(uint8_t socket)
{
    TelnetSession *t = session_of(socket);
    if (!t)
        return;
    tcp_socket_release(socket);
    t->flags = 0;
    t->state = TELNET_STATE_IDLE;
    t->socket = TELNET_NO_SOCKET;
}

// IAC, command, option; never doubled. Answers the bytes sent.
static uint16_t telnet_send_option(TelnetSession *t, uint8_t command, uint8_t option)
{
    const uint8_t bytes[3] = {TELNET_IAC, command, option};
    return tcp_buffered_send(t->socket, bytes, 3, TCP_BUF_SEND | TCP_BUF_RAW);
}

uint8_t telnet_set_mode(uint8_t socket, uint8_t mode)
{
    TelnetSession *t = session_of(socket);
    if (!t)
        return 0;
    switch (mode) {
    case TELNET_MODE_WILL_ECHO:
        telnet_send_option(t, TELNET_WILL, TELNET_OPTION_ECHO);
        t->flags |= TELNET_FLAG_WILL_ECHO;
        break;
    case TELNET_MODE_WONT_ECHO:
        telnet_send_option(t, TELNET_WONT, TELNET_OPTION_ECHO);
        t->flags |= TELNET_FLAG_WONT_ECHO;
        break;
    case TELNET_MODE_PASSWORD_ECHO_ON:
        t->flags |= TELNET_FLAG_PASSWORD;
        break;
    case TELNET_MODE_PASSWORD_ECHO_OFF:
        t->flags &= (uint16_t)~TELNET_FLAG_PASSWORD;
        break;
    case TELNET_MODE_NOT_BINARY:
        t->flags &= (uint16_t)~(TELNET_FLAG_PEER_BINARY | TELNET_FLAG_TRANSPARENT);
        break;
    case TELNET_MODE_TRANSPARENT:
        t->flags |= TELNET_FLAG_TRANSPARENT;
        break;
    case TELNET_MODE_STRIP_ON:
        t->flags |= TELNET_FLAG_STRIP_ALWAYS;
        break;
    case TELNET_MODE_STRIP_OFF:
        t->flags &= (uint16_t)~TELNET_FLAG_STRIP_ALWAYS;
        break;
    case TELNET_MODE_BINARY_ON:
        t->flags |= TELNET_FLAG_BINARY_OUT;
        break;
    case TELNET_MODE_BINARY_OFF:
        t->flags &= (uint16_t)~TELNET_FLAG_BINARY_OUT;
        break;
    case TELNET_MODE_CLEAR:
        t->flags = 0;
        break;
    default:
        return 0;
    }
    return 1;
}

// Answers a WILL, WONT, DO or DONT of the peer; answers the bytes sent.
static uint16_t telnet_negotiate(TelnetSession *t, uint8_t command, uint8_t option)
{
    uint16_t *flags = &t->flags;
    switch (command) {
    case TELNET_WILL:
        if (option == TELNET_OPTION_BINARY) {
            *flags = (uint16_t)((*flags | TELNET_FLAG_PEER_BINARY) & ~TELNET_FLAG_ECHO);
            return telnet_send_option(t, TELNET_DO, option);
        }
        return telnet_send_option(t, TELNET_DONT, option);
    case TELNET_WONT:
        return telnet_send_option(t, TELNET_DONT, option);
    case TELNET_DO:
        if (option == TELNET_OPTION_ECHO) {
            uint16_t before = *flags;
            *flags = (uint16_t)((*flags | TELNET_FLAG_ECHO) & ~TELNET_FLAG_WILL_ECHO);
            if (before & (TELNET_FLAG_WILL_ECHO | TELNET_FLAG_ECHO))
                return 0;  // our own offer answered, or nothing changes
            return telnet_send_option(t, TELNET_WILL, option);
        }
        if (option == TELNET_OPTION_BINARY)
            return telnet_send_option(t, TELNET_WILL, option);
        return telnet_send_option(t, TELNET_WONT, option);
    default:  // DONT
        if (option == TELNET_OPTION_ECHO) {
            uint16_t before = *flags;
            *flags = (uint16_t)(*flags & ~(TELNET_FLAG_ECHO | TELNET_FLAG_WONT_ECHO));
            if (before & TELNET_FLAG_WONT_ECHO)
                return 0;
        }
        return telnet_send_option(t, TELNET_WONT, option);
    }
}

// Takes the Telnet commands out of the data in place and answers the data
// bytes left. A command may be split over segments: an IAC or an IAC with
// its verb at the end of one segment is completed by the next. *held_iac
// tells the caller that an IAC of the previous segment must go on as data
// before these bytes (it cannot be put back into this segment in place).
// *sent collects the bytes of negotiation answers.
static uint16_t telnet_strip(TelnetSession *t, uint8_t *data, uint16_t n, uint8_t *held_iac,
                             uint16_t *sent)
{
    uint8_t transparent = (t->flags & TELNET_FLAG_TRANSPARENT) != 0;
    uint8_t iac = (t->flags & TELNET_FLAG_IAC_PENDING) != 0;
    uint16_t out = 0;
    *held_iac = 0;
    for (uint16_t i = 0; i < n; i++) {
        uint8_t b = data[i];
        if (t->verb) {
            *sent += telnet_negotiate(t, t->verb, b);
            t->verb = 0;
            continue;
        }
        if (!iac) {
            if (b == TELNET_IAC)
                iac = 1;
            else
                data[out++] = b;
            continue;
        }
        iac = 0;
        if (b == TELNET_IAC) {
            data[out++] = TELNET_IAC;
        } else if (b >= TELNET_WILL && !transparent) {
            t->verb = b;
        } else if (i == 0) {
            // The IAC came with the previous segment.
            *held_iac = 1;
            data[out++] = b;
        } else {
            data[out++] = TELNET_IAC;  // out < i: the IAC's own place
            data[out++] = b;
        }
    }
    if (iac)
        t->flags |= TELNET_FLAG_IAC_PENDING;
    else
        t->flags &= (uint16_t)~TELNET_FLAG_IAC_PENDING;
    return out;
}

// The server's echo of received characters; answers the bytes sent. In
// password echo each character shows as one "*" (a backspace erases one),
// and the end of the line is echoed as it came, so that a client that sends
// the whole line in one segment sees as many stars as it typed characters.
static uint16_t telnet_echo(TelnetSession *t, const uint8_t *data, uint16_t n)
{
    if (!(t->flags & TELNET_FLAG_PASSWORD))
        return tcp_buffered_send(t->socket, data, n, TCP_BUF_SEND);
    uint8_t echo[TELNET_ECHO_PIECE + 3];
    uint16_t fill = 0;
    uint16_t sent = 0;
    for (uint16_t i = 0; i < n; i++) {
        uint8_t b = data[i];
        if (b == '\b') {
            echo[fill++] = '\b';
            echo[fill++] = ' ';
            echo[fill++] = '\b';
        } else {
            echo[fill++] = (b == ':' || b == '\r' || b == '\n' || b == 0) ? b : '*';
        }
        if (fill >= TELNET_ECHO_PIECE || i + 1 == n) {
            sent += tcp_buffered_send(t->socket, echo, fill, TCP_BUF_SEND);
            fill = 0;
        }
    }
    return sent;
}

static uint16_t telnet_data(TelnetSession *t, uint8_t *data, uint16_t n)
{
    uint16_t flags = t->flags;
    if ((flags & TELNET_FLAG_TRANSPARENT) && !(flags & TELNET_FLAG_STRIP_ALWAYS))
        return t->listener(t->socket, TELNET_EVENT_DATA, data, n);
    uint16_t sent = 0;
    uint8_t held_iac;
    n = telnet_strip(t, data, n, &held_iac, &sent);
    uint16_t answer = 0;
    if (held_iac) {
        uint8_t iac = TELNET_IAC;
        answer |= t->listener(t->socket, TELNET_EVENT_DATA, &iac, 1);
    }
    if (n && (t->flags & TELNET_FLAG_ECHO))
        sent += telnet_echo(t, data, n);
    if (n)
        answer |= t->listener(t->socket, TELNET_EVENT_DATA, data, n);
    return sent ? (uint16_t)(answer | TCP_RESULT_SENT) : answer;
}

static void telnet_wake(TelnetSession *t)
{
    if (t->wake_task)
        task_state_change((char)t->wake_task, TASK_WOKEN);
}

// Back to listening for the next connection.
static void telnet_idle(TelnetSession *t)
{
    t->flags = 0;
    t->state = TELNET_STATE_IDLE;
    t->verb = 0;
    tcp_listen(t->socket, t->port, t->window);
}

uint16_t telnet_tcp_listener(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length)
{
    TelnetSession *t = session_of(socket);
    if (!t)
        return 0;
    uint16_t answer;
    switch (event) {
    case TCP_EVENT_ABORT:
        telnet_idle(t);
        t->listener(socket, TELNET_EVENT_RESET, data, length);
        return t->listener(socket, TELNET_EVENT_CLOSE, data, length);
    case TCP_EVENT_CONNECTED:
        t->state = TELNET_STATE_CONNECTED;
        t->verb = 0;
        return t->listener(socket, TELNET_EVENT_CONNECTED, data, length);
    case TCP_EVENT_ACK:
        telnet_wake(t);
        answer = tcp_buffered_send(socket, 0, 0, TCP_BUF_ACKED) ? TCP_RESULT_SENT : 0;
        if (t->listener(socket, TELNET_EVENT_ACKED, data, length) & TELNET_ANSWER_CLOSE) {
            tcp_close(socket);
            return TCP_RESULT_CLOSED;
        }
        return answer;
    case TCP_EVENT_DATA:
        return telnet_data(t, data, length);
    case TCP_EVENT_CLOSE:
        return t->listener(socket, TELNET_EVENT_CLOSE, data, length);
    case TCP_EVENT_CLOSED:
        t->listener(socket, TELNET_EVENT_CLOSED, data, length);
        telnet_idle(t);
        return 0;
    case TCP_EVENT_REGENERATE:
        if (tcp_buffered_send(socket, 0, 0, TCP_BUF_REGENERATE))
            tcp_buffered_send(socket, 0, 0, TCP_BUF_ACKED | TCP_BUF_SKIP_ACK);
        // The ring keeps what was sent: nothing is lost when this pass sent
        // nothing (a shut window), so the connection is never given up here.
        return TCP_RESULT_SENT;
    case TCP_EVENT_CONREQ:
        if (t->state != TELNET_STATE_IDLE)
            return TCP_RESULT_REFUSE;
        if (t->listener(socket, TELNET_EVENT_CONREQ, data, length) == TCP_RESULT_REFUSE)
            return TCP_RESULT_REFUSE;
        t->state = TELNET_STATE_ACCEPTED;
        return 0;
    case TCP_EVENT_IDLE_ACK:
    case TCP_EVENT_WINDOW_PROBE:
        // The peer's window may have opened: what waited in the ring goes
        // out now.
        return tcp_buffered_send(socket, 0, 0, TCP_BUF_SEND) ? TCP_RESULT_SENT : 0;
    case TCP_EVENT_PARTIAL_ACK:
        telnet_wake(t);
        return tcp_buffered_send(socket, 0, length, TCP_BUF_ACKED) ? TCP_RESULT_SENT : 0;
    default:
        return 0;
    }
}
