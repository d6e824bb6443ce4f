#include "frontend/reboot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/host_loop.h"
#include "sim/com_bridge.h"

// Nothing the run opened (sockets of forwards and of clients, the window
// system's connection) survives into the new start but the standard streams
// and what the COM ports hand over.
static void close_on_exec_beyond_stdio()
{
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return;
    int own = dirfd(fds);
    while (struct dirent *entry = readdir(fds)) {
        int fd = atoi(entry->d_name);
        if (fd > 2 && fd != own) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0)
                fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    closedir(fds);
}

void stop_signal_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

void reboot_restart(char **argv, int exit_code)
{
    fprintf(stderr, "devsim: %s: flash image saved, starting the device again (--reboot)\n",
            exit_code == RUN_WATCHDOG_RESET ? "WATCHDOG RESET" : "RESET");
    fflush(stderr);
    close_on_exec_beyond_stdio();
    com_handover();  // the COM ports' ptys and sockets, with their clients
    // A stop signal arriving while the new start has no handler yet would
    // kill it: they wait, blocked (the mask survives exec), until the new
    // start has installed its handlers and takes them as a normal stop.
    sigset_t stop;
    stop_signal_set(&stop);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    execv("/proc/self/exe", argv);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    fprintf(stderr, "devsim: --reboot: cannot start again: %s\n", strerror(errno));
}
