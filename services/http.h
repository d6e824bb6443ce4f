// The web server: files of the flash file system served over TCP port 80 to
// at most four browsers at a time, one request per connection. Pages of type
// HTM get their four-byte markers replaced while they are sent, form
// parameters of a request go to the application, Basic authentication
// protects every request, and a multipart POST stores a file. Everything
// application-specific comes in through three callbacks given at start.
#ifndef SERVICES_HTTP_H
#define SERVICES_HTTP_H

#include <stdint.h>

#define HTTP_PORT 80
#define HTTP_CONNECTIONS 4
#define HTTP_FRAME_DATA 600  // data bytes of one frame at most
#define HTTP_IDLE_SECONDS 120
// Bounds on a request, so that four slow or stalled clients cannot hold
// the four records: every segment restarts TCP's idle time-out, so a
// client sending a byte now and then would otherwise keep its record for
// ever. A browser sends its whole header in the first segment or two, so
// the request header must be complete within HTTP_HEADER_SECONDS of
// connecting. An upload's body gets HTTP_BODY_SECONDS, and one second more
// for every HTTP_BODY_MIN_RATE bytes received: the largest file the flash
// takes (about 15 KB) may come at dial-up speed, a trickle is cut off
// after about HTTP_BODY_SECONDS. A connection past its bound is reset.
#define HTTP_HEADER_SECONDS 10
#define HTTP_BODY_SECONDS 10
#define HTTP_BODY_MIN_RATE 100  // bytes per second
#define HTTP_TOS 8
#define HTTP_NO_SOCKET 255

// Option bits of http_start.
#define HTTP_OPT_MARKERS 0x01
#define HTTP_OPT_FORMS 0x02
#define HTTP_OPT_AUTH 0x04
#define HTTP_OPT_ADMISSION 0x08  // the condition callback admits each peer

// A marker: this byte, a code letter and two parameter characters.
#define HTTP_MARKER 0xA3
#define HTTP_MARKER_SIZE 4

// Form handler codes besides the parameter letters.
#define HTTP_FORM_START 0
#define HTTP_UPLOAD_START 255
#define HTTP_UPLOAD_STORED 254
#define HTTP_UPLOAD_FAILED 253

// Base64 text of the credentials a request may carry: a user name and a
// password of 8 characters each with ":" between them take 24 characters.
#define HTTP_CREDENTIALS_TEXT 24
// The request target kept while the credentials arrive in a later segment.
#define HTTP_HELD_REQUEST 256

// File types, the index into http_file_types; HTTP_TYPE_OTHER for any other
// extension.
enum {
    HTTP_TYPE_HTM = 0,
    HTTP_TYPE_OTHER = 7,
};
extern const char *const http_file_types[HTTP_TYPE_OTHER + 1];

struct HttpConnection;

// (code, pointer into the request, connection) -> 0 to go on, or the name
// of the page to send instead.
typedef uint8_t (*HttpFormHandler)(uint8_t code, char *pointer, struct HttpConnection *c);
// (text) -> 0 nothing, 1 "selected", 2 "checked", 3 "disabled"; for peer
// admission ("a" and the peer's address) 1 admits.
typedef uint8_t (*HttpCondition)(const char *text);
// (letters after the marker code, bytes left in the frame or 0, length out)
// -> the text to insert, or null to leave the marker.
typedef const char *(*HttpInsert)(const char *letters, uint16_t remaining, uint16_t *length);

// An upload: the file it writes and the page to answer with, the content
// bytes still expected, its step, what the request header scan is reading
// (the current line's length, the progress of "content-length:" and
// "boundary=" in it), the progress of the part's content type, the closing
// boundary line behind the data, and whether the data is thrown away. A
// POST resets it whole.
typedef struct HttpUpload {
    uint16_t file;
    uint16_t expected;
    uint8_t type;  // of the name's extension
    uint8_t result_page;
    uint8_t state;
    uint8_t reading;
    uint8_t line_length;
    uint8_t length_match;
    uint8_t boundary_match;
    uint8_t type_match;
    uint8_t trailer_length;
    uint8_t discard;
    uint16_t received;  // body bytes so far, for its minimum rate
} HttpUpload;

typedef struct HttpConnection {
    uint16_t file_data;     // first content byte of the file served or written; 0: none
    uint16_t length;        // content length of the file served
    uint16_t acknowledged;  // file bytes the peer has acknowledged
    uint16_t in_flight;     // file bytes in the frames not yet acknowledged
    uint8_t socket;         // HTTP_NO_SOCKET: stopped
    uint8_t state;
    uint8_t file_type;
    uint8_t peer[4];        // the client's address: its wrong logins are counted
    uint8_t credentials[HTTP_CREDENTIALS_TEXT + 1];  // the text and its carriage return
    uint8_t match_index;    // of "Authorization: Basic ", and the credentials collected
    uint16_t second_length;
    uint16_t second_file_bytes;
    uint8_t frames_in_flight;
    uint32_t request_since;  // tick the request's header or body began
    // While authorising: the scan's sub-state, the request's name and
    // method, and its target when the credentials come in a later segment.
    uint8_t auth_state;
    uint8_t requested;
    uint8_t is_post;
    uint16_t held_length;
    char held[HTTP_HELD_REQUEST];
    HttpUpload upload;
} HttpConnection;

void http_start(HttpFormHandler form, HttpCondition condition, HttpInsert insert,
                uint8_t options);
void http_stop(void);
uint16_t http_listener(uint8_t socket, uint8_t event, uint8_t *data, uint16_t length);

// Sends the page with this name (the last slot when it is missing).
uint16_t http_serve_file(HttpConnection *c, uint8_t name);

// The connection record of a socket, or null.
HttpConnection *http_connection(uint8_t socket);

// The type index of the extension of the name at the text (of n bytes at
// most).
uint8_t http_file_type(const char *name, uint16_t n);

// The text codecs the servers share.
uint16_t b64_encode(const uint8_t *input, char *output);
uint16_t b64_decode(const uint8_t *input, uint8_t *output);
int8_t check_credentials(char *text, uint8_t mode);
uint8_t param_field_equal(const char *stored, const char *given);
// At most size - 1 characters and a terminating zero; answers the position
// after the zero.
char *url_decode(char *output, const char *input, uint16_t size);

// check_credentials modes.
#define CRED_USER 0x01
#define CRED_PASSWORD 0x02
#define CRED_SPLIT 0x04  // "user:password"
#define CRED_CR 0x08     // the carriage return separates instead of ":"

// The stored login that check_credentials compares with: two 8-character
// fields ending at "&" when shorter. The application points them at its
// active parameter record.
void http_set_login(const char *user, const char *password);

#endif
