// The start-up and the headless run that every program of the board shares
// (devsim, devsim80 and the test builds).
#ifndef FRONTEND_PROGRAM_H
#define FRONTEND_PROGRAM_H

#include "frontend/options.h"

// Parses the command line and checks the flash image (an image that cannot
// be read ends the program with 2); from then on SIGINT, SIGTERM and SIGHUP end the
// run normally, so that the device saves its flash image. Answers -1 when the
// program is to run, else the exit code (help, version, bad usage, set-up).
int host_program_start(int argc, char **argv, HostOptions &options);

// The headless front-end: the host loop without a window, until the run
// ends. The board is drawn only when a screenshot is asked for.
// after_start, when given, runs once the device has started; a non-zero
// answer ends the run at once with that exit code.
int host_run_headless(const HostOptions &options, int (*after_start)() = nullptr);

// The rest of a started run without a window, to its end; answers the exit
// code.
int host_run_to_end();

// After the run: with --reboot a device reset starts the program again (it
// answers only if that fails); answers the exit code.
int host_program_end(const HostOptions &options, int code);

#endif
