// The FTP server: the commands of the control connection, the listing and
// file blocks of the data connection, and the replies: two in flight at
// most, a third held back until the first is acknowledged.
#include "services/ftp.h"

#include "hw/flash_fs.h"
#include "kernel/heap.h"
#include "kernel/text.h"
#include "services/http.h"
#include "services/login_guard.h"
#include "stack/netif.h"
#include "stack/tcp.h"

// The longest command line taken is FTP_COMMAND_SIZE - 1 characters before
// its line end; a longer one is answered "500 What?." as a whole.
#define FTP_COMMAND_SIZE 128
// Received bytes not yet run: a line may come in several segments, and a
// segment may hold lines that wait behind the reply to the first. Room for
// the longest line with its CR LF, and for the mark of a line cut behind
// it.
#define FTP_INPUT_SIZE (FTP_COMMAND_SIZE + 1)
#define FTP_INPUT_ROOM (FTP_INPUT_SIZE + 2)

static FtpServer *ftp;
static uint8_t *frame;  // TCP_HEADER_SIZE bytes of room, then the text
static char *input;     // FTP_INPUT_ROOM bytes
static uint16_t input_count;
// The line being received is too long: its bytes are dropped up to its
// line end, which then counts as a line of its own that gets one answer.
static uint8_t input_cut;
static const uint8_t *trusted_peer;
// Set when a control reply went out: it carried the acknowledgement of the
// command being handled.
static uint8_t control_replied;
// The control connection's idle time-out once logged in; before, the time
// left of the login's grace.
static uint16_t idle_seconds_set;

static const char *const reply_texts[] = {
    "220 Welcome NE64 FTP.\r\n", "226 OK.\r\n",          "331 Enter pass.\r\n",
    "230 Log OK.\r\n",           "530 Log BAD.\r\n",     "150 Data.\r\n",
    "215 UNIX Type: L8\r\n",     "550 Denied.\r\n",      "257 \"/\"\r\n",
    "200 OK.\r\n",               "250 Dir changed.\r\n", "500 What?.\r\n",
    "250 Del OK.\r\n",
};
static const char login_timed_out[] = "421 Login timed out.\r\n";

void ftp_set_trusted_peer(const uint8_t *address)
{
    trusted_peer = address;
}

static uint8_t peer_admitted(const uint8_t *peer)
{
    if (!trusted_peer || !(trusted_peer[0] | trusted_peer[1] | trusted_peer[2] | trusted_peer[3]))
        return 1;
    return peer && mem_compare(trusted_peer, peer, 4) == 0;
}

void ftp_start(uint16_t idle_seconds)
{
    if (!ftp) {
        ftp = (FtpServer *)heap_alloc(sizeof(FtpServer));
        frame = (uint8_t *)heap_alloc(TCP_HEADER_SIZE + FTP_BLOCK_SIZE);
        input = (char *)heap_alloc(FTP_INPUT_ROOM);
        if (!ftp || !frame || !input) {
            ftp = 0;
            return;
        }
        ftp->control = FTP_NO_SOCKET;
    }
    if (ftp->control != FTP_NO_SOCKET)
        return;
    idle_seconds_set = idle_seconds;
    uint8_t control = tcp_socket_get(FTP_CONTROL_TOS, idle_seconds, ftp_control_listener);
    if (control >= TCP_SOCKET_COUNT)
        return;
    uint8_t data = tcp_socket_get(FTP_DATA_TOS, FTP_DATA_IDLE_SECONDS, ftp_data_listener);
    if (data >= TCP_SOCKET_COUNT) {
        tcp_socket_release(control);
        return;
    }
    mem_set(ftp, 0, sizeof *ftp);
    ftp->control = control;
    ftp->data = data;
    tcp_listen(control, FTP_CONTROL_PORT, 0);
}

static uint8_t uploading(void)
{
    return ftp->transfer == FTP_UPLOAD || ftp->transfer == FTP_UPLOAD_CONNECTING;
}

// The upload under way ends without a file: what was written is erased,
// and the file system takes the next write.
static void upload_discard(void)
{
    if (!uploading())
        return;
    fs_cancel(ftp->file);
    ftp->transfer = FTP_IDLE;
}

