/*
 * Tests the options against the host one after another and stops at the first refusal, so one
 * problem is reported per start. Output files are judged by permissions alone and are not created
 * here; the capture for playback is opened and closed again.
 */
#include "frontend/setup_check.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/files.h"

// Why a file cannot be written where the path says; empty when it can.
static std::string write_refusal(const std::string &path)
{
    struct stat status;
    // An existing file is judged by its own permission, since overwriting it does not need a
    // writable directory. When stat fails, the directory decides.
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return "it is a directory";
        return access(path.c_str(), W_OK) == 0 ? "" : strerror(errno);
    }
    size_t slash = path.find_last_of('/');
    // The slash is kept so that "/a.png" gives "/" and not an empty name; "a.png" without one
    // gives ".".
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // Creating a file needs both write and search permission on its directory.
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        return "the directory " + directory + ": " + strerror(errno);
    return "";
}

// The answer is false in every case, so that a check can report and return in one statement.
static bool refuse(const char *option, const std::string &what, const std::string &why)
{
    fprintf(stderr, "devsim: %s: %s: %s\n", option, what.c_str(), why.c_str());
    return false;
}

bool setup_check(const HostOptions &options)
{
    std::string why;
    // An empty name means the option was not given and skips the check; otherwise the assignment
    // leaves the reason in why for the message.
    if (!options.pcap_out.empty() && !(why = write_refusal(options.pcap_out)).empty())
        return refuse("--pcap-out", "cannot write '" + options.pcap_out + "'", why);
    if (!options.screenshot.empty() && !(why = write_refusal(options.screenshot)).empty())
        return refuse("--screenshot", "cannot write '" + options.screenshot + "'", why);
    // "any" is the capture library's name for all interfaces at once.
    const std::string &name = options.net.interface_name;
    // if_nametoindex answers 0 for an unknown name. An empty name passes without a lookup.
    if (options.net.kind == NET_PCAP && !name.empty() && name != "any" &&
        if_nametoindex(name.c_str()) == 0)
        return refuse("--net", "pcap:" + name,
                      "this host has no interface of that name (ip link lists them)");
    for (const auto &port : options.com) {
        std::string option = std::string("--com") + port.first;
        if (!com_endpoint_check(port.first, port.second, why))
            return refuse(option.c_str(), port.second.path, why);
    }
    if (options.play) {
        int fd = sim_open_regular(sim_file_path("ethernet.eth"), O_RDONLY, &why);
        if (fd < 0)
            return refuse("--play", sim_file_path("ethernet.eth"),
                          why + " (playback needs a capture in the working directory)");
        close(fd);
    }
    return true;
}
