// Texts about the device.
#include "app/device_text.h"

#include "app/params.h"
#include "kernel/kernel.h"
#include "kernel/text.h"

// Builds each text by passing on the end pointer that the last formatting call returned; the
// caller's buffer must hold it all.
char *serial_number_text(char *buffer)
{
    const uint8_t *mac = working_params->net.mac;
    uint32_t high = (uint32_t)mac[2] << 24 | (uint32_t)mac[3] << 16 | (uint32_t)mac[4] << 8 | mac[5];
    char *p = format_decimal(high, 0, buffer);
    *p++ = '-';
    return format_decimal((uint32_t)(mac[0] << 8 | mac[1]), 0, p);
}

char *uptime_text(char *buffer)
{
    uint32_t seconds = tick_count / TICKS_PER_SECOND;
    char *p = format_decimal(seconds / 86400, 0, buffer);
    // The step back puts the hours over the terminating zero: 93784 seconds give "1 Days 2:03:04".
    p = text_copy(p, " Days ") - 1;
    p = format_decimal(seconds / 3600 % 24, 0, p);
    *p++ = ':';
    p = format_decimal(seconds / 60 % 60, FMT_ZERO_PAD, p);
    *p++ = ':';
    return format_decimal(seconds % 60, FMT_ZERO_PAD, p);
}
