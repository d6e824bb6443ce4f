#include "frontend/program.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "frontend/host_loop.h"
#include "frontend/monitor.h"
#include "frontend/record_replay.h"
#include "frontend/reboot.h"
#include "frontend/setup_check.h"
#include "sim/files.h"
#include "sim/flash_file.h"
#include "sim/run_seed.h"

static void on_stop_signal(int)
{
    host_request_stop();
}

// SIGINT, SIGTERM and SIGHUP (the terminal went away) end the run normally,
// saving the flash image; a SIGHUP the program was started to ignore (nohup)
// stays ignored.
static void install_stop_signals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangup;
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    // A restart (--reboot) comes with them blocked; one that came meanwhile
    // is delivered now.
    sigset_t stop;
    stop_signal_set(&stop);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

// The command line, for a restart with --reboot.
static char **program_argv;

int host_program_start(int argc, char **argv, HostOptions &options)
{
    program_argv = argv;
    switch (options_parse(argc, argv, options)) {
    case PARSE_EXIT_OK:
        return 0;
    case PARSE_EXIT_USAGE:
        return 2;
    case PARSE_RUN:
        break;
    }
    // An image that is there but cannot be read is a set-up error, before
    // anything runs.
    sim_set_directory(options.directory);
    if (!flash_file_check() || !setup_check(options) || !sim_run_seed_setup() ||
        !record_replay_setup(options, argc, argv) || !monitor_open(options.monitor))
        return 2;
    install_stop_signals();
    return -1;
}

int host_run_headless(const HostOptions &options, int (*after_start)())
{
    HostOptions headless = options;
    headless.headless = true;  // also when there is no display
    for (auto &port : headless.com)
        if (port.second.kind == ComEndpoint::WINDOW) {
            fprintf(stderr, "devsim: --com%c window: no window to show the console in; COM%c is "
                            "not connected\n",
                    port.first, port.first);
            port.second.kind = ComEndpoint::NONE;
        }
    host_start(headless);
    if (after_start) {
        int code = after_start();
        if (code) {
            host_finish(RUN_NORMAL);
            return code;
        }
    }
    return host_run_to_end();
}

int host_run_to_end()
{
    RunEnd end;
    while ((end = host_pass()) == RUN_GOING) {
    }
    return host_finish(end);
}

int host_program_end(const HostOptions &options, int code)
{
    if (options.reboot && (code == RUN_DEVICE_RESET || code == RUN_WATCHDOG_RESET) &&
        !host_stop_requested())
        reboot_restart(program_argv, code);
    return code;
}
