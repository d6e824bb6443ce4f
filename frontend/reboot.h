// --reboot: after the device reset itself and its flash image was saved,
// the program starts again with the same command line.
#ifndef FRONTEND_REBOOT_H
#define FRONTEND_REBOOT_H

#include <signal.h>

// The signals that end a run normally (SIGINT, SIGTERM, SIGHUP): the program
// takes them from its start; a restart holds them back until the new start
// has its handlers.
void stop_signal_set(sigset_t *set);

// Says why on one line and replaces the process with a fresh start of the
// program (same process id, same arguments), so that the firmware starts
// from its power-up state. Answers only when that is impossible, after a
// message; the caller then ends with the reset's exit code.
void reboot_restart(char **argv, int exit_code);

#endif
