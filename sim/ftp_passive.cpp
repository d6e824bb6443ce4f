// Reading the device's FTP control segments out of the frames it sends.
#include "sim/ftp_passive.h"

#include <cstring>

// The TCP header and payload of an IPv4 TCP frame from the FTP control port;
// false for any other frame.
static bool control_segment(const uint8_t *frame, size_t length, const uint8_t **tcp,
                            size_t *tcp_length, size_t *payload)
{
    if (length < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00)
        return false;
    const uint8_t *ip = frame + 14;
    size_t ip_header = (size_t)(ip[0] & 0x0F) * 4;
    size_t ip_length = (size_t)(ip[2] << 8 | ip[3]);
    if ((ip[0] >> 4) != 4 || ip[9] != 6 || ip_header < 20 || ip_length > length - 14 ||
        ip_length < ip_header + 20)
        return false;
    *tcp = ip + ip_header;
    *tcp_length = ip_length - ip_header;
    size_t tcp_header = (size_t)((*tcp)[12] >> 4) * 4;
    if (tcp_header < 20 || tcp_header > *tcp_length)
        return false;
    *payload = tcp_header;
    return ((*tcp)[0] << 8 | (*tcp)[1]) == FTP_PASSIVE_CONTROL_PORT;
}

uint16_t ftp_passive_announced(const uint8_t *frame, size_t length)
{
    const uint8_t *tcp;
    size_t tcp_length, payload;
    if (!control_segment(frame, length, &tcp, &tcp_length, &payload))
        return 0;
    const char *text = (const char *)tcp + payload;
    size_t n = tcp_length - payload;
    if (n < 4 || memcmp(text, "227 ", 4) != 0)
        return 0;
    const char *open = (const char *)memchr(text, '(', n);
    if (!open)
        return 0;
    // Six numbers separated by commas; the last two are the port.
    unsigned numbers[6] = {};
    int index = 0;
    bool digit = false;
    for (const char *p = open + 1; p < text + n && *p != ')'; p++) {
        if (*p >= '0' && *p <= '9') {
            numbers[index] = numbers[index] * 10 + (unsigned)(*p - '0');
            if (numbers[index] > 255)
                return 0;
            digit = true;
        } else if (*p == ',' && digit && index < 5) {
            index++;
            digit = false;
        } else if (*p != ' ') {
            return 0;
        }
    }
    if (index != 5 || !digit)
        return 0;
    return (uint16_t)(numbers[4] << 8 | numbers[5]);
}

bool ftp_passive_session_ended(const uint8_t *frame, size_t length)
{
    const uint8_t *tcp;
    size_t tcp_length, payload;
    if (!control_segment(frame, length, &tcp, &tcp_length, &payload))
        return false;
    return (tcp[13] & 0x05) != 0;  // FIN or RST
}
