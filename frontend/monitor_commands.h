// The monitor's requests: a table of commands, each reaching the device
// through the host's own paths (sim_event, the keypad and port simulation,
// the LCD model, the serial bridge, the network bridge, the flash file).
#ifndef FRONTEND_MONITOR_COMMANDS_H
#define FRONTEND_MONITOR_COMMANDS_H

#include <string>

// Starts collecting the UARTs' output and watching the frames sent.
void monitor_commands_start();

// Runs one request line and answers its reply line; an empty answer means
// the reply comes later (a step when its ticks have run, quit at the end).
std::string monitor_request(const std::string &line);
// The error reply to a line that is no request at all.
std::string monitor_error_line(const std::string &error);
// True while a reply is outstanding: later requests wait for it.
bool monitor_reply_pending();

// Before a tick: a key tapped is released once its ticks have run.
void monitor_before_tick();
// A tapped key is still to be released: an input a coming tick brings.
bool monitor_input_pending();
// While paused: true when a step lets one more tick run; sends the step's
// reply once its ticks have run.
bool monitor_step_take();
// The device ended (or the run is ending): a step is answered at once.
void monitor_step_cancel();
// The run ended: the replies still outstanding, with the exit code.
void monitor_commands_end(int exit_code);
// The connection closed: the events it subscribed to end with it.
void monitor_client_gone();

#endif