static void login_refused_due(uint8_t tag);

void ftp_stop(void)
{
    if (!ftp || ftp->control == FTP_NO_SOCKET)
        return;
    upload_discard();
    login_guard_release(login_refused_due, 0);
    tcp_socket_release(ftp->control);
    tcp_socket_release(ftp->data);
    ftp->control = FTP_NO_SOCKET;
    ftp->data = FTP_NO_SOCKET;
    ftp->login = FTP_LOGIN_NONE;
    ftp->transfer = FTP_IDLE;
}

// --- replies and blocks ------------------------------------------------------

static char *append(char *p, const char *text)
{
    return text_copy(p, text) - 1;
}

static char *append_decimal(char *p, uint32_t value)
{
    return format_decimal(value, FMT_NO_NUL, p);
}

static char *append_byte_list(char *p, const uint8_t *bytes, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++) {
        if (i)
            *p++ = ',';
        p = append_decimal(p, bytes[i]);
    }
    return p;
}

// One line of the listing: 41 bytes and the digits of the length (one byte
// less for a two-letter extension).
static char *list_line(char *p, uint16_t file, uint16_t length, uint8_t type)
{
    p = append(p, "-rwxrwxrwx 1 502 502 ");
    p = append_decimal(p, length);
    p = append(p, " Jan 1 2007  ");
    *p++ = fs_granule_char(file);
    *p++ = '.';
    const char *extension = http_file_types[type < HTTP_TYPE_OTHER ? type : (uint8_t)HTTP_TYPE_OTHER];
    for (uint8_t i = 0; i < 3 && extension[i]; i++)
        *p++ = extension[i];
    return append(p, "\r\n");
}

// The next block of the listing from the listing position; the position
// moves on by a block whenever one is sent. Answers its length; 0 when the
// listing is complete.
static uint16_t list_block(char *out)
{
    char *p = out;
    uint16_t seen = 0, listed = 0, length;
    uint8_t type;
    for (uint16_t file = fs_find_next(0, &length, &type); file;
         file = fs_find_next(file, &length, &type)) {
        if (++seen <= ftp->list_position)
            continue;
        if (listed == FTP_LIST_LINES)
            break;
        p = list_line(p, file, length, type);
        listed++;
    }
    if (seen == 0 && ftp->list_position == 0)
        p = append(p, "-r Empty\r\n");
    if (p != out)
        ftp->list_position = (uint16_t)(ftp->list_position + FTP_LIST_LINES);
    return (uint16_t)(p - out);
}

// The next block of file data from the file offset, one segment the peer
// takes.
static uint16_t file_block(uint8_t *out)
{
    uint16_t n = FTP_BLOCK_SIZE;
    uint16_t mss = tcp_peer_mss(ftp->data);
    if (mss < n)
        n = mss;
    ftp->last_chunk = fs_read(ftp->file, ftp->offset, out, n);
    return ftp->last_chunk;
}

// Writes a reply's text, or the next block of a transfer, into the frame;
// answers its length and the socket it goes on.
static uint16_t build_reply(uint8_t code, uint8_t *socket)
{
    char *text = (char *)frame + TCP_HEADER_SIZE;
    char *p = text;
    *socket = ftp->control;
    switch (code) {
    case FTP_REPLY_SIZE:
        p = append(p, "213 ");
        p = append_decimal(p, ftp->offset);
        p = append(p, "\r\n");
        break;
    case FTP_REPLY_PASSIVE:
        p = append(p, "227 PASV MODE (");
        p = append_byte_list(p, net_interface.ip, 4);
        *p++ = ',';
        {
            const uint8_t port[2] = {(uint8_t)(ftp->data_port >> 8), (uint8_t)ftp->data_port};
            p = append_byte_list(p, port, 2);
        }
        p = append(p, ").\r\n");
        break;
    case FTP_REPLY_BAD_PORT:
        p = append(p, "425 Bad data port\r\n");
        break;
    case FTP_REPLY_BYE:
        p = append(p, "221 Bye\r\n");
        break;
    case FTP_SEND_LIST:
        *socket = ftp->data;
        ftp->last_chunk = list_block(text);
        p += ftp->last_chunk;
        break;
    case FTP_SEND_FILE:
        *socket = ftp->data;
        p += file_block((uint8_t *)text);
        break;
    default:
        if (code < FTP_REPLY_WELCOME || code > FTP_REPLY_DELETED)
            return 0;
        p = append(p, reply_texts[code - FTP_REPLY_WELCOME]);
        break;
    }
    return (uint16_t)(p - text);
}

