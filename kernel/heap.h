// The firmware heap: one fixed area, bump-allocated, never freed.
#ifndef KERNEL_HEAP_H
#define KERNEL_HEAP_H

#include <stdint.h>

// On the chip the heap is 4300 bytes with 2-byte pointers. On a 64-bit host
// every pointer field is 8 bytes and every block is rounded up to 8 bytes, so
// the structures that hold pointers (task control entries, timer entries,
// driver rows, queue and buffer descriptors, socket records) grow up to four
// times. The web server also keeps, per connection, the request line of a
// request whose credentials come in a later segment (4 x 256 bytes, which
// the chip's firmware does not hold). Four times the chip's heap covers all
// of it with room to spare: with the application, the serial channel, the
// TCP sockets, the web server, the DHCP, DNS and SMTP clients' task queues
// and sockets and the NetBIOS responder started, about 5.4 KB are used. A
// device test boots the whole firmware and checks the margin that is left.
#define HEAP_AREA_SIZE (4 * 4300)

typedef struct HeapConfig {
    uint8_t configuration;  // 0 ends the list
    uint16_t size;
} HeapConfig;

extern const HeapConfig heap_config[];
extern uint8_t heap_area[HEAP_AREA_SIZE];
extern uint16_t heap_used;

void heap_init(const HeapConfig *config, uint8_t *area);
void *heap_alloc(uint16_t size);
uint16_t heap_size(void);
uint16_t heap_free_space(void);
uint16_t stack_untouched(void);

#endif
