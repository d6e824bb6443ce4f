// Test services on the device, for real TCP clients: an echo (through the
// buffered send), a pattern source (data regenerated on every
// retransmission, two frames in flight as the web server sends them) and a
// discard service. Only the test harness program includes them.
#ifndef TESTS_E2E_TCP_HARNESS_H
#define TESTS_E2E_TCP_HARNESS_H

#include <stdint.h>

#define HARNESS_ECHO_PORT 7
#define HARNESS_DISCARD_PORT 9
#define HARNESS_PATTERN_PORT 19

// The pattern source's byte at stream offset i; clients check against it.
static inline uint8_t harness_pattern_byte(uint32_t i)
{
    return (uint8_t)(i % 251);
}

// Takes sockets and listens, as the layout says: comma-separated
// "port:count[:idle seconds]" entries for the ports above. The pattern
// source sends pattern_bytes and closes. 0 when the layout is bad or the
// sockets run out.
uint8_t tcp_harness_start(const char *layout, uint32_t pattern_bytes);

#endif
