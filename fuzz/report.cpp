// The device report parser of the host: the input is a report as a tick
// leaves it in the report buffer. No COM port is bound, so UART settings and
// data go nowhere.
#include <cstring>

#include "frontend/report.h"
#include "fuzz/fuzz_targets.h"
#include "sim/com_bridge.h"

int fuzz_report(const uint8_t *data, size_t size)
{
    static bool unbound = false;
    if (!unbound) {
        com_bind('1', ComEndpoint());
        unbound = true;
    }
    static uint8_t buffer[10000];
    size_t n = size < sizeof buffer ? size : sizeof buffer;
    memcpy(buffer, data, n);
    memset(buffer + n, 0, sizeof buffer - n);
    ui_handle_report(buffer, (uint16_t)n);
    return 0;
}
