// Driver framework: the table of open drivers and the call-type wrappers.
#include "kernel/driver.h"

#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "kernel/messages.h"
#include "kernel/serial.h"

// Maps small handles to open drivers and sends each read, write or control request to the entry
// routine of the handle's row. A device type selects an open routine, which ends in driver_open
// for task queues; that fills a free row and returns its index plus one, so 0 can mean failure.
// The wrappers at the end funnel through driver_call, which tells the routine what is wanted by a
// call type. The table has to be allocated before anything is opened.
DriverEntry *driver_table;
uint8_t driver_rows;
uint16_t (*network_debug_write)(const uint8_t *bytes, uint16_t length);

void driver_table_alloc(uint8_t rows)
{
    driver_table = (DriverEntry *)heap_alloc((uint16_t)(rows * sizeof(DriverEntry)));
    // With no memory the row count stays 0, so searches find nothing and driver_row rejects every
    // handle.
    driver_rows = driver_table ? rows : 0;
}

uint8_t driver_find(DriverEntryRoutine routine, uint8_t channel)
{
    for (uint8_t i = 0; i < driver_rows; i++)
        if (driver_table[i].routine == routine && driver_table[i].channel == channel)
            return (uint8_t)(i + 1);
    return 0;
}

DriverEntry *driver_row(uint8_t handle)
{
    if (handle == 0 || handle > driver_rows)
        return 0;
    DriverEntry *row = &driver_table[handle - 1];
    // A row with neither routine nor channel is free, the same test that driver_find(0, 0) makes.
    if (!row->routine && !row->channel)
        return 0;
    return row;
}

// Allocates one side's descriptor and its buffer; null when either does not fit.
static void *side_open(uint16_t size, uint16_t descriptor_size)
{
    // The descriptor may be larger than a QueueBuffer, but must begin with one, since queue_init
    // sets it up through this pointer.
    QueueBuffer *descriptor = (QueueBuffer *)heap_alloc(descriptor_size);
    if (!descriptor || !queue_init(descriptor, size))
        return 0;
    return descriptor;
}

uint8_t driver_open(DriverSizes sizes, uint8_t channel, DriverEntryRoutine routine,
                    uint16_t descriptor_size)
{
    // One routine can serve several channels, but each pair of routine and channel opens only
    // once.
    if (driver_find(routine, channel))
        return 0;
    uint8_t handle = driver_find(0, 0);
    if (!handle)
        return 0;
    DriverEntry *row = &driver_table[handle - 1];
    void *rx = 0;
    void *tx = 0;
    if (sizes.rx && !(rx = side_open(sizes.rx, descriptor_size)))
        return 0;
    if (sizes.tx && !(tx = side_open(sizes.tx, descriptor_size)))
        return 0;
    // The row is filled only after both sides are allocated, so a failed open leaves it free. A
    // side of size 0 stays null.
    row->rx = rx;
    row->tx = tx;
    row->routine = routine;
    row->channel = channel;
    return handle;
}

static uint8_t serial_device_open(uint8_t flags, void *params)
{
    return serial_open((const SerialParams *)params, flags);
}

// A task's input queue: its size from the task's control entry, the task's
// letter as the channel.
static uint8_t queue_device_open(uint8_t flags, void *params)
{
    (void)flags;
    const TaskControl *task = (const TaskControl *)params;
    DriverSizes sizes = {task->queue_size, 0};
    // Tasks whose names share a first letter collide here: the second open gets 0.
    return driver_open(sizes, (uint8_t)task->name[0], queue_driver_entry, sizeof(QueueBuffer));
}

static DeviceOpenRoutine device_opens[DEVICE_TYPE_COUNT] = {
    serial_device_open, 0, 0, queue_device_open, 0,
};

void device_register(uint8_t type, DeviceOpenRoutine open)
{
    if (type < DEVICE_TYPE_COUNT)
        device_opens[type] = open;
}

uint8_t device_open(uint8_t type, uint8_t flags, void *params)
{
    if (type >= DEVICE_TYPE_COUNT || !device_opens[type])
        return 0;
    return device_opens[type](flags, params);
}

static uint16_t driver_call(uint8_t handle, void *data, uint16_t count, uint8_t call_type)
{
    DriverEntry *row = driver_row(handle);
    if (!row || !row->routine)
        return 0;
    // The routine receives the row index, not the handle: handle 3 passes 2.
    return row->routine(row->channel, data, count, call_type, (uint8_t)(handle - 1));
}

uint16_t driver_control(uint8_t handle, uint16_t bits, uint16_t value)
{
    // The value travels in the pointer argument and the bits in the count; neither is an address
    // or a length.
    return driver_call(handle, (void *)(uintptr_t)value, bits, DRIVER_CONTROL);
}

uint16_t driver_write(uint8_t handle, const void *bytes, uint16_t length)
{
    // These two handles are tested before the table, so a write to them never reaches a row.
    if (handle == MSG_ROUTE_HANDLE)
        return msg_route((const uint8_t *)bytes, length);
    if (handle == NETWORK_DEBUG_HANDLE)
        return network_debug_write ? network_debug_write((const uint8_t *)bytes, length) : 0;
    return driver_call(handle, (void *)bytes, length, DRIVER_WRITE);
}

uint16_t driver_read(uint8_t handle, void *destination, uint16_t length)
{
    return driver_call(handle, destination, length, DRIVER_READ);
}

uint16_t driver_rx_count(uint8_t handle)
{
    return driver_call(handle, 0, 0, DRIVER_RX_COUNT);
}

uint16_t driver_flush(uint8_t handle, uint16_t side)
{
    return driver_call(handle, 0, side, DRIVER_FLUSH);
}

uint16_t driver_rx_buffer(uint8_t handle, uint16_t buffer, uint8_t **address)
{
    return driver_call(handle, address, buffer, DRIVER_RX_BUFFER);
}

uint16_t driver_rx_release(uint8_t handle, uint16_t buffer)
{
    return driver_call(handle, 0, buffer, DRIVER_RX_RELEASE);
}
