// Setting up --record and --replay from the command line.
#ifndef FRONTEND_RECORD_REPLAY_H
#define FRONTEND_RECORD_REPLAY_H

#include "frontend/options.h"

// Opens the recording to write, or reads the one to replay and sets the run
// up for it (no network, COM ports closed, as many ticks as recorded);
// false after a message when it cannot (an exit with 2).
bool record_replay_setup(HostOptions &options, int argc, char **argv);

#endif
