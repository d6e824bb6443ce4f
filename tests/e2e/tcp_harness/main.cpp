// devsim with test services on its TCP, for the end-to-end tests: the
// product's headless host loop, with the harness's listeners started right
// after the device. Not part of the product.
// DEVSIM_TCP_HARNESS gives the layout (default below), DEVSIM_TCP_PATTERN_BYTES
// the length of the pattern stream.
#include <cstdio>
#include <cstdlib>

#include "frontend/host_loop.h"
#include "frontend/options.h"
#include "sim/files.h"
#include "sim/flash_file.h"
#include "tests/e2e/tcp_harness/tcp_harness.h"

static const char default_layout[] = "7:5:60,19:2:60,9:1:5";

int main(int argc, char **argv)
{
    HostOptions options;
    switch (options_parse(argc, argv, options)) {
    case PARSE_EXIT_OK:
        return 0;
    case PARSE_EXIT_USAGE:
        return 2;
    case PARSE_RUN:
        break;
    }
    sim_set_directory(options.directory);
    if (!flash_file_check())
        return 2;
    const char *layout = getenv("DEVSIM_TCP_HARNESS");
    const char *bytes = getenv("DEVSIM_TCP_PATTERN_BYTES");
    host_start(options);
    // Nothing runs in the device before the first tick, and its Ethernet
    // controller takes no frame before the Ethernet task has opened it.
    if (!tcp_harness_start(layout ? layout : default_layout,
                           bytes ? (uint32_t)strtoul(bytes, nullptr, 10) : 102400)) {
        fprintf(stderr, "devsim-tcptest: bad DEVSIM_TCP_HARNESS layout\n");
        return 2;
    }
    fprintf(stderr, "devsim-tcptest: listening\n");
    RunEnd end;
    while ((end = host_pass()) == RUN_GOING) {
    }
    return host_finish(end);
}
