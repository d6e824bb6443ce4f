#include "sim/flash_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hw/flash.h"
#include "sim/files.h"
#include "sim/sim_hooks.h"

namespace {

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

bool write_all(int fd, const uint8_t *bytes, size_t size)
{
    while (size > 0) {
        ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        size -= (size_t)done;
    }
    return true;
}

// The file a path names after symbolic links, so that saving replaces the
// image a link points to rather than the link.
std::string resolved(const std::string &path)
{
    char target[PATH_MAX];
    return realpath(path.c_str(), target) ? std::string(target) : path;
}

}  // namespace

long flash_image_read(const std::string &path)
{
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (file.fd < 0 || fstat(file.fd, &status) != 0)
        return -1;
    size_t done = 0;
    while (done < FLASH_WINDOW_SIZE) {
        ssize_t got = read(file.fd, sim_flash + FLASH_WINDOW_START + done,
                           FLASH_WINDOW_SIZE - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += (size_t)got;
    }
    return (long)status.st_size;
}

bool flash_image_write(const std::string &path)
{
    std::string target = resolved(path);
    std::string temporary = target + ".XXXXXX";
    // mkostemp gives read and write permission to the user only.
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool saved = write_all(fd, sim_flash + FLASH_WINDOW_START, FLASH_WINDOW_SIZE) &&
                 fsync(fd) == 0;
    saved = close(fd) == 0 && saved;
    saved = saved && rename(temporary.c_str(), target.c_str()) == 0;
    if (!saved) {
        int reason = errno;
        unlink(temporary.c_str());
        errno = reason;
        return false;
    }
    // The rename itself is on disk once the directory is.
    std::string directory = target.substr(0, target.find_last_of('/') + 1);
    FileDescriptor parent(open(directory.empty() ? "." : directory.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd >= 0)
        fsync(parent.fd);
    return true;
}

void flash_file_load(void)
{
    flash_image_read(sim_file_path(FLASH_FILE_NAME));
}

void flash_file_save(void)
{
    std::string path = sim_file_path(FLASH_FILE_NAME);
    if (!flash_image_write(path))
        fprintf(stderr, "devsim: the flash image was not saved to %s: %s\n", path.c_str(),
                strerror(errno));
}
