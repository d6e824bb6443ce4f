// The window is a module of its own, loaded only when a window is wanted, so
// that a headless run loads neither it nor the window toolkit. The module
// uses the program's own routines (the host loop, the canvas, the board);
// the program reaches the module through these two entry points.
#ifndef FRONTEND_WINDOW_MODULE_H
#define FRONTEND_WINDOW_MODULE_H

#include "frontend/options.h"

// Beside the program.
#define WINDOW_MODULE_FILE "devsim-window.so"

// As window_available and window_run (frontend/window.h).
extern "C" bool window_module_available();
extern "C" int window_module_run(const HostOptions &options);

#endif
