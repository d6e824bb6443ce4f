#include "sim/flash_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/flash_map.h"
#include "sim/files.h"
#include "sim/recording.h"
#include "sim/sim_hooks.h"
#include "sim/notice.h"

namespace {

// write may take fewer bytes than asked, so the loop goes on from where it stopped; an interrupted
// call is repeated.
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

// Copies what the old image holds beyond the window.
bool copy_tail(const std::string &old_image, int to)
{
    FileDescriptor from(sim_open_regular(old_image, O_RDONLY, nullptr));
    if (from.fd < 0 || lseek(from.fd, FLASH_WINDOW_SIZE, SEEK_SET) < 0)
        return false;
    uint8_t block[65536];
    for (;;) {
        ssize_t got = read(from.fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the old image and means success; a negative count is a read error.
        if (got <= 0)
            return got == 0;
        if (!write_all(to, block, (size_t)got))
            return false;
    }
}

// The file a path names after symbolic links, so that saving replaces the
// image a link points to rather than the link.
std::string resolved(const std::string &path)
{
    char target[PATH_MAX];
    // realpath fails for an image that does not exist yet; the path is then used as given.
    return realpath(path.c_str(), target) ? std::string(target) : path;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    // "a.ini" gives ".", "/a.ini" gives "/" and "x/a.ini" gives "x".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char temporary_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const size_t TEMPORARY_SUFFIX = 6;

// Gives the unnamed file a temporary name beside the target, as
// mkostemp would choose it; answers the name, or "" (errno set).
std::string link_temporary(int fd, const std::string &target)
{
    std::random_device seed;
    std::mt19937 random(seed());
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string name = target + ".";
        // The subtracted 1 leaves out the terminating zero, so the index runs from 0 to 61.
        for (size_t i = 0; i < TEMPORARY_SUFFIX; i++)
            name += temporary_letters[random() % (sizeof temporary_letters - 1)];
        // The flag makes linkat follow the /proc entry to the open file itself. linkat never
        // replaces an existing name, so a clash gives EEXIST and another name is tried.
        if (linkat(AT_FDCWD, source, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return name;
        if (errno != EEXIST)
            return "";
    }
    return "";
}

enum SaveState { SAVE_ALLOWED, SAVE_READ_ONLY, SAVE_UNREADABLE };
// Set by flash_file_load and read by flash_file_save; anything but SAVE_ALLOWED turns the save
// into a no-op.
SaveState save_state = SAVE_ALLOWED;

}  // namespace

long flash_image_read(const std::string &path, std::string *why)
{
    FileDescriptor file(sim_open_regular(path, O_RDONLY, why));
    struct stat status;
    if (file.fd < 0)
        return -1;
    if (fstat(file.fd, &status) != 0) {
        if (why)
            *why = strerror(errno);
        return -1;
    }
    size_t done = 0;
    while (done < FLASH_WINDOW_SIZE) {
        ssize_t got = read(file.fd, sim_flash + FLASH_WINDOW_START + done,
                           FLASH_WINDOW_SIZE - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            if (why)
                *why = strerror(errno);
            return -1;
        }
        // A short image ends the loop early: with 1,000 bytes in the file, the last 15,384 bytes
        // of the window keep their contents.
        if (got == 0)
            break;
        done += (size_t)got;
    }
    return (long)status.st_size;
}

bool flash_image_write(const std::string &path)
{
    std::string target = resolved(path);
    std::string directory = directory_of(target);
    struct stat old;
    bool replacing = stat(target.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // Unnamed until it is whole: a save killed half-way leaves nothing. It
    // is named through /proc; where the file system has no unnamed files or
    // there is no /proc, a named one stands in.
    std::string temporary;
    int fd = -1;
    // Set beforehand so that a skipped open, when /proc is not there, also leads to the named file
    // below.
    errno = EOPNOTSUPP;
    if (access("/proc/self/fd", X_OK) == 0)
        fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        temporary = target + ".XXXXXX";
        // mkostemp gives read and write permission to the user only.
        fd = mkostemp(&temporary[0], O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    bool saved = write_all(fd, sim_flash + FLASH_WINDOW_START, FLASH_WINDOW_SIZE);
    // An old image of 20,000 bytes passes on its last 3,616, read from offset 16,384 and appended
    // after the window.
    if (saved && replacing && old.st_size > (off_t)FLASH_WINDOW_SIZE)
        saved = copy_tail(target, fd);
    if (saved && replacing) {
        // The owner is kept where we may set it (root, or our own file);
        // otherwise the saved image is ours.
        if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            saved = false;
        // The mode follows the owner because changing the owner can clear the set-user-ID and
        // set-group-ID bits.
        saved = saved && fchmod(fd, old.st_mode & 07777) == 0;
    }
    // Flushed before it gets the image's name, or a crash could leave that name on incomplete
    // data.
    saved = saved && fsync(fd) == 0;
    if (saved && temporary.empty()) {
        temporary = link_temporary(fd, target);
        saved = !temporary.empty();
    }
    // close stands first so that it runs even after a failure. It must follow link_temporary,
    // which reaches the file through this descriptor.
    saved = close(fd) == 0 && saved;
    saved = saved && rename(temporary.c_str(), target.c_str()) == 0;
    if (!saved) {
        // unlink can change errno, which the caller reports.
        int reason = errno;
        if (!temporary.empty())
            unlink(temporary.c_str());
        errno = reason;
        return false;
    }
    // The rename itself is on disk once the directory is.
    FileDescriptor parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is not checked: the new image is already in place by now.
    if (parent.fd >= 0)
        fsync(parent.fd);
    return true;
}

bool flash_image_read_only(const std::string &path)
{
    struct stat status;
    // The mode bits are tested as well because access grants root writing even where no write bit
    // is set.
    return stat(path.c_str(), &status) == 0 &&
           ((status.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0);
}

void flash_image_remove_stale(const std::string &path)
{
    std::string target = resolved(path);
    std::string directory = directory_of(target);
    std::string prefix = name_of(target) + ".";
    DIR *listing = opendir(directory.c_str());
    if (!listing)
        return;
    while (struct dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        // For FLASH_NE64.ini the prefix has 15 characters, so a leftover has exactly 21; the lock
        // file, with 19, is passed over.
        if (name.size() != prefix.size() + TEMPORARY_SUFFIX || name.compare(0, prefix.size(), prefix))
            continue;
        if (name.find_first_not_of(temporary_letters, prefix.size()) != std::string::npos)
            continue;
        unlinkat(dirfd(listing), name.c_str(), 0);
    }
    closedir(listing);
}

int flash_image_lock(const std::string &path, long *holder)
{
    *holder = 0;
    std::string lock_path = resolved(path) + ".lock";
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct flock lock;
    // The owner may end between the refusal and the question who it is.
    for (int attempt = 0; attempt < 10; attempt++) {
        // Filled anew on each attempt, as F_GETLK overwrites it. The zero length makes the lock
        // cover the whole file.
        memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lock) == 0)
            return fd;
        if ((errno != EAGAIN && errno != EACCES) || fcntl(fd, F_GETLK, &lock) != 0)
            break;
        // F_UNLCK means the other owner has gone since the refusal, so the lock is tried again.
        if (lock.l_type != F_UNLCK) {
            *holder = (long)lock.l_pid;
            break;
        }
    }
    int reason = errno;
    close(fd);
    errno = reason;
    return -1;
}

long flash_image_owner(const std::string &path)
{
    FileDescriptor file(open((resolved(path) + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // A missing lock file answers 0. So does a call from the owning process, since its own lock
    // does not conflict with it.
    if (file.fd < 0 || fcntl(file.fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return (long)lock.l_pid;
}

bool flash_file_check(void)
{
    std::string path = sim_file_path(FLASH_FILE_NAME);
    // Held until the process ends, past the last save.
    long holder;
    // A lock file that cannot be made leaves holder at 0 and does not stop the run.
    if (flash_image_lock(path, &holder) < 0 && holder > 0) {
        const char *shown = path.compare(0, 2, "./") == 0 ? path.c_str() + 2 : path.c_str();
        fprintf(stderr, "devsim: %s is in use by process %ld\n", shown, holder);
        return false;
    }
    // Comes after the lock attempt, so that a save another owner has under way does not lose its
    // temporary file.
    flash_image_remove_stale(path);
    struct stat status;
    if (stat(path.c_str(), &status) != 0 && errno == ENOENT)
        return true;
    // Read into a scratch window: the device loads the image itself.
    static uint8_t scratch[FLASH_WINDOW_SIZE];
    // flash_image_read writes straight into sim_flash, so the window is set aside here and put
    // back afterwards, even when the read fails part-way.
    memcpy(scratch, sim_flash + FLASH_WINDOW_START, sizeof scratch);
    std::string why;
    long size = flash_image_read(path, &why);
    memcpy(sim_flash + FLASH_WINDOW_START, scratch, sizeof scratch);
    if (size >= 0)
        return true;
    fprintf(stderr, "devsim: cannot read the flash image %s: %s; it is left as it is\n",
            path.c_str(), why.c_str());
    return false;
}

void flash_file_load(void)
{
    std::string path = sim_file_path(FLASH_FILE_NAME);
    std::string why;
    save_state = SAVE_ALLOWED;
    long read = flash_image_read(path, &why);
    // A recording keeps the image the device starts from; a replay starts
    // from the recorded one instead.
    recording_flash_loaded(sim_flash + FLASH_WINDOW_START, FLASH_WINDOW_SIZE);
    if (read < 0) {
        if (errno == ENOENT)
            return;
        // An image that is there but unreadable is never replaced by an
        // erased one.
        save_state = SAVE_UNREADABLE;
        sim_notice("cannot read the flash image %s: %s; it will not be saved",
                path.c_str(), why.c_str());
        return;
    }
    if (flash_image_read_only(path)) {
        save_state = SAVE_READ_ONLY;
        sim_notice("the flash image %s is read-only: the changes of this run will not be kept",
                path.c_str());
    }
}

bool flash_file_save(void)
{
    if (save_state != SAVE_ALLOWED)
        return true;
    std::string path = sim_file_path(FLASH_FILE_NAME);
    if (flash_image_write(path))
        return true;
    sim_notice("the flash image was not saved to %s: %s", path.c_str(),
            strerror(errno));
    return false;
}
