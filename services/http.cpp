// The web server: requests, the authorization scan, serving files with two
// frames in flight and markers replaced on the way, and uploads.
#include "services/http.h"

#include "hw/flash_fs.h"
#include "kernel/heap.h"
#include "kernel/text.h"
#include "services/login_guard.h"
#include "stack/tcp.h"

// Connection states. An upload keeps its step in upload_state.
enum {
    HTTP_IDLE = 0,
    HTTP_ACCEPTED = 1,
    HTTP_SERVING = 2,  // a file open, or waiting for the request
    HTTP_401_SENT = 3,
    HTTP_AUTHORISING = 4,
    HTTP_UPLOADING = 5,
    HTTP_401_HELD = 6,  // a wrong login: the 401 text waits for its time
};

// Sub-states of the authorization scan.
enum {
    AUTH_IN_LINE,
    AUTH_AFTER_CR,
    AUTH_LINE_START,
    AUTH_MATCHING,
    AUTH_BLANK_LINE,
    AUTH_COLLECTING,
};
// What a byte of the scan brought: nothing yet, a header without
// credentials, the credentials (in the field), or credentials too long to
// be right.
enum { AUTH_WAITING, AUTH_MISSING, AUTH_COLLECTED, AUTH_TOO_LONG };

// Upload steps.
enum {
    UPLOAD_HEADER,    // the request header: its length and boundary
    UPLOAD_PART,      // the body up to "Content-Type: "
    UPLOAD_TYPE,      // the part's content type
    UPLOAD_PART_END,  // the rest of the part header
    UPLOAD_DATA,
    UPLOAD_DISCARD,
};
// What the header scan is reading.
enum { READ_NOTHING, READ_REQUEST_LINE, READ_LENGTH, READ_BOUNDARY };
// The part content types taken: bits of the candidates still matching.
enum { TYPE_OCTET_STREAM = 0x01, TYPE_GIF = 0x02 };

static const char unauthorized[] =
    "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Zeltrov\r\n\r\n";
#define UNAUTHORIZED_LENGTH 55
static_assert(sizeof unauthorized - 1 == UNAUTHORIZED_LENGTH, "the 401 text");

// Header names are matched without regard to case.
static const char auth_header[] = "authorization: basic ";
static const char length_header[] = "content-length:";
static const char boundary_parameter[] = "boundary=";
static const char part_type_header[] = "content-type: ";
static const char octet_stream[] = "application/octet-stream";
static const char gif[] = "image/gif";
// The closing delimiter behind the data: "\r\n--", the boundary, "--\r\n".
#define CLOSING_DELIMITER_EXTRA 8

const char *const http_file_types[HTTP_TYPE_OTHER + 1] = {"HTM", "JPG", "GIF", "CSS",
                                                         "JS",  "BIN", "TXT", "???"};

static HttpConnection *connections;
static uint8_t *tx_frame;  // TCP_HEADER_SIZE bytes of room, then the data
static HttpFormHandler form_handler;
static HttpCondition condition;
static HttpInsert insert;
static uint8_t options;
static char no_text[1];

static uint16_t min16(uint16_t a, uint16_t b)
{
    return a < b ? a : b;
}

