// Where the simulator keeps its files: the working directory.
#ifndef SIM_FILES_H
#define SIM_FILES_H

#include <unistd.h>

#include <cstdio>
#include <string>

// Sets the working directory (default: the current one).
void sim_set_directory(const std::string &directory);
// The path of one of the working directory's files, e.g. "FLASH_NE64.ini".
std::string sim_file_path(const char *name);

// A file the program ships (the pictures): the working directory's when it
// has one, else the one the build drew (pictures/ beside a program in its
// build directory), else the installed one in PREFIX/share/devsim beside the
// program's PREFIX/bin, else the working directory's path (which a message
// then names).
std::string sim_data_path(const char *name);
// The directory the running program is in.
std::string sim_program_directory();

// Opens a file the simulator reads or writes (open(2) flags; O_CLOEXEC is
// added, and mode 0666 for O_CREAT) without blocking, so that a FIFO or a
// device in its place cannot hold the program, and only when it is a regular
// file. Answers the descriptor, or -1 with the reason in why ("not a regular
// file", or the system's words) and errno set.
int sim_open_regular(const std::string &path, int flags, std::string *why);
// The same for reading through stdio; null (why and errno set) when the
// file cannot be opened or is not a regular file.
FILE *sim_fopen_regular(const std::string &path, std::string *why);

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
};

#endif