static uint16_t send_reply(uint8_t socket, uint16_t length)
{
    if (!length)
        return 0;
    uint16_t result = tcp_send(socket, frame, length, TCP_PSH);
    if (socket == ftp->control && result != 0 && result != TCP_SEND_INVALID_SOCKET)
        control_replied = 1;
    return result;
}

uint16_t ftp_reply(uint8_t code)
{
    if (code == FTP_RESEND_CONTROL)
        code = ftp->last_reply;
    else if (code == FTP_RESEND_DATA)
        code = ftp->last_data;
    if (!code)
        return 0;
    uint8_t socket;
    uint16_t length = build_reply(code, &socket);
    if (code >= FTP_SEND_LIST) {
        ftp->last_data = code;
    } else {
        ftp->last_reply = code;
        ftp->reply_length = length;
    }
    return send_reply(socket, length);
}

// A reply that follows an unacknowledged one goes behind it at once: a
// client with nothing to send acknowledges the first only when its
// delayed-acknowledgement timer runs out (40 ms on Linux), and the end of
// a transfer would wait for that every time.
static void reply_behind(uint8_t code)
{
    uint8_t socket;
    uint16_t length = build_reply(code, &socket);
    tcp_send_behind(ftp->control, ftp->reply_length);
    ftp->second_reply = code;
    ftp->second_length = length;
    send_reply(socket, length);
}

void ftp_reply_when_free(uint8_t code)
{
    if (!ftp->last_reply)
        ftp_reply(code);
    else if (!ftp->second_reply)
        reply_behind(code);
    else
        ftp->deferred = code;
}

// The deferred reply goes once there is room for it: two replies at most
// are in flight.
static void send_deferred(void)
{
    uint8_t code = ftp->deferred;
    if (!code || ftp->second_reply)
        return;
    ftp->deferred = 0;
    ftp_reply_when_free(code);
}

// The client acknowledged the first of two replies: the second is the one
// in flight now.
static void first_reply_acknowledged(uint16_t outstanding)
{
    if (!ftp->second_reply || outstanding != ftp->second_length)
        return;
    tcp_first_acknowledged(ftp->control);
    ftp->last_reply = ftp->second_reply;
    ftp->reply_length = ftp->second_length;
    ftp->second_reply = 0;
    if (ftp->transfer != FTP_LISTING)
        send_deferred();
}

// Both replies in flight are sent again, each in its own segment as
// before.
static void replies_again(void)
{
    tcp_rewind(ftp->control);
    ftp_reply(FTP_RESEND_CONTROL);
    if (ftp->second_reply)
        reply_behind(ftp->second_reply);
}

// --- the control connection ------------------------------------------------

