// Driver framework: a table of open drivers reached by one-byte handles.
// Handle n selects row n-1; handle 0 is the internal message route and
// NETWORK_DEBUG_HANDLE the network debug output (both only for driver_write).
#ifndef KERNEL_DRIVER_H
#define KERNEL_DRIVER_H

#include <stdint.h>

enum {
    DRIVER_CONTROL = 2,
    DRIVER_WRITE = 3,
    DRIVER_READ = 4,
    DRIVER_RX_COUNT = 5,
    DRIVER_FLUSH = 6,
    DRIVER_RX_BUFFER = 7,
    DRIVER_RX_RELEASE = 8,
};

enum {
    DEVICE_SERIAL = 0,
    DEVICE_QUEUE = 3,
    DEVICE_ETHERNET = 4,
    DEVICE_TYPE_COUNT = 5,
};

// A driver's open routine for device_open: (open flags, the driver's
// parameters) -> handle, or 0.
typedef uint8_t (*DeviceOpenRoutine)(uint8_t flags, void *params);

#define MSG_ROUTE_HANDLE 0
#define NETWORK_DEBUG_HANDLE 0xFF

// channel, pointer or 16-bit value, count, call type, row index (handle - 1)
typedef uint16_t (*DriverEntryRoutine)(uint8_t channel, void *data, uint16_t count,
                                       uint8_t call_type, uint8_t row);

typedef struct DriverEntry {
    DriverEntryRoutine routine;  // null in a free row
    void *rx;                    // receive side descriptor, or null
    void *tx;                    // transmit side descriptor, or null
    uint8_t channel;
} DriverEntry;

// Receive and transmit buffer sizes given to driver_open.
typedef struct DriverSizes {
    uint16_t rx;
    uint16_t tx;
} DriverSizes;

extern DriverEntry *driver_table;
extern uint8_t driver_rows;

void driver_table_alloc(uint8_t rows);
uint8_t driver_find(DriverEntryRoutine routine, uint8_t channel);
uint8_t driver_open(DriverSizes sizes, uint8_t channel, DriverEntryRoutine routine,
                    uint16_t descriptor_size);
// The kernel's own drivers (serial line, task input queues) are known from
// the start; a driver of the hardware layer registers its open routine when
// the hardware starts. device_open of a type without one opens nothing.
void device_register(uint8_t type, DeviceOpenRoutine open);
uint8_t device_open(uint8_t type, uint8_t flags, void *params);

uint16_t driver_control(uint8_t handle, uint16_t bits, uint16_t value);
uint16_t driver_write(uint8_t handle, const void *bytes, uint16_t length);
uint16_t driver_read(uint8_t handle, void *destination, uint16_t length);
uint16_t driver_rx_count(uint8_t handle);
uint16_t driver_flush(uint8_t handle, uint16_t side);
uint16_t driver_rx_buffer(uint8_t handle, uint16_t buffer, uint8_t **address);
uint16_t driver_rx_release(uint8_t handle, uint16_t buffer);

// Where driver_write sends NETWORK_DEBUG_HANDLE output; the command line
// installs its Telnet output. None: the output is dropped.
extern uint16_t (*network_debug_write)(const uint8_t *bytes, uint16_t length);

// The row behind a handle, or null for 0, a handle past the table or a free row.
DriverEntry *driver_row(uint8_t handle);

#endif
