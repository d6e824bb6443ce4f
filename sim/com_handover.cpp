// The COM ports' descriptors across a restart, named in the environment as
// "PORT:KIND:FIRST:SECOND" entries separated by spaces.
#include "sim/com_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A taken entry stays in the list with its flag set, so that neither a second take nor
// com_handover_close_rest touches descriptors that now belong to the taker.
struct Entry {
    char port;
    std::string kind;
    int first, second;
    bool taken;
};

std::vector<Entry> inherited;
bool loaded = false;

// A descriptor number from the variable, or -1 for "none" and for
// anything that is not an open descriptor of this process.
int descriptor(const char *text)
{
    char *end = nullptr;
    long fd = strtol(text, &end, 10);
    // Numbers below 3 are refused so that stdin, stdout and stderr are never taken for a port's
    // descriptors; F_GETFD fails for a number that is not open.
    if (end == text || *end || fd < 3 || fd > 65535 || fcntl((int)fd, F_GETFD) < 0)
        return -1;
    return (int)fd;
}

void load()
{
    if (loaded)
        return;
    // Set even when the variable is absent: entries that com_handover_offer puts there later are
    // for the next start and must not be read back here.
    loaded = true;
    const char *value = getenv(COM_HANDOVER_VARIABLE);
    if (!value)
        return;
    std::string text = value;
    unsetenv(COM_HANDOVER_VARIABLE);  // programs started from here have nothing to take
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        char port = 0, kind[8] = {}, first[12] = {}, second[12] = {};
        // The widths leave room for the terminating zero in each buffer. "1:pty:5:6" gives port
        // '1', kind "pty" and the descriptors 5 and 6.
        if (sscanf(item.c_str(), "%c:%7[a-z]:%11[-0-9]:%11[-0-9]", &port, kind, first, second) !=
                4 ||
            port < '1' || port > '9')
            continue;
        inherited.push_back({port, kind, descriptor(first), descriptor(second), false});
    }
}

}  // namespace

void com_handover_offer(char port, const char *kind, int first, int second)
{
    // An exec closes descriptors that carry FD_CLOEXEC, so the flag is cleared here.
    for (int fd : {first, second})
        if (fd >= 0)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    const char *before = getenv(COM_HANDOVER_VARIABLE);
    // Each port adds its entry to those offered before it, as in "1:pty:5:6 2:tcp:7:-1".
    std::string value = before ? std::string(before) + " " : std::string();
    value += std::string(1, port) + ":" + kind + ":" + std::to_string(first) + ":" +
             std::to_string(second);
    setenv(COM_HANDOVER_VARIABLE, value.c_str(), 1);
}

bool com_handover_offered(char port, const char *kind)
{
    load();
    for (const Entry &e : inherited)
        if (!e.taken && e.port == port && e.kind == kind && e.first >= 0)
            return true;
    return false;
}

bool com_handover_take(char port, const char *kind, int &first, int &second)
{
    load();
    for (Entry &e : inherited) {
        if (e.taken || e.port != port || e.kind != kind || e.first < 0)
            continue;
        e.taken = true;
        first = e.first;
        second = e.second;
        return true;
    }
    return false;
}

void com_handover_close_rest()
{
    load();
    for (Entry &e : inherited) {
        if (e.taken)
            continue;
        // Marked before closing, so that a second call cannot close numbers that have been given
        // out again since.
        e.taken = true;
        for (int fd : {e.first, e.second})
            if (fd >= 0)
                close(fd);
    }
}
