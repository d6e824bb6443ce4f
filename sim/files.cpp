#include "sim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

static std::string working_directory = ".";

void sim_set_directory(const std::string &directory)
{
    working_directory = directory.empty() ? "." : directory;
}

std::string sim_file_path(const char *name)
{
    return working_directory + "/" + name;
}

std::string sim_program_directory()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the length.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string program(path, (size_t)length);
    return program.substr(0, program.rfind('/'));
}

std::string sim_data_path(const char *name)
{
    std::string own = sim_file_path(name);
    if (access(own.c_str(), F_OK) == 0)
        return own;
    // A program in its build directory finds what the build drew there; an
    // installed one what was installed beside it.
    const std::string program = sim_program_directory();
    for (const std::string &shipped :
         {program + "/pictures/" + name, program + "/../share/devsim/" + name})
        if (access(shipped.c_str(), F_OK) == 0)
            return shipped;
    return own;
}

int sim_open_regular(const std::string &path, int flags, std::string *why)
{
    // A FIFO is refused before open, which would fail for writing with no
    // reader; fstat checks again what was opened.
    struct stat status;
    bool regular = stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
    int fd = regular ? open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666) : -1;
    // Kept before fstat and close can change errno; 0 stands for a file of the wrong kind,
    // reported as EINVAL.
    int error = regular && fd < 0 ? errno : 0;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // Reads and writes of the regular file itself block as usual.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    if (fd >= 0)
        close(fd);
    if (why)
        *why = error ? strerror(error) : "not a regular file";
    errno = error ? error : EINVAL;
    return -1;
}

FILE *sim_fopen_regular(const std::string &path, std::string *why)
{
    int fd = sim_open_regular(path, O_RDONLY, why);
    FILE *file = fd < 0 ? nullptr : fdopen(fd, "rb");
    // A failed fdopen leaves the descriptor open, so it is closed here, with errno carried past
    // the close.
    if (fd >= 0 && !file) {
        int error = errno;
        close(fd);
        if (why)
            *why = strerror(error);
        errno = error;
    }
    return file;
}
