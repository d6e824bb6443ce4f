// The program's entry: parse the command line, start the device, run the
// host loop until the run ends — with the window when a display is there,
// headless otherwise or when asked.
#include <csignal>
#include <cstring>

#include "frontend/host_loop.h"
#include "frontend/monitor.h"
#include "frontend/options.h"
#include "frontend/window.h"

static void on_stop_signal(int)
{
    host_request_stop();
}

static void install_stop_signals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The headless front-end: the host loop without a window. The board canvas
// is kept, so that a screenshot can be taken.
static int headless_run(const HostOptions &options)
{
    host_start(options);
    RunEnd end;
    while ((end = host_pass()) == RUN_GOING) {
    }
    return host_finish(end);
}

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
    if (!monitor_open(options.monitor))
        return 2;
    install_stop_signals();
    if (!options.headless && window_available())
        return window_run(options);
    return headless_run(options);
}
