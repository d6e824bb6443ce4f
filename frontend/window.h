// The main window (GTK 3): the board canvas under a menu bar, the mouse and
// key handling of the board, the menu's commands and the dialogs.
#ifndef FRONTEND_WINDOW_H
#define FRONTEND_WINDOW_H

#include "frontend/options.h"

// True when a display is there and the window system could be opened.
bool window_available();
// Runs the device with the window until it is closed or the device resets;
// answers the exit code.
int window_run(const HostOptions &options);

#endif
