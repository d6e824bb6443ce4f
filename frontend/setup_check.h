// What the command line asks for and the host cannot give — a file that
// cannot be written, an interface or a serial device that is not there — is
// found before the device runs.
#ifndef FRONTEND_SETUP_CHECK_H
#define FRONTEND_SETUP_CHECK_H

#include "frontend/options.h"

// Checks the options against the host (the working directory is set);
// false after one message naming the option and the reason.
bool setup_check(const HostOptions &options);

#endif
