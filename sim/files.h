// Where the simulator keeps its files: the working directory.
#ifndef SIM_FILES_H
#define SIM_FILES_H

#include <cstdio>
#include <string>

// Sets the working directory (default: the current one).
void sim_set_directory(const std::string &directory);
// The path of one of the working directory's files, e.g. "FLASH_NE64.ini".
std::string sim_file_path(const char *name);

// Opens a file the simulator reads or writes (open(2) flags; O_CLOEXEC is
// added, and mode 0666 for O_CREAT) without blocking, so that a FIFO or a
// device in its place cannot hold the program, and only when it is a regular
// file. Answers the descriptor, or -1 with the reason in why ("not a regular
// file", or the system's words) and errno set.
int sim_open_regular(const std::string &path, int flags, std::string *why);
// The same for reading through stdio; null (why and errno set) when the
// file cannot be opened or is not a regular file.
FILE *sim_fopen_regular(const std::string &path, std::string *why);

#endif