// A file name's first character names the file; only letters and digits
// name one (a "/" or any other character would select a granule by
// accident).
static uint8_t name_valid(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The stored file of the name, its length in *length; 0 when the name is
// not valid or no such file is stored.
static uint16_t stored_file(const char *name, uint16_t *length)
{
    uint8_t type;
    *length = 0;
    if (!name_valid(name[0]))
        return 0;
    return fs_lookup(name[0], length, &type);
}

// Ends the data connection and whatever ran on it.
static void data_end(void)
{
    upload_discard();
    ftp->transfer = FTP_IDLE;
    ftp->passive = 0;
    tcp_close(ftp->data);
}

// The control connection closes after this many seconds without traffic:
// TCP's idle time-out, which every segment received starts again.
static void control_idle(uint16_t seconds)
{
    tcp_set_idle_timeout(ftp->control, seconds);
}

// Before the login: a segment would start the idle time-out again, so it is
// cut to what is left of the grace; once that is used up the client is told
// and the connection closes. Answers 0 then.
static uint8_t login_time_left(void)
{
    uint32_t elapsed = (tick_count - ftp->connected_at) / TICKS_PER_SECOND;
    if (elapsed < FTP_LOGIN_GRACE_SECONDS) {
        control_idle((uint16_t)(FTP_LOGIN_GRACE_SECONDS - elapsed));
        return 1;
    }
    uint16_t n = (uint16_t)(sizeof login_timed_out - 1);
    mem_copy(frame + TCP_HEADER_SIZE, login_timed_out, n);
    tcp_send(ftp->control, frame, n, TCP_PSH);
    tcp_close(ftp->control);
    return 0;
}

// The wait of a wrong password is over: the refusal goes, and the client
// must send USER again.
static void login_refused_due(uint8_t tag)
{
    (void)tag;
    if (!ftp || ftp->login != FTP_LOGIN_WAIT)
        return;
    ftp->login = FTP_LOGIN_CONNECTED;
    ftp_reply_when_free(FTP_REPLY_LOGIN_BAD);
}

// Answers the listener's result.
static uint16_t login(char *password)
{
    char text[FTP_USER_SIZE + FTP_COMMAND_SIZE + 2];
    char *p = append(text, ftp->user);
    *p++ = '\r';
    p = append(p, password);
    *p++ = '\r';
    *p = 0;
    uint16_t wait =
        login_guard_check(ftp->client_ip, text, CRED_USER | CRED_PASSWORD | CRED_SPLIT | CRED_CR);
    mem_set(text, 0, sizeof text);
    mem_set(password, 0, text_length(password));
    mem_set(ftp->user, 0, sizeof ftp->user);
    if (wait == 0) {
        ftp->login = FTP_LOGIN_DONE;
        control_idle(idle_seconds_set);
        ftp_reply(FTP_REPLY_LOGGED_IN);
        return TCP_RESULT_SENT;
    }
    if (!login_guard_hold(wait, login_refused_due, 0)) {
        tcp_close(ftp->control);
        return TCP_RESULT_CLOSED;
    }
    ftp->login = FTP_LOGIN_WAIT;
    return 0;
}

static uint8_t data_connect(void)
{
    return tcp_connect(ftp->data, ftp->data_ip, ftp->data_port, FTP_ACTIVE_DATA_PORT, 0) !=
           TCP_ERR_STATE;
}

static void passive_open(void)
{
    ftp->data_port = tcp_next_local_port();
    // A data connection of the last transfer that is still closing gives
    // way to the new one. A transfer still under way on it is denied with
    // a reply of its own, which the answer to PASV must not overwrite.
    if (ftp->data_port && tcp_listen(ftp->data, ftp->data_port, 0) == TCP_ERR_STATE) {
        tcp_abort(ftp->data);
        tcp_listen(ftp->data, ftp->data_port, 0);
    }
    if (!ftp->data_port) {
        ftp_reply_when_free(FTP_REPLY_BAD_PORT);
        return;
    }
    ftp->passive = FTP_PASSIVE;
    ftp_reply_when_free(FTP_REPLY_PASSIVE);
}

static void port_command(const char *arguments)
{
    uint8_t address[4];
    const char *p = ip_from_text(arguments, address);
    uint16_t port = 0;
    if (p) {
        port = (uint16_t)(parse_decimal(p) << 8);
        while (*p >= '0' && *p <= '9')
            p++;
        port = (uint16_t)(port | (parse_decimal(*p == ',' ? p + 1 : p) & 0xFF));
    }
    // The data connection goes back to the client only: an address of
    // another host would make the device connect wherever a client says.
    if (!p || !port || mem_compare(address, ftp->client_ip, 4) != 0) {
        ftp_reply(FTP_REPLY_BAD_PORT);
        return;
    }
    mem_copy(ftp->data_ip, address, 4);
    ftp->data_port = port;
    ftp_reply(FTP_REPLY_COMMAND_OK);
}

static void list_command(void)
{
    upload_discard();  // a new transfer replaces one that never began
    if (ftp->passive) {
        ftp_reply(FTP_REPLY_DATA);
        ftp->list_position = 0;
        ftp->transfer = FTP_LISTING;
        if (ftp->passive & FTP_PASSIVE_CONNECTED)
            ftp_reply(FTP_SEND_LIST);
    } else if (data_connect()) {
        ftp->transfer = FTP_LISTING;
    } else {
        ftp_reply(FTP_REPLY_DENIED);
    }
}

// The file is opened at once: a write under way elsewhere, or a name
// whose granule holds another file's data, is denied before any data
// comes. Without an announced length the file system refuses whatever
// would reach the next file, and the upload then ends denied.
static void store_command(const char *name, uint16_t n)
{
    upload_discard();  // a new transfer replaces one that never began
    uint16_t file = fs_file_address(name[0]);
    if (!name_valid(name[0]) || fs_open(file, 0) != FS_OPENED) {
        ftp_reply(FTP_REPLY_DENIED);
        return;
    }
    if (!ftp->passive && !data_connect()) {
        fs_cancel(file);
        ftp_reply(FTP_REPLY_DENIED);
        return;
    }
    ftp->file = file;
    ftp->file_type = http_file_type(name, n);
    if (ftp->passive) {
        ftp->transfer = FTP_UPLOAD;
        ftp_reply(FTP_REPLY_DATA);
    } else {
        ftp->transfer = FTP_UPLOAD_CONNECTING;
    }
}

static void retrieve_command(const char *name)
{
    upload_discard();  // a new transfer replaces one that never began
    uint16_t length;
    uint16_t file = stored_file(name, &length);
    if (!file) {
        // The data connection the client opened for the download ends with
        // the denial: the client would wait on it for data that never comes.
        if (ftp->passive & FTP_PASSIVE_CONNECTED)
            tcp_close(ftp->data);
        ftp->passive = 0;
        ftp_reply(FTP_REPLY_DENIED);
        return;
    }
    ftp->file = file;
    ftp->offset = 0;
    if (!ftp->passive) {
        if (data_connect())
            ftp->transfer = FTP_DOWNLOAD_CONNECTING;
        else
            ftp_reply(FTP_REPLY_DENIED);
        return;
    }
    ftp_reply(FTP_REPLY_DATA);
    if (ftp->passive & FTP_PASSIVE_CONNECTED) {
        ftp_reply(FTP_SEND_FILE);
        ftp->transfer = FTP_DOWNLOAD;
    } else {
        ftp->transfer = FTP_DOWNLOAD_CONNECTING;  // the first block goes on connection
    }
}

// One command line, without its line end. Answers the listener's result.
static uint16_t control_command(char *text, uint16_t n)
{
    char *argument = text;
    while (*argument && *argument != ' ')
        argument++;
    if (*argument == ' ')
        argument++;
    uint16_t argument_length = (uint16_t)(n - (argument - text));
    if (ftp->login == FTP_LOGIN_CONNECTED && text_prefix_nocase(text, "USER ")) {
        uint8_t i = 0;
        for (; i < FTP_USER_SIZE - 1 && argument[i] && argument[i] != '\r' && argument[i] != '\n';
             i++)
            ftp->user[i] = argument[i];
        ftp->user[i] = 0;
        ftp->login = FTP_LOGIN_USER;
        ftp_reply(FTP_REPLY_ENTER_PASS);
        return TCP_RESULT_SENT;
    }
    if (ftp->login == FTP_LOGIN_USER && text_prefix_nocase(text, "PASS "))
        return login(argument);
    if (ftp->login != FTP_LOGIN_DONE) {
        // Not logged in: a client that asks first (FEAT) learns that it
        // must log in, instead of waiting for a reply that never comes.
        ftp_reply(FTP_REPLY_LOGIN_BAD);
        return TCP_RESULT_SENT;
    }
    if (text_prefix_nocase(text, "syst") || text_prefix_nocase(text, "site")) {
        ftp_reply(FTP_REPLY_SYSTEM);
    } else if (text_prefix_nocase(text, "PWD")) {
        ftp_reply(FTP_REPLY_DIRECTORY);
    } else if (text_prefix_nocase(text, "noop") || text_prefix_nocase(text, "TYPE ")) {
        ftp_reply(FTP_REPLY_COMMAND_OK);
    } else if (text_prefix_nocase(text, "CWD")) {
        ftp_reply(FTP_REPLY_DIR_CHANGED);
    } else if (text_prefix_nocase(text, "PASV")) {
        if (ftp->passive & FTP_PASSIVE) {
            if (ftp->passive & FTP_PASSIVE_CONNECTED)
                tcp_close(ftp->data);
            ftp->passive = 0;
            tcp_close(ftp->control);
            return TCP_RESULT_REJECT;
        }
        passive_open();
    } else if (text_prefix_nocase(text, "PORT ")) {
        port_command(argument);
    } else if (text_prefix_nocase(text, "LIST")) {
        list_command();
    } else if (text_prefix_nocase(text, "STOR ")) {
        store_command(argument, argument_length);
    } else if (text_prefix_nocase(text, "DELE ")) {
        uint16_t length;
        uint16_t file = stored_file(argument, &length);
        if (file && fs_erase(file, (uint16_t)(length + FS_HEADER_SIZE)) == 0)
            ftp_reply(FTP_REPLY_DELETED);
        else
            ftp_reply(FTP_REPLY_DENIED);
    } else if (text_prefix_nocase(text, "SIZE ")) {
        uint16_t length;
        if (stored_file(argument, &length)) {
            ftp->offset = length;
            ftp_reply(FTP_REPLY_SIZE);
        } else {
            ftp_reply(FTP_REPLY_DENIED);
        }
    } else if (text_prefix_nocase(text, "RETR ")) {
        retrieve_command(argument);
    } else if (text_prefix_nocase(text, "QUIT")) {
        ftp_reply(FTP_REPLY_BYE);
    } else {
        ftp_reply(FTP_REPLY_WHAT);
    }
    return TCP_RESULT_SENT;
}

// --- command lines ---------------------------------------------------------

static void input_empty(void)
{
    mem_set(input, 0, FTP_INPUT_ROOM);  // it may hold a password
    input_count = 0;
    input_cut = 0;
}

// The length of the first complete line of the input with its line end;
// 0 while there is none.
static uint16_t input_line_end(void)
{
    for (uint16_t i = 0; i < input_count; i++)
        if (input[i] == '\n')
            return (uint16_t)(i + 1);
    return 0;
}

// One received byte into the input. A line that outgrows the room is cut:
// its bytes so far are dropped (lines before it stay), and at its line end
// it is held as an empty line (a NUL), which gets one answer in its turn.
// (Should yet another line be cut while the input is that full, which
// takes more than a whole line sent ahead of a reply in flight, it gets no
// answer.)
static void input_take(char c)
{
    if (input_cut) {
        if (c == '\n') {
            input_cut = 0;
            if (input_count + 2 <= FTP_INPUT_ROOM) {
                input[input_count++] = 0;
                input[input_count++] = '\n';
            }
        }
        return;
    }
    if (input_count < FTP_INPUT_SIZE) {
        input[input_count++] = c;
        return;
    }
    uint16_t tail = input_count;  // the start of the line being received
    while (tail > 0 && input[tail - 1] != '\n')
        tail--;
    mem_set(input + tail, 0, (uint16_t)(input_count - tail));
    input_count = tail;
    input_cut = 1;
    input_take(c);
}

// Runs the first complete line of the input, if there is one and no reply
// is in flight or waiting (the refusal of a wrong password); the line
// leaves the input. Answers the listener's result, 0 when nothing ran.
static uint16_t input_run_line(void)
{
    uint16_t end = input_line_end();
    if (!end || ftp->last_reply || ftp->login == FTP_LOGIN_WAIT)
        return 0;
    char text[FTP_COMMAND_SIZE];
    uint16_t n = (uint16_t)(end - 1);
    if (n && input[n - 1] == '\r')
        n--;
    if (n < FTP_COMMAND_SIZE) {
        mem_copy(text, input, n);
        text[n] = 0;
    } else {
        // FTP_COMMAND_SIZE characters and a bare line feed fit the input
        // but not the command: the line is answered as a cut one.
        text[0] = 0;
        n = 1;
    }
    mem_copy(input, input + end, (uint16_t)(input_count - end));
    mem_set(input + input_count - end, 0, end);
    input_count = (uint16_t)(input_count - end);
    uint16_t result = control_command(text, n);
    mem_set(text, 0, sizeof text);  // it may hold a password
    return result;
}

// A segment of the control connection: its lines run as they complete, and
// those behind a reply in flight wait for its acknowledgement. Answers the
// listener's result.
static uint16_t control_input(const uint8_t *bytes, uint16_t n)
{
    uint16_t result = 0;
    for (uint16_t i = 0; i < n; i++) {
        input_take((char)bytes[i]);
        if (bytes[i] != '\n')
            continue;
        uint16_t ran = input_run_line();
        if (ran & (TCP_RESULT_REJECT | TCP_RESULT_CLOSED)) {
            input_empty();  // the connection is closing
            return ran;
        }
        result |= ran;
    }
    return result;
}

// The client is gone: the server listens for the next one.
static void control_reset(void)
{
    login_guard_release(login_refused_due, 0);
    if (ftp->transfer != FTP_IDLE || ftp->passive)
        data_end();
    ftp->login = FTP_LOGIN_NONE;
    ftp->transfer = FTP_IDLE;
    ftp->last_reply = 0;
    ftp->second_reply = 0;
    ftp->deferred = 0;
    mem_set(ftp->user, 0, sizeof ftp->user);
    input_empty();
    control_idle(idle_seconds_set);
    tcp_listen(ftp->control, FTP_CONTROL_PORT, 0);
}

uint16_t ftp_control_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    if (!ftp || socket != ftp->control)
        return TCP_RESULT_REFUSE;
    switch (event) {
    case TCP_EVENT_CONREQ:
        if (ftp->login != FTP_LOGIN_NONE || !peer_admitted(pointer))
            return TCP_RESULT_REFUSE;
        return 0;
    case TCP_EVENT_CONNECTED:
        mem_copy(ftp->client_ip, pointer, 4);
        ftp->login = FTP_LOGIN_CONNECTED;
        ftp->passive = 0;
        ftp->last_reply = 0;
        ftp->second_reply = 0;
        ftp->deferred = 0;
        ftp->connected_at = tick_count;
        input_empty();
        control_idle(FTP_LOGIN_GRACE_SECONDS);
        ftp_reply(FTP_REPLY_WELCOME);
        return 0;
    case TCP_EVENT_ACK:
        ftp->last_reply = 0;
        ftp->second_reply = 0;
        tcp_rewind(ftp->control);
        if (ftp->transfer != FTP_LISTING)
            send_deferred();
        // A line that came behind the acknowledged reply runs now; one
        // that closed the connection ends the segment's handling.
        if (input_run_line() & (TCP_RESULT_REJECT | TCP_RESULT_CLOSED)) {
            input_empty();
            return TCP_RESULT_CLOSED;
        }
        return 0;
    case TCP_EVENT_PARTIAL_ACK:
        first_reply_acknowledged(value);
        return 0;
    case TCP_EVENT_REGENERATE:
        replies_again();
        return 1;
    case TCP_EVENT_ABORT:
    case TCP_EVENT_CLOSED:
        control_reset();
        return 0;
    case TCP_EVENT_DATA: {
        // TCP sends every segment from its oldest unacknowledged byte: a
        // reply to a command that comes before the last reply is
        // acknowledged would overwrite that one. The command is refused,
        // and taken when the client sends it again.
        if (ftp->login != FTP_LOGIN_DONE && !login_time_left())
            return TCP_RESULT_CLOSED;
        if (ftp->last_reply)
            return TCP_RESULT_REJECT;
        control_replied = 0;
        uint16_t result = control_input(pointer, value);
        // A command whose reply waits (for the data connection, or behind
        // an unacknowledged reply), or a line not complete yet, is
        // acknowledged by TCP itself.
        if (result == TCP_RESULT_SENT && !control_replied)
            result = 0;
        return result;
    }
    default:
        return 0;
    }
}

