// devsim with test services on its TCP, for the end-to-end tests: the
// product's headless host loop, with the harness's listeners started right
// after the device. Not part of the product.
// DEVSIM_TCP_HARNESS gives the layout (default below), DEVSIM_TCP_PATTERN_BYTES
// the length of the pattern stream. DEVSIM_TEST_END=reset makes the device
// reset itself at once, DEVSIM_TEST_END=watchdog stops the task that
// services its watchdog: the ends of a run that the product's firmware
// reaches only on a user's command.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chip/hw_target.h"
#include "frontend/program.h"
#include "kernel/kernel.h"
#include "tests/e2e/tcp_harness/tcp_harness.h"

static const char default_layout[] = "7:5:60,19:2:60,9:1:5";

// Nothing runs in the device before the first tick, and its Ethernet
// controller takes no frame before the Ethernet task has opened it: the
// listeners are in place before any client can reach them.
static int start_listeners()
{
    const char *end = getenv("DEVSIM_TEST_END");
    if (end && strcmp(end, "reset") == 0)
        hw_reset();
    else if (end && strcmp(end, "watchdog") == 0)
        task_state_change('W', TASK_STOPPED);
    else if (end) {
        fprintf(stderr, "devsim-tcptest: DEVSIM_TEST_END is reset or watchdog\n");
        return 2;
    }
    const char *layout = getenv("DEVSIM_TCP_HARNESS");
    const char *bytes = getenv("DEVSIM_TCP_PATTERN_BYTES");
    if (!tcp_harness_start(layout ? layout : default_layout,
                           bytes ? (uint32_t)strtoul(bytes, nullptr, 10) : 102400)) {
        fprintf(stderr, "devsim-tcptest: bad DEVSIM_TCP_HARNESS layout\n");
        return 2;
    }
    fprintf(stderr, "devsim-tcptest: listening\n");
    return 0;
}

int main(int argc, char **argv)
{
    HostOptions options;
    int code = host_program_start(argc, argv, options);
    if (code >= 0)
        return code;
    return host_run_headless(options, start_listeners);
}
