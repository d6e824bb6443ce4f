// The small text codecs of the servers: Base64, the login check against the
// stored user name and password, and URL decoding.
#include "services/http.h"

static const char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static const char *login_user;
static const char *login_password;

void http_set_login(const char *user, const char *password)
{
    login_user = user;
    login_password = password;
}

// Where a stored text ends: "&", a control character or a byte of 128 or
// more. The characters "!" to "%" belong to it ("%" starts an escape in a
// URL), and so does a space, which ends a value of a request.
static uint8_t text_ends(uint8_t c)
{
    return c < ' ' || c == '&' || c >= 128;
}

uint16_t b64_encode(const uint8_t *input, char *output)
{
    uint16_t n = 0;
    uint16_t length = 0;
    while (!text_ends(input[length]))
        length++;
    for (uint16_t i = 0; i < length; i += 3) {
        uint32_t group = (uint32_t)input[i] << 16;
        uint16_t left = (uint16_t)(length - i);
        if (left > 1)
            group |= (uint32_t)input[i + 1] << 8;
        if (left > 2)
            group |= input[i + 2];
        output[n++] = b64_alphabet[group >> 18 & 0x3F];
        output[n++] = b64_alphabet[group >> 12 & 0x3F];
        output[n++] = left > 1 ? b64_alphabet[group >> 6 & 0x3F] : '=';
        output[n++] = left > 2 ? b64_alphabet[group & 0x3F] : '=';
    }
    return n;
}

// The value of a Base64 character, or -1 for one outside the alphabet.
static int8_t b64_value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z')
        return (int8_t)(c - 'A');
    if (c >= 'a' && c <= 'z')
        return (int8_t)(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return (int8_t)(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Output never overtakes input (three bytes for four characters), so the
// two may be the same buffer.
uint16_t b64_decode(const uint8_t *input, uint8_t *output)
{
    uint8_t quad[4];
    uint8_t have = 0;
    uint16_t n = 0;
    for (const uint8_t *p = input; *p != '\r' && *p != 0; p++) {
        if (*p == '=')
            break;
        int8_t v = b64_value(*p);
        if (v < 0)
            continue;
        quad[have++] = (uint8_t)v;
        if (have == 4) {
            output[n++] = (uint8_t)(quad[0] << 2 | quad[1] >> 4);
            output[n++] = (uint8_t)(quad[1] << 4 | quad[2] >> 2);
            output[n++] = (uint8_t)(quad[2] << 6 | quad[3]);
            have = 0;
        }
    }
    // A last group of two or three characters (padded or not) gives one or
    // two bytes.
    if (have >= 2)
        output[n++] = (uint8_t)(quad[0] << 2 | quad[1] >> 4);
    if (have == 3)
        output[n++] = (uint8_t)(quad[1] << 4 | quad[2] >> 2);
    output[n] = '&';
    return n;
}

// A stored field ends at "&" or a zero byte when shorter than 8 characters;
// the given text ends at "&". They are equal only when the given text ends
// where the stored field does: a longer text is another password.
uint8_t param_field_equal(const char *stored, const char *given)
{
    for (uint8_t i = 0; i < 8; i++) {
        if (stored[i] == '&' || stored[i] == 0)
            return given[i] == '&';
        if (given[i] != stored[i])
            return 0;
    }
    return given[8] == '&';
}

// The end of a field of the text: its separator, "&", a zero byte or a
// carriage return, whichever comes first.
static char *field_end(char *p, char separator)
{
    while (*p != separator && *p != '&' && *p != 0 && *p != '\r')
        p++;
    return p;
}

int8_t check_credentials(char *text, uint8_t mode)
{
    if (!login_user || !login_password)
        return -1;
    char separator = (mode & CRED_CR) ? '\r' : ':';
    char *user = text;
    char *password = text;
    if (mode & CRED_SPLIT) {
        char *p = field_end(text, separator);
        if (*p != separator)
            return -1;
        *p = '&';
        password = p + 1;
    }
    if (mode & CRED_CR) {
        char *p = field_end(password, '\r');
        if (*p == '\r')
            *p = '&';
    }
    if ((mode & CRED_USER) && !param_field_equal(login_user, user))
        return -1;
    if ((mode & CRED_PASSWORD) && !param_field_equal(login_password, password))
        return -1;
    return 0;
}

static int8_t hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return (int8_t)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (int8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (int8_t)(c - 'A' + 10);
    return -1;
}

char *url_decode(char *output, const char *input, uint16_t size)
{
    char *end = output + size - 1;
    const char *p = input;
    while (!text_ends((uint8_t)*p) && *p != ' ' && output < end) {
        char c = *p++;
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0) {
            c = (char)(hex_value(p[0]) << 4 | hex_value(p[1]));
            p += 2;
        }
        *output++ = c;
    }
    *output++ = 0;
    return output;
}