// --- the data connection ---------------------------------------------------

// The first block of the transfer that waited for the data connection.
static void transfer_begin(void)
{
    switch (ftp->transfer) {
    case FTP_LISTING:
        ftp->list_position = 0;
        ftp_reply(FTP_SEND_LIST);
        break;
    case FTP_UPLOAD_CONNECTING:
        ftp->transfer = FTP_UPLOAD;
        break;
    case FTP_DOWNLOAD_CONNECTING:
        ftp_reply(FTP_SEND_FILE);
        ftp->transfer = FTP_DOWNLOAD;
        break;
    default:
        break;
    }
}

// The acknowledged block is followed by the next; after the last one the
// transfer is over and the device closes the data connection.
static uint16_t transfer_continue(void)
{
    if (ftp->transfer == FTP_DOWNLOAD)
        ftp->offset = (uint16_t)(ftp->offset + ftp->last_chunk);
    if (ftp->transfer == FTP_LISTING)
        ftp_reply(FTP_SEND_LIST);
    else if (ftp->transfer == FTP_DOWNLOAD)
        ftp_reply(FTP_SEND_FILE);
    else
        return 0;
    if (ftp->last_chunk)
        return TCP_RESULT_SENT;
    ftp_reply_when_free(FTP_REPLY_OK);
    ftp->transfer = FTP_IDLE;
    // The passive mode was for this transfer: a client may ask for the
    // next one before its side of this connection has closed.
    ftp->passive = 0;
    tcp_close(ftp->data);
    return TCP_RESULT_CLOSED;
}

