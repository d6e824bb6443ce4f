// NetBIOS name service: the answer to a name query for the device name is
// built from the query (its identifier, name, type and class) and sent to
// the querier.
#include "stack/netbios.h"

#include "base/wire.h"
#include "kernel/text.h"
#include "stack/ip.h"
#include "stack/netif.h"
#include "stack/udp.h"

#define NETBIOS_QUESTION_NAME 12  // the length byte, then the encoded name
#define NETBIOS_QUESTION_END (NETBIOS_QUESTION_NAME + 1 + NETBIOS_ENCODED_SIZE + 1 + 4)
#define NETBIOS_DEVICE_NAME_FIELD 21

static const char *netbios_name;
static uint8_t netbios_socket;
static uint8_t netbios_answer[UDP_HEADER_SIZE + NETBIOS_ANSWER_SIZE];

int8_t netbios_start(const char *device_name)
{
    uint8_t socket =
        udp_socket_get(netbios_listener, UDP_OPT_CHECKSUM_SEND | UDP_OPT_CHECKSUM_VERIFY);
    if (socket >= UDP_SOCKET_COUNT)
        return -1;
    udp_bind(socket, NETBIOS_PORT);
    netbios_socket = socket;
    netbios_name = device_name;
    return 0;
}

// Whether the decoded 16-byte name is the device name: the name in either
// case, then spaces, then the suffix 0x00 before the 17th byte.
static uint8_t netbios_is_device(const uint8_t *decoded)
{
    char name[NETBIOS_NAME_SIZE];
    uint8_t n = 0;
    while (n < NETBIOS_DEVICE_NAME_FIELD && netbios_name[n] && netbios_name[n] != '&') {
        if (n == NETBIOS_NAME_SIZE - 1)
            return 0;  // a longer name cannot be asked for
        name[n] = netbios_name[n];
        n++;
    }
    name[n] = 0;
    if (text_prefix_nocase((const char *)decoded, name) != n)
        return 0;
    for (uint8_t i = n; i < NETBIOS_NAME_SIZE; i++) {
        if (decoded[i] == 0)
            return 1;
        if (decoded[i] != ' ')
            return 0;
    }
    return 0;
}

int16_t netbios_listener(uint8_t socket, uint8_t event, const uint8_t *remote_ip,
                         uint16_t remote_port, const uint8_t *data, uint16_t length)
{
    if (!netbios_name || socket != netbios_socket || event != UDP_EVENT_RXDATA)
        return 0;
    if (length < NETBIOS_QUESTION_END || (data[2] & 0x80) || (data[2] & 0x78))
        return 0;
    if (wire_get16(data + 4) != 1 || data[NETBIOS_QUESTION_NAME] != NETBIOS_ENCODED_SIZE)
        return 0;
    uint8_t decoded[NETBIOS_NAME_SIZE];
    const uint8_t *encoded = data + NETBIOS_QUESTION_NAME + 1;
    for (uint8_t i = 0; i < NETBIOS_NAME_SIZE; i++) {
        uint8_t high = (uint8_t)(encoded[2 * i] - 'A'), low = (uint8_t)(encoded[2 * i + 1] - 'A');
        if (high > 15 || low > 15)
            return 0;
        decoded[i] = (uint8_t)(high << 4 | low);
    }
    if (!netbios_is_device(decoded))
        return 0;

    uint8_t *a = netbios_answer + UDP_HEADER_SIZE;
    static const uint8_t counts[6] = {0x85, 0x00, 0x00, 0x00, 0x00, 0x01};
    static const uint8_t ttl_and_data[8] = {0x00, 0x01, 0x51, 0x80, 0x00, 0x06, 0x00, 0x00};
    mem_copy(a, data, 2);  // transaction identifier
    mem_copy(a + 2, counts, sizeof counts);
    mem_copy(a + 8, data + 8, 4);
    // The name as asked (length byte, 32 letters, root), its type and class.
    mem_copy(a + NETBIOS_QUESTION_NAME, data + NETBIOS_QUESTION_NAME,
             NETBIOS_QUESTION_END - NETBIOS_QUESTION_NAME);
    mem_copy(a + NETBIOS_QUESTION_END, ttl_and_data, sizeof ttl_and_data);
    mem_copy(a + NETBIOS_QUESTION_END + sizeof ttl_and_data, net_interface.ip, 4);
    uint16_t sent =
        udp_send(netbios_socket, remote_ip, remote_port, netbios_answer, NETBIOS_ANSWER_SIZE, 0);
    // A frame length, not a resolution in progress, a busy transmitter or an error.
    return sent && sent != IP_SEND_RESOLVING && sent < 0xFF00;
}
