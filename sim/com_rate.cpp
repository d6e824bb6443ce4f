/*
 * Swaps a tty's coded rate for BOTHER, so the kernel takes the numeric speed fields instead.
 */
#include "sim/com_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool com_rate_set_other(int fd, uint32_t rate)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0;
}