static uint8_t lower(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

// Advances a match of the pattern by one byte, case aside; 1 when complete.
// The patterns have no repeated prefix, so a mismatch starts over.
static uint8_t match_step(const char *pattern, uint8_t *index, uint8_t c)
{
    if (lower(c) == (uint8_t)pattern[*index]) {
        if (pattern[++*index] == 0) {
            *index = 0;
            return 1;
        }
        return 0;
    }
    *index = lower(c) == (uint8_t)pattern[0] ? 1 : 0;
    return 0;
}

static uint8_t sent_ok(uint16_t result)
{
    return result != 0 && result != 0xFFFF;
}

static void connection_clear(HttpConnection *c)
{
    uint8_t socket = c->socket;
    mem_set(c, 0, sizeof *c);
    c->socket = socket;
}

HttpConnection *http_connection(uint8_t socket)
{
    for (uint8_t i = 0; connections && i < HTTP_CONNECTIONS; i++)
        if (connections[i].socket == socket)
            return &connections[i];
    return 0;
}

void http_start(HttpFormHandler form, HttpCondition condition_callback, HttpInsert insert_callback,
                uint8_t option_bits)
{
    if (!connections) {
        connections = (HttpConnection *)heap_alloc(HTTP_CONNECTIONS * sizeof(HttpConnection));
        tx_frame = (uint8_t *)heap_alloc(TCP_HEADER_SIZE + HTTP_FRAME_DATA);
        if (!connections || !tx_frame) {
            connections = 0;
            return;
        }
        for (uint8_t i = 0; i < HTTP_CONNECTIONS; i++) {
            connections[i].socket = HTTP_NO_SOCKET;
            connection_clear(&connections[i]);
        }
    }
    for (uint8_t i = 0; i < HTTP_CONNECTIONS; i++) {
        HttpConnection *c = &connections[i];
        if (c->socket != HTTP_NO_SOCKET)
            continue;
        uint8_t socket = tcp_socket_get(HTTP_TOS, HTTP_IDLE_SECONDS, http_listener);
        if (socket >= TCP_SOCKET_COUNT)
            break;
        c->socket = socket;
        connection_clear(c);
        tcp_listen(socket, HTTP_PORT, 0);
    }
    form_handler = form;
    condition = condition_callback;
    insert = insert_callback;
    options = option_bits;
}

static void http_upload_abandon(HttpConnection *c);
static void http_unauthorized_due(uint8_t socket);

void http_stop(void)
{
    for (uint8_t i = 0; connections && i < HTTP_CONNECTIONS; i++) {
        HttpConnection *c = &connections[i];
        if (c->socket == HTTP_NO_SOCKET)
            continue;
        http_upload_abandon(c);
        login_guard_release(http_unauthorized_due, c->socket);
        tcp_socket_release(c->socket);
        c->socket = HTTP_NO_SOCKET;
        connection_clear(c);
    }
}

uint8_t http_file_type(const char *name, uint16_t n)
{
    // The extension follows the last "." before the first "?", space or
    // control character that comes after a ".".
    int16_t dot = -1;
    uint16_t end = 0;
    for (; end < n; end++) {
        uint8_t c = (uint8_t)name[end];
        if (c == '.')
            dot = (int16_t)end;
        else if (dot >= 0 && (c == '?' || c <= ' '))
            break;
    }
    if (dot < 0)
        return HTTP_TYPE_OTHER;
    char extension[4] = {0, 0, 0, 0};
    for (uint16_t i = 0; i < 3 && dot + 1 + i < end; i++)
        extension[i] = name[dot + 1 + i];
    for (uint8_t t = 0; t < HTTP_TYPE_OTHER; t++)
        if (text_prefix_nocase(extension, http_file_types[t]))
            return t;
    return HTTP_TYPE_OTHER;
}

// --- frames -------------------------------------------------------------

// A frame never carries more than HTTP_FRAME_DATA bytes nor more than the
// peer takes in one segment.
static uint16_t frame_capacity(const HttpConnection *c)
{
    uint16_t mss = tcp_peer_mss(c->socket);
    return min16(HTTP_FRAME_DATA, mss ? mss : HTTP_FRAME_DATA);
}

// The text a marker stands for, or null to leave it; *known is 0 for a code
// that is no marker code (the 0xA3 byte may be ordinary text).
static const char *marker_text(const uint8_t *marker, uint16_t room, uint16_t *length,
                               uint8_t *known)
{
    // The callbacks get the code and its parameters as a text of their own,
    // so that nothing they read runs on into the page.
    const char letters[5] = {(char)marker[1], (char)marker[2], (char)marker[3], 0, 0};
    *known = 1;
    switch (marker[1]) {
    case 's':
    case 'D':
    case 'd': {
        // "s" asks about its two parameters, "D" and "d" about their code too.
        uint8_t answer = condition(letters + (marker[1] == 's' ? 1 : 0));
        if (answer == 0)
            return 0;
        const char *text = answer == 2 ? "checked" : answer == 3 ? "disabled" : "selected";
        *length = text_length(text);
        return text;
    }
    case 'v':
        return insert(letters + 1, 0, length);
    case 'H':
        return insert(letters + 1, room, length);
    default:
        *known = 0;
        return 0;
    }
}

// Replaces the markers of frame[start, end) in place; the frame holds at most
// limit bytes. *used counts the file bytes the frame represents: bytes pushed
// beyond the limit by a longer text, and a marker that cannot be completed
// in this frame with what follows it, are taken off, to be read again for
// the next frame. Answers the frame's new end; *cut is set when the frame
// ends early.
static uint16_t http_insert_dynamic(HttpConnection *c, uint16_t offset, uint16_t start,
                                    uint16_t end, uint16_t limit, uint16_t *used, uint8_t *cut)
{
    uint8_t *frame = tx_frame + TCP_HEADER_SIZE;
    uint16_t i = start;
    while (i < end) {
        if (frame[i] != HTTP_MARKER) {
            i++;
            continue;
        }
        uint16_t left = (uint16_t)(end - i);
        uint8_t file_ends_here = offset + *used >= c->length;
        if (left < 5 && !file_ends_here) {
            // The marker is sent whole at the start of the next frame.
            *used = (uint16_t)(*used - left);
            *cut = 1;
            return i;
        }
        if (left < HTTP_MARKER_SIZE) {
            break;  // a marker cut off by the end of the file goes as it is
        }
        uint16_t length = 0;
        uint8_t known;
        const char *text = marker_text(frame + i, (uint16_t)(limit - i), &length, &known);
        if (!text) {
            i = (uint16_t)(i + (known ? HTTP_MARKER_SIZE : 1));
            continue;
        }
        uint16_t tail = (uint16_t)(end - i - HTTP_MARKER_SIZE);
        if (length <= HTTP_MARKER_SIZE) {
            for (uint16_t k = 0; k < tail; k++)
                frame[i + length + k] = frame[i + HTTP_MARKER_SIZE + k];
            end = (uint16_t)(end - (HTTP_MARKER_SIZE - length));
        } else {
            if (i + length > limit) {
                *used = (uint16_t)(*used - left);
                *cut = 1;
                return i;
            }
            uint16_t grown = (uint16_t)(end + length - HTTP_MARKER_SIZE);
            if (grown > limit) {
                uint16_t dropped = (uint16_t)(grown - limit);
                *used = (uint16_t)(*used - dropped);
                tail = (uint16_t)(tail - dropped);
                grown = limit;
            }
            for (uint16_t k = tail; k > 0; k--)
                frame[i + length + k - 1] = frame[i + HTTP_MARKER_SIZE + k - 1];
            end = grown;
        }
        mem_copy(frame + i, text, length);
        i = (uint16_t)(i + length);
    }
    return end;
}

// Builds a frame of at most limit bytes from the file position; answers its
// length and gives the file bytes it represents. With marker processing,
// room that replacements free is filled from the file behind, so a frame
// comes out empty only when the file's last bytes insert nothing (file bytes
// counted) or a marker needs more room than the limit (none counted).
static uint16_t http_build_frame(HttpConnection *c, uint16_t offset, uint16_t limit,
                                 uint16_t *file_bytes)
{
    uint8_t *frame = tx_frame + TCP_HEADER_SIZE;
    uint16_t file = (uint16_t)(c->file_data - FS_HEADER_SIZE);
    uint8_t process = (options & HTTP_OPT_MARKERS) && c->file_type == HTTP_TYPE_HTM;
    uint16_t out = 0;
    uint16_t used = 0;
    for (;;) {
        uint16_t n = min16((uint16_t)(limit - out), (uint16_t)(c->length - offset - used));
        if (n == 0)
            break;
        n = fs_read(file, (uint16_t)(offset + used), frame + out, n);
        used = (uint16_t)(used + n);
        if (!process) {
            out = (uint16_t)(out + n);
            break;
        }
        uint8_t cut = 0;
        out = http_insert_dynamic(c, offset, out, (uint16_t)(out + n), limit, &used, &cut);
        if (cut || n == 0)
            break;
    }
    *file_bytes = used;
    return out;
}

// A second frame right behind the one frame in flight (of `ahead` bytes on
// the wire), when the file goes on and the peer's window has room.
static void http_send_second(HttpConnection *c, uint16_t ahead)
{
    uint16_t window = tcp_peer_window(c->socket);
    uint16_t next = (uint16_t)(c->acknowledged + c->in_flight);
    if (c->frames_in_flight != 1 || next >= c->length || window <= ahead)
        return;
    uint16_t limit = min16(frame_capacity(c), (uint16_t)(window - ahead));
    uint16_t file_bytes;
    uint16_t length = http_build_frame(c, next, limit, &file_bytes);
    if (length == 0) {
        // The rest of the file inserts nothing: it is done with the first.
        c->in_flight = (uint16_t)(c->in_flight + file_bytes);
        return;
    }
    tcp_send_behind(c->socket, ahead);
    uint8_t ends = next + file_bytes >= c->length;
    if (sent_ok(tcp_send(c->socket, tx_frame, length, ends ? TCP_PSH : 0))) {
        c->frames_in_flight++;
        c->second_length = length;
        c->second_file_bytes = file_bytes;
        c->in_flight = (uint16_t)(c->in_flight + file_bytes);
    }
}

// Sends a frame built from the acknowledged position, and a second one
// behind it.
static uint16_t http_send_frame(HttpConnection *c, uint16_t length, uint16_t file_bytes)
{
    uint8_t ends = c->acknowledged + file_bytes >= c->length;
    if (!sent_ok(tcp_send(c->socket, tx_frame, length, ends ? TCP_PSH : 0)))
        return 0;
    c->frames_in_flight = 1;
    c->in_flight = file_bytes;
    http_send_second(c, length);
    return TCP_RESULT_SENT;
}

// Everything sent has been acknowledged (or counts as never sent): closes
// after the last byte, else sends from the acknowledged position.
static uint16_t http_continue(HttpConnection *c)
{
    for (;;) {
        if (c->acknowledged >= c->length) {
            tcp_close(c->socket);
            return TCP_RESULT_CLOSED;
        }
        uint16_t limit = min16(frame_capacity(c), tcp_peer_window(c->socket));
        if (limit == 0) {
            // The window is shut: the peer's update goes on, or a probe when
            // that is lost (TCP starts probing only after a full
            // acknowledgement).
            tcp_probe_start(c->socket);
            return 0;
        }
        uint16_t file_bytes;
        uint16_t length = http_build_frame(c, c->acknowledged, limit, &file_bytes);
        if (length == 0 && file_bytes == 0)
            return 0;  // a marker wider than the window waits for a larger one
        if (length != 0)
            return http_send_frame(c, length, file_bytes);
        c->acknowledged = (uint16_t)(c->acknowledged + file_bytes);
    }
}

static uint16_t http_all_acknowledged(HttpConnection *c)
{
    c->acknowledged = (uint16_t)(c->acknowledged + c->in_flight);
    c->in_flight = 0;
    c->frames_in_flight = 0;
    tcp_rewind(c->socket);
    return http_continue(c);
}

// Only the first of two frames acknowledged: the second stays in flight as
// the first, and the next frame follows it. (Sending the second again would
// put it on the wire twice, and a page's values may have changed in
// between: the peer would join two versions of the text.)
static uint16_t http_partial_ack(HttpConnection *c, uint16_t outstanding)
{
    if (c->frames_in_flight != 2 || outstanding != c->second_length)
        return 0;
    c->acknowledged = (uint16_t)(c->acknowledged + c->in_flight - c->second_file_bytes);
    c->in_flight = c->second_file_bytes;
    c->frames_in_flight = 1;
    tcp_first_acknowledged(c->socket);
    http_send_second(c, c->second_length);
    return c->frames_in_flight == 2 ? TCP_RESULT_SENT : 0;
}

// One byte from the acknowledged position, whatever the window says. A
// marker is never split: a probe that starts at one carries its whole text.
static void http_probe(HttpConnection *c)
{
    if (c->state != HTTP_SERVING || !c->file_data || c->acknowledged >= c->length)
        return;
    tcp_rewind(c->socket);
    c->in_flight = 0;
    c->frames_in_flight = 0;
    uint16_t file_bytes;
    uint16_t length = http_build_frame(c, c->acknowledged, 1, &file_bytes);
    if (length == 0)
        length = http_build_frame(c, c->acknowledged, frame_capacity(c), &file_bytes);
    if (length != 0 && sent_ok(tcp_send(c->socket, tx_frame, length, TCP_PSH))) {
        c->in_flight = file_bytes;
        c->frames_in_flight = 1;
    }
}

static uint16_t http_send_unauthorized(HttpConnection *c)
{
    c->state = HTTP_401_SENT;
    mem_copy(tx_frame + TCP_HEADER_SIZE, unauthorized, UNAUTHORIZED_LENGTH);
    return sent_ok(tcp_send(c->socket, tx_frame, UNAUTHORIZED_LENGTH, TCP_PSH)) ? TCP_RESULT_SENT
                                                                               : 0;
}

uint16_t http_serve_file(HttpConnection *c, uint8_t name)
{
    if (name < '0')
        name = '0';
    uint16_t length;
    uint8_t type;
    uint16_t file = fs_lookup((char)name, &length, &type);
    if (!file)
        file = fs_lookup(fs_granule_char(FS_AREA_END - 1), &length, &type);
    if (!file) {
        tcp_close(c->socket);
        return TCP_RESULT_CLOSED;
    }
    c->state = HTTP_SERVING;
    c->length = length;
    c->file_type = type;
    c->file_data = (uint16_t)(file + FS_HEADER_SIZE);
    c->acknowledged = 0;
    c->in_flight = 0;
    c->frames_in_flight = 0;
    tcp_rewind(c->socket);
    return http_continue(c);
}

// --- requests -------------------------------------------------------------

// Where the parameters of a request target end: at the first space; without
// one (the request line goes on in the next segment) at the last "&", since
// the parameter behind it may be incomplete. Every value handed over thus
// ends at "&" or a space inside the request.
static uint16_t request_end(const char *target, uint16_t n)
{
    uint16_t end = 0;
    while (end < n && target[end] != ' ')
        end++;
    if (end == n)
        while (end > 0 && target[end - 1] != '&')
            end--;
    return end;
}

// The form parameters of a GET from the name onwards, then the page.
static uint16_t http_get(HttpConnection *c, char *target, uint16_t n)
{
    uint8_t page = c->requested;
    if ((options & HTTP_OPT_FORMS) && target[0] != ' ') {
        uint16_t end = request_end(target, n);
        form_handler(HTTP_FORM_START, target, c);
        for (uint16_t k = 0; k + 1 < end; k++) {
            if (target[k] != '&' && target[k] != '?')
                continue;
            uint8_t answer = form_handler((uint8_t)target[k + 1], target + k + 2, c);
            if (answer) {
                page = answer;
                break;
            }
        }
        if (c->socket == HTTP_NO_SOCKET)
            return TCP_RESULT_CLOSED;  // a parameter stopped the server
    }
    return http_serve_file(c, page);
}

// Keeps the request target of a GET whose credentials come in a later
// segment; 0 when it does not fit.
static uint8_t http_hold(HttpConnection *c, const char *target, uint16_t n)
{
    uint16_t end = request_end(target, n);
    if (end >= HTTP_HELD_REQUEST)
        return 0;
    mem_copy(c->held, target, end);
    c->held[end] = ' ';
    c->held_length = (uint16_t)(end + 1);
    return 1;
}

static uint8_t http_auth_step(HttpConnection *c, uint8_t b)
{
    switch (c->auth_state) {
    case AUTH_IN_LINE:
        if (b == '\r')
            c->auth_state = AUTH_AFTER_CR;
        return AUTH_WAITING;
    case AUTH_AFTER_CR:
        c->auth_state = b == '\n' ? AUTH_LINE_START : b == '\r' ? AUTH_AFTER_CR : AUTH_IN_LINE;
        return AUTH_WAITING;
    case AUTH_LINE_START:
        if (b == '\r') {
            c->auth_state = AUTH_BLANK_LINE;
            return AUTH_WAITING;
        }
        c->match_index = 0;
        c->auth_state = AUTH_MATCHING;
        // fall through
    case AUTH_MATCHING:
        if (lower(b) != (uint8_t)auth_header[c->match_index]) {
            c->auth_state = b == '\r' ? AUTH_AFTER_CR : AUTH_IN_LINE;
        } else if (auth_header[++c->match_index] == 0) {
            c->match_index = 0;
            c->auth_state = AUTH_COLLECTING;
        }
        return AUTH_WAITING;
    case AUTH_BLANK_LINE:
        if (b == '\n')
            return AUTH_MISSING;
        c->auth_state = b == '\r' ? AUTH_AFTER_CR : AUTH_IN_LINE;
        return AUTH_WAITING;
    default:  // AUTH_COLLECTING
        if (b != '\r') {
            if (c->match_index >= HTTP_CREDENTIALS_TEXT)
                return AUTH_TOO_LONG;
            c->credentials[c->match_index++] = b;
            return AUTH_WAITING;
        }
        return AUTH_COLLECTED;
    }
}

// The credentials are checked under the rule for wrong logins, and wiped:
// answers 0 for the right login, otherwise how long the 401 text waits.
static uint16_t http_login_wait(HttpConnection *c, uint8_t verdict)
{
    if (verdict == AUTH_TOO_LONG)
        return login_guard_failed(c->peer);
    c->credentials[c->match_index] = '\r';
    b64_decode(c->credentials, c->credentials);
    uint16_t wait =
        login_guard_check(c->peer, (char *)c->credentials, CRED_USER | CRED_PASSWORD | CRED_SPLIT);
    mem_set(c->credentials, 0, sizeof c->credentials);
    return wait;
}

static void http_unauthorized_due(uint8_t socket)
{
    HttpConnection *c = http_connection(socket);
    if (c && c->state == HTTP_401_HELD)
        http_send_unauthorized(c);
}

// A wrong login: the 401 text goes once its wait is over, and until then
// the connection takes nothing. Without room to hold it the connection
// closes instead.
static uint16_t http_refuse_later(HttpConnection *c, uint16_t wait)
{
    if (!login_guard_hold(wait, http_unauthorized_due, c->socket)) {
        tcp_close(c->socket);
        return TCP_RESULT_CLOSED;
    }
    c->state = HTTP_401_HELD;
    return 0;
}

static void http_upload_header_step(HttpConnection *c, uint8_t b);
static uint16_t http_upload(HttpConnection *c, uint8_t *data, uint16_t n);

// The authorization scan over a segment of the request header. target is
// the request target in the first segment, null in later ones.
static uint16_t http_authorise(HttpConnection *c, uint8_t *data, uint16_t n, char *target,
                               uint16_t target_length)
{
    for (uint16_t j = 0; j < n; j++) {
        uint8_t verdict = http_auth_step(c, data[j]);
        if (verdict == AUTH_MISSING)
            return http_send_unauthorized(c);
        if (verdict != AUTH_WAITING) {
            uint16_t wait = http_login_wait(c, verdict);
            if (wait)
                return http_refuse_later(c, wait);
        }
        if (c->is_post)
            http_upload_header_step(c, data[j]);
        if (verdict == AUTH_WAITING)
            continue;
        if (c->is_post) {
            c->state = HTTP_UPLOADING;
            return http_upload(c, data + j + 1, (uint16_t)(n - j - 1));
        }
        if (target)
            return http_get(c, target, target_length);
        return http_get(c, c->held, c->held_length);
    }
    if (target && !c->is_post && !http_hold(c, target, target_length)) {
        tcp_close(c->socket);
        return TCP_RESULT_CLOSED;
    }
    return 0;  // the rest of the header comes in the next segment
}

// --- uploads --------------------------------------------------------------

static void http_upload_begin(HttpConnection *c, const char *target, uint16_t n)
{
    HttpUpload *u = &c->upload;
    mem_set(u, 0, sizeof *u);
    u->file = fs_file_address(target[0]);
    u->type = http_file_type(target, n);
    u->result_page = n > 1 ? (uint8_t)target[1] : '0';
    u->state = UPLOAD_HEADER;
    u->reading = READ_REQUEST_LINE;
    c->file_data = 0;
}

// The request header of an upload, in any order of its lines: the body's
// length and the boundary, whose closing delimiter follows the data.
static void http_upload_header_step(HttpConnection *c, uint8_t b)
{
    HttpUpload *u = &c->upload;
    if (u->state != UPLOAD_HEADER || b == '\r')
        return;
    if (b == '\n') {
        if (u->reading != READ_REQUEST_LINE && u->line_length == 0) {
            u->state = UPLOAD_PART;
            u->type_match = 0;
            c->request_since = tick_count;
            u->trailer_length = (uint8_t)(u->trailer_length + CLOSING_DELIMITER_EXTRA);
        }
        u->line_length = 0;
        u->length_match = 0;
        u->boundary_match = 0;
        u->reading = READ_NOTHING;
        return;
    }
    switch (u->reading) {
    case READ_REQUEST_LINE:
        return;
    case READ_LENGTH:
        if (b >= '0' && b <= '9') {
            uint32_t value = (uint32_t)u->expected * 10 + (b - '0');
            u->expected = value > 0xFFFF ? 0xFFFF : (uint16_t)value;
        } else if (b != ' ' && b != '\t') {
            u->reading = READ_NOTHING;
        }
        return;
    case READ_BOUNDARY:
        if (b == ';' || b == ' ')
            u->reading = READ_NOTHING;
        else if (b != '"' && u->trailer_length < 200)
            u->trailer_length++;
        return;
    default:
        break;
    }
    // "Content-Length:" counts only at the start of a line.
    if (u->length_match == u->line_length) {
        if (lower(b) == (uint8_t)length_header[u->length_match]) {
            if (length_header[++u->length_match] == 0) {
                u->reading = READ_LENGTH;
                u->expected = 0;
                u->length_match = 0;  // the line goes on: no second match in it
            }
        }
    }
    if (u->line_length < 0xFF)
        u->line_length++;
    if (match_step(boundary_parameter, &u->boundary_match, b)) {
        u->reading = READ_BOUNDARY;
        u->trailer_length = 0;
    }
}

// The part header has ended: the data is stored when its part was taken
// and the file system can take all of it. The announced length decides
// before anything is erased; another upload being written refuses it.
static void http_upload_data_begin(HttpUpload *u)
{
    u->expected = u->expected > u->trailer_length ? (uint16_t)(u->expected - u->trailer_length) : 0;
    if (!u->discard && fs_open(u->file, u->expected) != FS_OPENED)
        u->discard = 1;
    u->state = u->discard ? UPLOAD_DISCARD : UPLOAD_DATA;
}

// The part header in the body: its content type decides whether the data
// is stored.
static void http_upload_part_step(HttpConnection *c, uint8_t b)
{
    HttpUpload *u = &c->upload;
    switch (u->state) {
    case UPLOAD_PART:
        if (match_step(part_type_header, &u->type_match, b)) {
            u->state = UPLOAD_TYPE;
            u->reading = TYPE_OCTET_STREAM | TYPE_GIF;
            if (form_handler(HTTP_UPLOAD_START, no_text, c) != 0)
                u->discard = 1;
        }
        return;
    case UPLOAD_TYPE:
        if (b == '\r') {
            uint8_t taken =
                ((u->reading & TYPE_OCTET_STREAM) && octet_stream[u->type_match] == 0) ||
                ((u->reading & TYPE_GIF) && gif[u->type_match] == 0);
            if (!taken)
                u->discard = 1;
            u->state = UPLOAD_PART_END;
            u->line_length = 1;
            return;
        }
        if (u->type_match >= sizeof octet_stream || lower(b) != (uint8_t)octet_stream[u->type_match])
            u->reading &= (uint8_t)~TYPE_OCTET_STREAM;
        if (u->type_match >= sizeof gif || lower(b) != (uint8_t)gif[u->type_match])
            u->reading &= (uint8_t)~TYPE_GIF;
        if (u->type_match < 0xFF)
            u->type_match++;
        return;
    default:  // UPLOAD_PART_END: the part header ends at an empty line
        if (b == '\r')
            return;
        if (b != '\n') {
            u->line_length = 1;
            return;
        }
        if (u->line_length) {
            u->line_length = 0;
            return;
        }
        http_upload_data_begin(u);
        return;
    }
}

// The connection ends before the body did: what the upload wrote is
// erased, and the next upload starts afresh.
static void http_upload_abandon(HttpConnection *c)
{
    if (c->state == HTTP_UPLOADING && c->upload.state == UPLOAD_DATA)
        fs_cancel(c->upload.file);
    c->upload.state = UPLOAD_DISCARD;
}

// The body has been taken: the file is closed, the application told, and
// the result page sent.
static uint16_t http_upload_finish(HttpConnection *c)
{
    uint8_t stored = 0;
    if (c->upload.state == UPLOAD_DATA)
        stored = fs_close(c->upload.file, &c->upload.type) != 0;
    uint8_t answer =
        form_handler(stored ? HTTP_UPLOAD_STORED : HTTP_UPLOAD_FAILED, no_text, c);
    c->state = HTTP_SERVING;
    c->file_data = 0;
    return http_serve_file(c, answer ? '0' : c->upload.result_page);
}

static uint16_t http_upload(HttpConnection *c, uint8_t *data, uint16_t n)
{
    HttpUpload *u = &c->upload;
    uint16_t i = 0;
    uint16_t header_bytes = 0;
    while (i < n) {
        if (u->state == UPLOAD_HEADER) {
            http_upload_header_step(c, data[i++]);
            header_bytes++;
            continue;
        }
        if (u->expected == 0)
            return http_upload_finish(c);
        if (u->state == UPLOAD_DATA || u->state == UPLOAD_DISCARD) {
            uint16_t k = min16((uint16_t)(n - i), u->expected);
            if (u->state == UPLOAD_DATA)
                fs_write(u->file, data + i, k);
            u->expected = (uint16_t)(u->expected - k);
            i = (uint16_t)(i + k);
        } else {
            u->expected--;
            http_upload_part_step(c, data[i++]);
        }
    }
    uint32_t received = (uint32_t)u->received + (uint16_t)(n - header_bytes);
    u->received = received > 0xFFFF ? 0xFFFF : (uint16_t)received;
    if (u->state != UPLOAD_HEADER && u->expected == 0)
        return http_upload_finish(c);
    return 0;
}

// The first segment of a request.
static uint16_t http_request(HttpConnection *c, uint8_t *data, uint16_t n)
{
    uint8_t post;
    if (n >= 3 && mem_compare(data, "GET", 3) == 0) {
        post = 0;
    } else if (n >= 4 && mem_compare(data, "POST", 4) == 0) {
        post = 1;
    } else {
        // A method that may still become GET or POST waits for more;
        // any other is refused at once instead of being sent again and
        // again by the peer.
        if (n < 4 && (mem_compare(data, "GET", n) == 0 || mem_compare(data, "POST", n) == 0))
            return TCP_RESULT_REJECT;
        tcp_abort(c->socket);
        return TCP_RESULT_CLOSED;
    }
    // A request line that ends before its "/" can never name a file; one
    // that has not ended yet waits for the rest.
    uint16_t i = post ? 4 : 3;
    while (i < n && data[i] != '/' && data[i] != '\r' && data[i] != '\n')
        i++;
    if (i < n && data[i] != '/') {
        tcp_abort(c->socket);
        return TCP_RESULT_CLOSED;
    }
    if (++i >= n)
        return TCP_RESULT_REJECT;
    char *target = (char *)data + i;
    uint16_t target_length = (uint16_t)(n - i);
    c->requested = target[0] == ' ' ? '0' : (uint8_t)target[0];
    c->is_post = post;
    if (post)
        http_upload_begin(c, target, target_length);
    if (options & HTTP_OPT_AUTH) {
        c->state = HTTP_AUTHORISING;
        c->auth_state = AUTH_IN_LINE;
        c->match_index = 0;
        c->held_length = 0;
        return http_authorise(c, data, n, target, target_length);
    }
    if (post) {
        c->state = HTTP_UPLOADING;
        return http_upload(c, data, n);
    }
    return http_get(c, target, target_length);
}

static uint16_t http_data(HttpConnection *c, uint8_t *data, uint16_t n)
{
    switch (c->state) {
    case HTTP_SERVING:
        return c->file_data ? 0 : http_request(c, data, n);
    case HTTP_AUTHORISING:
        return http_authorise(c, data, n, 0, 0);
    case HTTP_UPLOADING:
        return http_upload(c, data, n);
    default:
        return 0;
    }
}

// --- bounds on a request ----------------------------------------------------

// Waiting for a request, or reading one; not serving a reply.
static uint8_t http_in_request(const HttpConnection *c)
{
    return c->state == HTTP_AUTHORISING || c->state == HTTP_UPLOADING ||
           (c->state == HTTP_SERVING && !c->file_data);
}

// Seconds left of the request's bound: the header's, or once an upload's
// body has begun, the body's, which grows with the bytes received.
static uint16_t http_request_seconds_left(const HttpConnection *c)
{
    uint32_t bound = HTTP_HEADER_SECONDS;
    if (c->state == HTTP_UPLOADING && c->upload.state != UPLOAD_HEADER)
        bound = HTTP_BODY_SECONDS + c->upload.received / HTTP_BODY_MIN_RATE;
    uint32_t elapsed = (tick_count - c->request_since) / TICKS_PER_SECOND;
    return elapsed < bound ? (uint16_t)(bound - elapsed) : 0;
}

// TCP's idle time-out, which every segment received starts again, is cut to
// what is left of the request's bound, so that it runs out with the bound
// (the connection is then reset, see TCP_EVENT_CLOSE); serving a reply has
// the ordinary idle time-out. Answers the seconds left.
static uint16_t http_bound(HttpConnection *c)
{
    uint16_t seconds = http_in_request(c) ? http_request_seconds_left(c) : HTTP_IDLE_SECONDS;
    tcp_set_idle_timeout(c->socket, seconds);
    return seconds;
}

static uint16_t http_connection_request(HttpConnection *c, const uint8_t *ip)
{
    if (c->state != HTTP_IDLE)
        return 0;
    if (options & HTTP_OPT_ADMISSION) {
        const char text[5] = {'a', (char)ip[0], (char)ip[1], (char)ip[2], (char)ip[3]};
        if (condition(text) != 1)
            return TCP_RESULT_REFUSE;
    }
    c->state = HTTP_ACCEPTED;
    return 0;
}

uint16_t http_listener(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length)
{
    HttpConnection *c = http_connection(socket);
    if (!c)
        return TCP_RESULT_REFUSE;
    uint8_t serving = c->state == HTTP_SERVING && c->file_data;
    switch (event) {
    case TCP_EVENT_CONREQ:
        return http_connection_request(c, data);
    case TCP_EVENT_CONNECTED:
        c->state = HTTP_SERVING;
        mem_copy(c->peer, data, 4);
        c->request_since = tick_count;
        http_bound(c);
        return 0;
    case TCP_EVENT_DATA: {
        if (http_bound(c) == 0) {
            tcp_abort(socket);
            return TCP_RESULT_CLOSED;
        }
        uint16_t result = http_data(c, data, length);
        if (!(result & TCP_RESULT_CLOSED))
            http_bound(c);
        return result;
    }
    case TCP_EVENT_ACK:
        if (c->state == HTTP_401_SENT) {
            tcp_close(socket);
            return TCP_RESULT_CLOSED;
        }
        return serving ? http_all_acknowledged(c) : 0;
    case TCP_EVENT_PARTIAL_ACK:
        return serving ? http_partial_ack(c, length) : 0;
    case TCP_EVENT_IDLE_ACK:
        // Nothing outstanding while a file is open: the window was shut or
        // too small, and the peer has opened it. While a request is read,
        // a segment that brings none of it (out of order, or an ACK alone)
        // would start the idle time-out again: it is cut to the bound anew.
        if (!serving) {
            http_bound(c);
            return 0;
        }
        return c->frames_in_flight == 0 ? http_all_acknowledged(c) : 0;
    case TCP_EVENT_REGENERATE:
        if (c->state == HTTP_401_SENT) {
            http_send_unauthorized(c);
        } else if (serving) {
            c->in_flight = 0;
            c->frames_in_flight = 0;
            tcp_rewind(c->socket);
            if (http_continue(c) == 0)
                http_probe(c);
        }
        return 1;
    case TCP_EVENT_WINDOW_PROBE:
        http_probe(c);
        return 0;
    case TCP_EVENT_CLOSE:
        // The peer has closed its side, or the idle time-out has run out:
        // an upload left unfinished ends. A request past its bound is
        // reset rather than closed, so that the record is free at once and
        // not held while a peer that never closes keeps its half open.
        http_upload_abandon(c);
        if (http_in_request(c) && http_request_seconds_left(c) == 0)
            tcp_abort(socket);
        return 0;
    case TCP_EVENT_ABORT:
    case TCP_EVENT_CLOSED:
        login_guard_release(http_unauthorized_due, socket);
        http_upload_abandon(c);
        connection_clear(c);
        tcp_listen(socket, HTTP_PORT, 0);
        return 0;
    default:
        return 0;
    }
}
