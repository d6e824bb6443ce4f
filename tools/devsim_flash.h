// devsim-flash as a routine: the program's main, and the fuzz target that
// runs its commands on fuzzed images.
#ifndef TOOLS_DEVSIM_FLASH_H
#define TOOLS_DEVSIM_FLASH_H

// Runs one command line (argv[0] is the program name); answers the exit
// status. Messages go to stderr, listings and file contents to stdout.
int devsim_flash_main(int argc, char **argv);

#endif
