/*
 * Collects the run's settings and the device's present state into one text and writes it to stderr
 * in a single call. banner_print goes from the general to the particular: board, directory,
 * device, network, COM ports, then how to stop. The helpers turn one setting each into words and
 * read live values from the network and COM bridges, so the banner tells what is in effect and not
 * just what was asked for.
 */
#include "frontend/banner.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "kernel/text.h"
#include "sim/com_bridge.h"
#include "sim/net_bridge.h"

// The two answers tell a missing setting from a display that is named but did not work. An empty
// variable counts as unset, and DISPLAY is named first when both are set.
std::string banner_headless_reason()
{
    const char *x11 = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
        return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    std::string name = x11 && *x11 ? x11 : wayland;
    return "the display " + name + " cannot be opened";
}

static std::string ip_text(const uint8_t ip[4])
{
    // Room for the longest address, four groups of three digits with three dots, and the ending
    // zero: 15 + 1.
    char text[16];
    ip_to_text(ip, text);
    return text;
}

// How a client reaches a forwarded device port.
static std::string forward_line(const NetForward &f, uint16_t telnet_port)
{
    std::string port = std::to_string(f.host_port);
    if (f.udp)
        return "udp: 127.0.0.1:" + port + " to the device's UDP port " +
               std::to_string(f.guest_port);
    // The order decides when ports coincide: a telnet port configured as 80 is shown as web, one
    // configured as 21 as ftp.
    if (f.guest_port == 80)
        return "web: http://127.0.0.1:" + port + "/";
    if (f.guest_port == 21)
        return "ftp: ftp://127.0.0.1:" + port + "/";
    if (f.guest_port == telnet_port)
        return "telnet: telnet 127.0.0.1 " + port;
    return "tcp: 127.0.0.1:" + port + " to the device's TCP port " +
           std::to_string(f.guest_port);
}

// Describes the far end of one COM port. Kinds without a case of their own fall out of the switch
// to "not connected".
static std::string com_text(char port, const ComEndpoint &endpoint)
{
    switch (endpoint.kind) {
    case ComEndpoint::STDIO:
        return "this terminal (the device's command line; Ctrl-C ends the run)";
    case ComEndpoint::PTY:
        return "a new pty, its path printed when the device opens the port" +
               (endpoint.path.empty() ? std::string() : ", linked as " + endpoint.path);
    case ComEndpoint::DEVICE:
        return endpoint.path;
    case ComEndpoint::TCP:
    case ComEndpoint::UNIX:
        // Where it listens: the port the kernel chose for port 0.
        return (com_socket_address_of(port).empty() ? "not listening"
                                                    : com_socket_address_of(port)) +
               ", one client at a time (the device's output is dropped while none is "
               "connected)";
    case ComEndpoint::WINDOW:
        return "the console in the window (UARTs menu)";
    case ComEndpoint::NONE:
        break;
    }
    return "not connected";
}

static std::string device_line()
{
    NetDeviceSettings device = net_device_settings();
    // Six pairs of hex digits, five separators and the ending zero make 18.
    char mac[18];
    mac_to_text(device.mac, mac);
    bool mac_set = false;
    // One nonzero byte is enough to count as set; only six zeros print "(not set)".
    for (uint8_t byte : device.mac)
        mac_set |= byte != 0;
    return "  device     MAC " + std::string(mac) + (mac_set ? "" : " (not set)") + ", IP " +
           ip_text(device.ip) + " mask " + ip_text(device.mask) + " gateway " +
           ip_text(device.gateway) + (device.dhcp ? " (asks DHCP)" : "") + "\n";
}

static std::string network_lines(const NetOptions &net)
{
    // Supplies the telnet port for naming the user-mode forwards, and the device's own address for
    // the pcap line.
    NetDeviceSettings device = net_device_settings();
    switch (net.kind) {
    case NET_USER: {
        std::string lines = std::string("  network    user-mode") +
                            (net.restricted ? ", restricted to the forwards" : "") +
                            (net.listen_any ? ", forwards on every address of this host "
                                              "(listen=any)"
                                            : "") +
                            "\n";
        // The ports that listen: a busy default has moved on, 0 took a free one.
        for (const NetForward &f : net_user_forwards())
            lines += "    " + forward_line(f, device.telnet_port) + "\n";
        return lines;
    }
    // Here the device is reached at its own IP address, not through a forwarded port of this host.
    case NET_PCAP: {
        std::string name = pcap_bridge_selected_name();
        return "  network    the interface " + (name.empty() ? "(none chosen)" : name) +
               ": web http://" + ip_text(device.ip) + "/\n";
    }
    case NET_NONE:
        break;
    }
    return "  network    none\n";
}

void banner_print(const HostOptions &options, bool windowed)
{
    std::string lines = "devsim " DEVSIM_VERSION ": the DEMO9S12NE64 board";
    // Zero means that no package was chosen, and the phrase is left out.
    if (options.package_pins)
        lines += ", MC9S12NE64 in the " + std::to_string(options.package_pins) + "-pin package";
    lines += "\n";
    char directory[PATH_MAX];
    // Falls back to the path as it was given when it cannot be resolved, cut to the buffer if need
    // be.
    if (!realpath(options.directory.c_str(), directory))
        snprintf(directory, sizeof directory, "%s", options.directory.c_str());
    lines += "  directory  " + std::string(directory) + "\n";
    lines += device_line();
    lines += network_lines(options.net);
    for (const auto &port : options.com)
        lines += std::string("  COM") + port.first + "       " + com_text(port.first, port.second) + "\n";
    if (!windowed && !options.headless_reason.empty())
        lines += "  headless   " + options.headless_reason + "\n";
    // Only a replay without replay_save leaves the flash image unsaved; a replay with it ends like
    // an ordinary run.
    lines += std::string("  stop       ") + (windowed ? "close the window, or " : "") +
             "Ctrl-C or SIGTERM: the flash image is " +
             (!options.replay.empty() && !options.replay_save ? "not saved (a replay)\n" : "saved\n");
    fputs(lines.c_str(), stderr);
}
