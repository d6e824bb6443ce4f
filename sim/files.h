// Where the simulator keeps its files: the working directory.
#ifndef SIM_FILES_H
#define SIM_FILES_H

#include <string>

// Sets the working directory (default: the current one).
void sim_set_directory(const std::string &directory);
// The path of one of the working directory's files, e.g. "FLASH_NE64.ini".
std::string sim_file_path(const char *name);

#endif
