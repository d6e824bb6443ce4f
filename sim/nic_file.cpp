/*
 * Carries one interface index between nic_saved_index and a single byte of NIC.ini. Loading and
 * choosing both mark the file as in use, and saving returns early until one of them has run. A
 * failure is told through sim_notice and the run goes on.
 */
#include "sim/nic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/files.h"
#include "sim/notice.h"

int nic_saved_index = -1;
static bool nic_file_in_use = false;

int nic_file_load(void)
{
    nic_file_in_use = true;
    nic_saved_index = -1;
    std::string path = sim_file_path("NIC.ini");
    std::string why;
    int fd = sim_open_regular(path, O_RDONLY, &why);
    if (fd < 0) {
        if (errno != ENOENT)
            sim_notice("cannot read %s: %s; no interface is chosen", path.c_str(), why.c_str());
        return nic_saved_index;
    }
    unsigned char byte;
    ssize_t got;
    do {
        got = read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    // '3' gives 3 and ':' gives 10, as indexes run on past the digits. An empty file leaves got at
    // 0 and the index at -1.
    if (got == 1 && byte >= '0')
        nic_saved_index = byte - '0';
    return nic_saved_index;
}

void nic_file_choose(int index)
{
    nic_file_in_use = true;
    nic_saved_index = index;
}

void nic_file_save(void)
{
    if (!nic_file_in_use)
        return;
    // One byte holds indexes up to 255 - '0'; a larger one is saved as none.
    unsigned char byte = 0;
    if (nic_saved_index >= 0 && nic_saved_index <= 255 - '0')
        byte = (unsigned char)('0' + nic_saved_index);
    std::string path = sim_file_path("NIC.ini");
    std::string why;
    // O_TRUNC empties the file before the byte is written, so a write that fails can leave nothing
    // to load next time.
    int fd = sim_open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, &why);
    bool written = fd >= 0;
    if (written) {
        ssize_t done;
        do {
            done = write(fd, &byte, 1);
        } while (done < 0 && errno == EINTR);
        written = done == 1;
        if (!written)
            why = strerror(errno);
        // close() can report a write error late; testing written keeps the first reason when both
        // fail.
        if (close(fd) != 0 && written) {
            written = false;
            why = strerror(errno);
        }
    }
    if (!written)
        sim_notice("cannot write %s: %s; the interface choice is not kept",
                path.c_str(), why.c_str());
}