// The client has closed its side of the upload's data connection: its FIN
// is taken only behind all of its data, so the file is complete, unless a
// part of it did not fit (the file system then keeps nothing of it). (The
// rest of the close may still be lost.)
static void upload_finish(void)
{
    ftp->transfer = FTP_IDLE;
    // The passive mode was for this transfer: the client may ask for the
    // next one before the device's side of this connection has closed.
    ftp->passive = 0;
    ftp_reply_when_free(fs_close(ftp->file, &ftp->file_type) ? FTP_REPLY_OK : FTP_REPLY_DENIED);
}

uint16_t ftp_data_listener(uint8_t socket, uint8_t event, uint8_t *pointer, uint16_t value)
{
    if (!ftp || socket != ftp->data)
        return TCP_RESULT_REFUSE;
    tcp_idle_restart(ftp->control);
    switch (event) {
    case TCP_EVENT_CONREQ:
        if (!(ftp->passive & FTP_PASSIVE) || mem_compare(pointer, ftp->client_ip, 4) != 0)
            return TCP_RESULT_REFUSE;
        return 0;
    case TCP_EVENT_CONNECTED:
        if (ftp->passive)
            ftp->passive |= FTP_PASSIVE_CONNECTED;
        else
            ftp_reply_when_free(FTP_REPLY_DATA);
        transfer_begin();
        return 0;
    case TCP_EVENT_ACK:
        return transfer_continue();
    case TCP_EVENT_DATA:
        if (ftp->transfer == FTP_UPLOAD)
            fs_write(ftp->file, pointer, value);
        return 0;
    case TCP_EVENT_CLOSE:
        if (ftp->transfer == FTP_UPLOAD)
            upload_finish();
        return 0;
    case TCP_EVENT_CLOSED:
        if (ftp->transfer == FTP_UPLOAD)
            upload_finish();
        else
            send_deferred();
        ftp->passive = 0;
        return 0;
    case TCP_EVENT_ABORT:
    case TCP_EVENT_ARP_RESOLUTION_FAILED:
        // The data connection failed or the client reset it before the
        // transfer was over: no file is left half written.
        if (ftp->transfer != FTP_IDLE)
            ftp_reply_when_free(FTP_REPLY_DENIED);
        else
            send_deferred();
        upload_discard();
        ftp->transfer = FTP_IDLE;
        ftp->passive = 0;
        return 0;
    case TCP_EVENT_REGENERATE:
        if (ftp->transfer == FTP_LISTING && ftp->list_position)
            ftp->list_position = (uint16_t)(ftp->list_position - FTP_LIST_LINES);
        ftp_reply(FTP_RESEND_DATA);
        return 1;
    default:
        return 0;
    }
}
