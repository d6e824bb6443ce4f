// The firmware heap: one fixed area, bump-allocated, never freed.
#include "kernel/heap.h"

#include <stddef.h>

#include "kernel/kernel.h"

// Pointers are 8 bytes on the host; every block starts on an 8-byte boundary
// so that structures holding pointers are never misaligned.
#define HEAP_ALIGNMENT 8

const HeapConfig heap_config[] = {
    {DEVICE_CONFIGURATION, HEAP_AREA_SIZE},
    {0, 0},
};

alignas(HEAP_ALIGNMENT) uint8_t heap_area[HEAP_AREA_SIZE];
uint16_t heap_used;

static uint8_t *heap_start;
static uint8_t *heap_end;

// The area must start on an 8-byte boundary (heap_area does).
void heap_init(const HeapConfig *config, uint8_t *area)
{
    heap_used = 0;
    heap_start = area;
    heap_end = area;
    for (; config->configuration != 0; config++) {
        if (config->configuration == DEVICE_CONFIGURATION) {
            heap_end = area + config->size;
            break;
        }
    }
}

void *heap_alloc(uint16_t size)
{
    uint32_t limit = heap_size();
    // A block that would end exactly at the heap end fails as well.
    if ((uint32_t)heap_used + size >= limit) {
        return NULL;
    }
    uint8_t *block = heap_start + heap_used;
    for (uint16_t i = 0; i < size; i++) {
        block[i] = 0;
    }
    uint32_t used = ((uint32_t)heap_used + size + HEAP_ALIGNMENT - 1) &
                    ~(uint32_t)(HEAP_ALIGNMENT - 1);
    // The padding of the last block may reach past an end that is not on a
    // boundary; the heap is then simply full.
    heap_used = (uint16_t)(used < limit ? used : limit);
    return block;
}

uint16_t heap_size(void)
{
    return (uint16_t)(heap_end - heap_start);
}

uint16_t heap_free_space(void)
{
    return (uint16_t)(heap_size() - heap_used);
}

// On the chip the free stack above the heap is filled with 0x55. On the host
// the only memory beyond the heap end that belongs to us is the rest of
// heap_area, so only those bytes are counted: none when the heap fills the
// whole area or lives in an area of the caller's.
uint16_t stack_untouched(void)
{
    uintptr_t end = (uintptr_t)heap_end;
    uintptr_t area = (uintptr_t)heap_area;
    if (end < area || end >= area + HEAP_AREA_SIZE) {
        return 0;
    }
    uint16_t count = 0;
    for (size_t i = end - area; i < HEAP_AREA_SIZE && heap_area[i] == 0x55; i++) {
        count++;
    }
    return count;
}
