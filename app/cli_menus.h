// The command line's menus: for the network, the serial line, the I/O pins,
// the administration and the statistics, each a table of rows that name the
// routine their command runs. Commands edit the working parameter set;
// "save" stores it.
#ifndef APP_CLI_MENUS_H
#define APP_CLI_MENUS_H

#include <stdint.h>

// A session opened: the identification and the main menu.
void cli_menu_open(void);
// Runs the command of a completed line in the current menu; answers 1 when
// it was "quit" (the session ends), else 0.
uint8_t cli_execute(char *line);
// A task's message to the command line's task: the answers of ARP and ping.
void cli_menu_message(uint8_t queue, const uint8_t *header);

#endif
