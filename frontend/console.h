// The serial console in the window: a terminal (VTE) per COM port bound to
// `window`, in tabs below the board. What the user types goes into the UART
// as from a terminal on its line; what the device sends appears as the UART
// sends it. Each tab's title shows the port's line as the device set it.
#ifndef FRONTEND_CONSOLE_H
#define FRONTEND_CONSOLE_H

#include <gtk/gtk.h>

// The console pane (a notebook with one tab per window port), or null when
// no COM port is bound to the window.
GtkWidget *console_new();
// Brings the console of a COM port to the front, shown and focused.
void console_show(char port);
// Whether a console terminal has the keyboard (keys are then its own).
bool console_has_focus(GtkWindow *window);
// Keeps the tab titles up to date with the line settings; once per pass.
void console_update();

#endif
