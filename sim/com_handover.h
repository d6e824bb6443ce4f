// Descriptors that a COM port hands to the next start of the program
// (--reboot executes it anew): the pty master and slave, or the listening
// socket and its client, so that a terminal or a script attached to the
// line stays attached across the restart. They are inherited open and named
// in the environment variable below, which the new start reads once and
// removes.
#ifndef SIM_COM_HANDOVER_H
#define SIM_COM_HANDOVER_H

#define COM_HANDOVER_VARIABLE "DEVSIM_COM_HANDOVER"

// Lets the two descriptors (-1: none) of COM port `port` survive the exec,
// under a kind word ("pty", "tcp", "unix"); the variable is set for the exec.
void com_handover_offer(char port, const char *kind, int first, int second);

// The descriptors an earlier start offered for `port` under `kind`; false
// when it offered none. Each entry is taken once.
bool com_handover_take(char port, const char *kind, int &first, int &second);

// Whether an earlier start offered descriptors for `port` under `kind`.
bool com_handover_offered(char port, const char *kind);

// Closes what was offered and not taken (the command line changed its mind).
void com_handover_close_rest();

#endif
