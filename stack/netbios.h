// NetBIOS name service responder: answers name queries on UDP port 137 for
// the device name, so that hosts on the LAN find the device by it. It only
// answers; it never registers or defends the name. No task, no timer.
#ifndef STACK_NETBIOS_H
#define STACK_NETBIOS_H

#include <stdint.h>

#define NETBIOS_PORT 137
#define NETBIOS_NAME_SIZE 16     // 15 characters and the suffix byte
#define NETBIOS_ENCODED_SIZE 32  // two letters per byte
#define NETBIOS_ANSWER_SIZE 62

// The name is read on every query (a changed name takes effect at once);
// it ends at a zero byte or "&" within its 21-byte field. 0, or -1 when no
// UDP socket can be had.
int8_t netbios_start(const char *device_name);
int16_t netbios_listener(uint8_t socket, uint8_t event, const uint8_t *remote_ip,
                         uint16_t remote_port, const uint8_t *data, uint16_t length);

#endif
