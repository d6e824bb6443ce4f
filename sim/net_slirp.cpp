// The user-mode backend: a virtual network of libslirp around the device,
// laid out like the network the device is configured for (its subnet, its
// gateway, its DNS server), with host ports on 127.0.0.1 forwarded to the
// device's ports (on every address of the host with listen=any).
//
// libslirp is not thread-safe, so only the receive thread calls it once the
// network is open: frames the device sends are queued for it, and frames
// libslirp emits are collected and offered to the device after libslirp has
// returned.
#include <arpa/inet.h>
#include <libslirp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ftp_passive.h"
#include "sim/net_backends.h"
#include "sim/net_bridge.h"
#include "sim/notice.h"

// Frames the device sent that the receive thread has not taken yet; beyond
// this the host side is stuck and further frames are lost, as on a wire.
#define SLIRP_QUEUE_LIMIT 256
// libslirp never asks to wait longer than this, even when none of its
// protocol timers runs: it then has nothing to do until a descriptor or a
// frame wakes it.
#define SLIRP_LONGEST_TIMEOUT_MS 1000

struct SlirpTimer {
    SlirpTimerCb callback;
    void *opaque;
    int64_t expire_ms;  // -1: not armed
};

static struct UserNetwork {
    // From the command line; taken when the network opens.
    std::vector<NetForward> forwards;
    bool restricted = false;
    // The host ports the first opening took, which a later one (after
    // capture playback) takes again; empty until then.
    std::vector<NetForward> resolved;
    bool refused = false;  // a given host port was busy at the first opening
    // The forwards that listen now, for the banner and the monitor (read on
    // other threads than the one that opens).
    std::mutex listening_lock;
    std::vector<NetForward> listening;
    bool listen_any = false;  // listen=any: the forwards listen on every address

    Slirp *slirp = nullptr;
    // Frames the device sent, for the receive thread, which alone calls
    // libslirp; queue_fd wakes it for them.
    int queue_fd = -1;
    std::mutex queue_lock;
    std::deque<std::vector<uint8_t>> to_slirp;
    // Frames libslirp emitted, offered once it has returned (receive
    // thread only).
    std::vector<std::vector<uint8_t>> to_device;
    std::vector<SlirpTimer *> timers;
    // The forward of the FTP server's passive data port (0: none), and the
    // device's address it leads to.
    uint16_t passive_port = 0;
    in_addr passive_device = {};
} user;

void net_user_configure(const std::vector<NetForward> &list, bool restrict_device,
                        bool listen_any)
{
    user.forwards = list;
    user.restricted = restrict_device;
    user.resolved.clear();
    user.refused = false;
    user.listen_any = listen_any;
}

// The address the forwards listen on, as a message shows it.
static const char *listen_text()
{
    return user.listen_any ? "0.0.0.0" : "127.0.0.1";
}

std::vector<NetForward> net_user_default_forwards(uint16_t telnet_port)
{
    std::vector<NetForward> defaults = {
        {false, 8080, 80}, {false, 2323, telnet_port}, {false, 2121, 21}};
    for (NetForward &f : defaults)
        f.moves = true;
    return defaults;
}

std::vector<NetForward> net_user_forwards()
{
    std::lock_guard<std::mutex> hold(user.listening_lock);
    return user.listening;
}

bool net_user_refused()
{
    return user.refused;
}

// A port number of digits alone: 0 to 65535 for a host port (0 picks a free
// one), 1 to 65535 for a device port.
enum PortParse { PORT_OK, PORT_NOT_A_NUMBER, PORT_OUT_OF_RANGE };

static PortParse parse_port(const std::string &text, bool host, uint16_t &port)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return PORT_NOT_A_NUMBER;
    // Leading zeros and digits beyond any port keep the number readable.
    size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > 5)
        return PORT_OUT_OF_RANGE;
    unsigned long value = text.size() == first ? 0 : std::stoul(text.substr(first));
    if (value > 65535 || (value == 0 && !host))
        return PORT_OUT_OF_RANGE;
    port = (uint16_t)value;
    return PORT_OK;
}

// PROTO:HOSTPORT-GUESTPORT, or PROTO:[HOSTADDR]:HOSTPORT-[GUESTADDR]:GUESTPORT
// with empty addresses allowed; answers why it cannot be taken, "" when it can.
static std::string parse_forward(const std::string &text, NetForward &forward)
{
    const std::string form = "is not hostfwd=tcp|udp:HOSTPORT-GUESTPORT nor "
                             "hostfwd=tcp|udp:[127.0.0.1]:HOSTPORT-[GUESTADDR]:GUESTPORT";
    size_t colon = text.find(':');
    size_t dash = text.find('-');
    if (colon == std::string::npos || dash == std::string::npos || dash < colon)
        return form;
    std::string proto = text.substr(0, colon);
    if (proto != "tcp" && proto != "udp")
        return form;
    forward.udp = proto == "udp";
    std::string host = text.substr(colon + 1, dash - colon - 1), guest = text.substr(dash + 1);
    size_t host_colon = host.rfind(':'), guest_colon = guest.rfind(':');
    std::string host_address = host_colon == std::string::npos ? "" : host.substr(0, host_colon);
    std::string guest_address =
        guest_colon == std::string::npos ? "" : guest.substr(0, guest_colon);
    std::string host_port = host.substr(host_colon + 1), guest_port = guest.substr(guest_colon + 1);
    PortParse host_parse = parse_port(host_port, true, forward.host_port);
    PortParse guest_parse = parse_port(guest_port, false, forward.guest_port);
    if (host_parse == PORT_NOT_A_NUMBER || guest_parse == PORT_NOT_A_NUMBER)
        return form;
    if (host_parse == PORT_OUT_OF_RANGE || guest_parse == PORT_OUT_OF_RANGE)
        return "port out of range: " + (host_parse == PORT_OUT_OF_RANGE ? host_port : guest_port) +
               " (ports are 1 to 65535; host port 0 picks a free one)";
    in_addr address;
    if (!host_address.empty() && inet_pton(AF_INET, host_address.c_str(), &address) != 1)
        return form;
    if (!host_address.empty() && address.s_addr != htonl(INADDR_LOOPBACK))
        return "host address " + host_address +
               ": forwards listen on 127.0.0.1 only, so that no other host can reach the "
               "device's ports (--net pcap puts the device on a real network; listen=any, "
               "for a network of the device's own such as a container's, makes every "
               "forward listen on every address)";
    if (!guest_address.empty() && inet_pton(AF_INET, guest_address.c_str(), &address) != 1)
        return form;
    forward.guest_address = guest_address.empty() ? 0 : address.s_addr;
    return "";
}

bool net_user_parse(const std::string &options, NetOptions &net, std::string &error)
{
    size_t start = 0;
    while (start < options.size()) {
        size_t end = options.find(',', start + 1);
        std::string item =
            options.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        start = end == std::string::npos ? options.size() : end;
        NetForward forward;
        if (item.rfind("hostfwd=", 0) == 0) {
            std::string refusal = parse_forward(item.substr(8), forward);
            if (!refusal.empty()) {
                error = "'" + item + "'" + (refusal.rfind("is not", 0) == 0 ? " " : ": ") + refusal;
                return false;
            }
            for (const NetForward &other : net.forwards)
                if (forward.host_port && other.udp == forward.udp &&
                    other.host_port == forward.host_port) {
                    error = "host port " + std::to_string(forward.host_port) + " is forwarded twice";
                    return false;
                }
            net.forwards.push_back(forward);
        } else if (item == "restrict=on" || item == "restrict=off") {
            net.restricted = item == "restrict=on";
        } else if (item == "listen=any" || item == "listen=loopback") {
            net.listen_any = item == "listen=any";
        } else {
            error = "'" + item + "' is neither hostfwd=..., restrict=on|off nor listen=any|loopback";
            return false;
        }
    }
    return true;
}

static int64_t clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static ssize_t slirp_send_packet(const void *buf, size_t len, void *)
{
    const uint8_t *bytes = (const uint8_t *)buf;
    user.to_device.emplace_back(bytes, bytes + len);
    return (ssize_t)len;
}

static void slirp_guest_error(const char *message, void *)
{
    fprintf(stderr, "devsim: user-mode network: %s\n", message);
}

static int64_t slirp_clock_get_ns(void *)
{
    return clock_ns();
}

static void *slirp_timer_new(SlirpTimerCb callback, void *cb_opaque, void *)
{
    SlirpTimer *timer = new SlirpTimer{callback, cb_opaque, -1};
    user.timers.push_back(timer);
    return timer;
}

static void slirp_timer_free(void *timer, void *)
{
    user.timers.erase(std::remove(user.timers.begin(), user.timers.end(), timer), user.timers.end());
    delete (SlirpTimer *)timer;
}

static void slirp_timer_mod(void *timer, int64_t expire_ms, void *)
{
    ((SlirpTimer *)timer)->expire_ms = expire_ms;
}

static void slirp_register_poll_fd(int, void *)
{
}

static void slirp_notify(void *)
{
}

static const SlirpCb callbacks = {
    slirp_send_packet,  slirp_guest_error,      slirp_clock_get_ns,
    slirp_timer_new,    slirp_timer_free,       slirp_timer_mod,
    slirp_register_poll_fd, slirp_register_poll_fd, slirp_notify,
    nullptr,            nullptr,
};

static in_addr address(const uint8_t bytes[4])
{
    in_addr a;
    memcpy(&a.s_addr, bytes, 4);
    return a;
}

static bool in_subnet(in_addr a, in_addr network, in_addr mask)
{
    return (a.s_addr & mask.s_addr) == network.s_addr;
}

// Where the forwards listen: the loopback address, so that no other host
// reaches the device's ports, unless listen=any asked for every address (a
// container's own network).
static in_addr forward_host_address()
{
    in_addr address;
    address.s_addr = htonl(user.listen_any ? INADDR_ANY : INADDR_LOOPBACK);
    return address;
}

// Whether the host port can be had now; with port 0, a free one is put in
// bound. TCP binds as libslirp does (a port whose old connections linger in
// TIME_WAIT is free, one that another program listens on is not); UDP binds
// without sharing, so that a port any other socket holds counts as busy.
static bool host_port_free(bool udp, uint16_t port, uint16_t *bound = nullptr)
{
    int s = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    int on = 1;
    if (!udp)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = forward_host_address();
    socklen_t length = sizeof a;
    bool free = bind(s, (sockaddr *)&a, sizeof a) == 0 && (udp || listen(s, 1) == 0) &&
                (!bound || getsockname(s, (sockaddr *)&a, &length) == 0);
    if (free && bound)
        *bound = ntohs(a.sin_port);
    close(s);
    return free;
}

// The next host port after from (past 65535 it goes on from 1024) that is
// free and not in taken; 0 when there is none.
static uint16_t next_free_port(bool udp, uint16_t from, const std::vector<uint16_t> &taken)
{
    uint32_t port = from;
    for (uint32_t tries = 0; tries < 65535; tries++) {
        port = port >= 65535 ? 1024 : port + 1;
        if (std::find(taken.begin(), taken.end(), port) == taken.end() &&
            host_port_free(udp, (uint16_t)port))
            return (uint16_t)port;
    }
    return 0;
}

// Listens on the host port for the forward; false with errno set.
static bool forward_listen(const NetForward &f, in_addr device, uint16_t port)
{
    in_addr guest = device;
    if (f.guest_address)
        guest.s_addr = f.guest_address;
    errno = 0;
    if (slirp_add_hostfwd(user.slirp, f.udp, forward_host_address(), port, guest,
                          f.guest_port) == 0)
        return true;
    if (!errno)
        errno = EADDRINUSE;
    return false;
}

// A host port for the forward: its own, the next free one for a default,
// any free one for 0. Answers the port that listens, 0 when none does
// (errno says why).
static uint16_t forward_open(const NetForward &f, in_addr device,
                             const std::vector<uint16_t> &taken)
{
    // Another program may take a port between the look and the listen.
    const int attempts = 10;
    uint16_t port = f.host_port;
    if (port == 0) {
        for (int i = 0; i < attempts; i++)
            if (host_port_free(f.udp, 0, &port) &&
                std::find(taken.begin(), taken.end(), port) == taken.end() &&
                forward_listen(f, device, port))
                return port;
        return 0;
    }
    if (forward_listen(f, device, port))
        return port;
    for (int i = 0; f.moves && i < attempts; i++) {
        int error = errno;
        port = next_free_port(f.udp, port, taken);
        if (!port) {
            errno = error;
            return 0;
        }
        if (forward_listen(f, device, port))
            return port;
    }
    return 0;
}

static std::string forward_form(const NetForward &f, uint16_t host_port)
{
    char guest[INET_ADDRSTRLEN] = "";
    if (f.guest_address)
        inet_ntop(AF_INET, &f.guest_address, guest, sizeof guest);
    return std::string("hostfwd=") + (f.udp ? "udp" : "tcp") + "::" + std::to_string(host_port) +
           "-" + guest + ":" + std::to_string(f.guest_port);
}

// Opens the host side of every forward. At the first opening a busy host
// port given on the command line refuses the network, with a free port to
// take instead; a later opening leaves out what it cannot have again.
static bool forwards_listen(in_addr device, uint16_t telnet_port)
{
    bool first = user.resolved.empty();
    std::vector<NetForward> wanted =
        !first ? user.resolved
               : user.forwards.empty() ? net_user_default_forwards(telnet_port) : user.forwards;
    // Host ports spoken for: those of the command line, then each one taken
    // or suggested.
    std::vector<uint16_t> taken;
    for (const NetForward &f : wanted)
        if (f.host_port)
            taken.push_back(f.host_port);
    std::vector<NetForward> listening;
    bool refused = false;
    for (NetForward f : wanted) {
        uint16_t port = forward_open(f, device, taken);
        int error = errno;
        if (port) {
            f.host_port = port;
            f.moves = false;
            listening.push_back(f);
            taken.push_back(port);
            continue;
        }
        const char *proto = f.udp ? "UDP" : "TCP";
        if (f.host_port == 0 || f.moves) {
            sim_notice("--net user: no free host port on %s for the device's %s port %u: %s; "
                       "that forward is left out",
                    listen_text(), proto, f.guest_port, strerror(error));
        } else if (!first) {
            sim_notice("--net user: cannot listen on %s:%u for the device's %s port %u "
                       "again: %s; that forward is left out",
                    listen_text(), f.host_port, proto, f.guest_port, strerror(error));
        } else {
            refused = true;
            uint16_t instead = next_free_port(f.udp, f.host_port, taken);
            std::string hint;
            if (instead) {
                taken.push_back(instead);
                hint = "; pick a free host port: " + forward_form(f, instead) + " (or " +
                       forward_form(f, 0) + " for any)";
            }
            sim_notice("--net user: cannot listen on %s:%u for the device's %s port %u: %s%s",
                    listen_text(), f.host_port, proto, f.guest_port, strerror(error), hint.c_str());
        }
    }
    if (refused) {
        user.refused = true;
        return false;
    }
    if (first)
        user.resolved = listening;
    std::lock_guard<std::mutex> hold(user.listening_lock);
    user.listening = listening;
    return true;
}

static bool slirp_open(void)
{
    // The user-mode network writes to the host's sockets with plain send():
    // a client that has closed its end must not end the run.
    signal(SIGPIPE, SIG_IGN);
    NetDeviceSettings device = net_device_settings();
    in_addr ip = address(device.ip), mask = address(device.mask);
    in_addr gateway = address(device.gateway), dns = address(device.dns);
    in_addr network;
    network.s_addr = ip.s_addr & mask.s_addr;
    uint32_t host_mask = ntohl(mask.s_addr);
    bool contiguous = host_mask && (~host_mask & (~host_mask + 1)) == 0;
    if (!contiguous || !in_subnet(gateway, network, mask) || gateway.s_addr == ip.s_addr) {
        char text[3][INET_ADDRSTRLEN];
        sim_notice("--net user: the device's address %s, mask %s and gateway %s make no "
                   "subnet; no network",
                inet_ntop(AF_INET, &ip, text[0], sizeof text[0]),
                inet_ntop(AF_INET, &mask, text[1], sizeof text[1]),
                inet_ntop(AF_INET, &gateway, text[2], sizeof text[2]));
        return false;
    }
    // The virtual network's DNS server must be on the subnet; for a device
    // whose server is elsewhere the gateway's address takes that part (the
    // device's own queries then leave through the gateway, unless restricted).
    if (!in_subnet(dns, network, mask) || dns.s_addr == ip.s_addr)
        dns = gateway;

    SlirpConfig config = {};
    config.version = 4;
    config.restricted = user.restricted;
    config.in_enabled = true;
    config.vnetwork = network;
    config.vnetmask = mask;
    config.vhost = gateway;
    config.in6_enabled = false;
    config.vdhcp_start = ip;  // a device that asks by DHCP gets its own address
    config.vnameserver = dns;
    // No frame longer than the device's receive buffers.
    config.if_mtu = NET_RECEIVE_LIMIT - 14;

    user.queue_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (user.queue_fd < 0) {
        sim_notice("--net user: %s; no network", strerror(errno));
        return false;
    }
    user.slirp = slirp_new(&config, &callbacks, nullptr);
    if (!user.slirp) {
        sim_notice("--net user: the user-mode network cannot start; no network");
        close(user.queue_fd);
        user.queue_fd = -1;
        return false;
    }
    user.passive_device = ip;
    user.passive_port = 0;
    if (!forwards_listen(ip, device.telnet_port)) {
        slirp_cleanup(user.slirp);
        user.slirp = nullptr;
        close(user.queue_fd);
        user.queue_fd = -1;
        return false;
    }
    return true;
}

static void passive_forward_drop()
{
    if (!user.passive_port)
        return;
    slirp_remove_hostfwd(user.slirp, false, forward_host_address(), user.passive_port);
    user.passive_port = 0;
}

// The port the device announces for a passive data connection gets a
// forward 127.0.0.1:PORT (every address with listen=any) -> device:PORT, so that a host client that takes
// the address of its control connection instead of the announced one can
// connect. It stays until the next announcement or the end of the session.
static void passive_forward_watch(const std::vector<uint8_t> &frame)
{
    uint16_t port = ftp_passive_announced(frame.data(), frame.size());
    if (port) {
        if (port == user.passive_port)
            return;
        passive_forward_drop();
        errno = 0;
        if (slirp_add_hostfwd(user.slirp, false, forward_host_address(), port,
                              user.passive_device, port) < 0) {
            fprintf(stderr,
                    "devsim: --net user: cannot listen on %s:%u for the FTP server's "
                    "passive data port: %s\n",
                    listen_text(), port, errno ? strerror(errno) : "the port is in use");
            return;
        }
        user.passive_port = port;
    } else if (ftp_passive_session_ended(frame.data(), frame.size())) {
        passive_forward_drop();
    }
}

static int add_poll(int fd, int events, void *opaque)
{
    std::vector<pollfd> &fds = *(std::vector<pollfd> *)opaque;
    short wanted = 0;
    if (events & SLIRP_POLL_IN)
        wanted |= POLLIN;
    if (events & SLIRP_POLL_OUT)
        wanted |= POLLOUT;
    if (events & SLIRP_POLL_PRI)
        wanted |= POLLPRI;
    fds.push_back({fd, wanted, 0});
    return (int)fds.size() - 1;
}

static int get_revents(int index, void *opaque)
{
    const std::vector<pollfd> &fds = *(const std::vector<pollfd> *)opaque;
    short got = fds[index].revents;
    int events = 0;
    if (got & POLLIN)
        events |= SLIRP_POLL_IN;
    if (got & POLLOUT)
        events |= SLIRP_POLL_OUT;
    if (got & POLLPRI)
        events |= SLIRP_POLL_PRI;
    if (got & (POLLERR | POLLNVAL))
        events |= SLIRP_POLL_ERR;
    if (got & POLLHUP)
        events |= SLIRP_POLL_HUP;
    return events;
}

static void fire_timers()
{
    int64_t now_ms = clock_ns() / 1000000;
    // A callback may free or re-arm timers: look for the next due one afresh.
    for (;;) {
        auto due = std::find_if(user.timers.begin(), user.timers.end(), [now_ms](SlirpTimer *t) {
            return t->expire_ms >= 0 && t->expire_ms <= now_ms;
        });
        if (due == user.timers.end())
            return;
        (*due)->expire_ms = -1;
        (*due)->callback((*due)->opaque);
    }
}

static bool slirp_receive(int wake_fd)
{
    std::vector<pollfd> fds;
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({user.queue_fd, POLLIN, 0});
    uint32_t slirp_timeout = UINT32_MAX;
    slirp_pollfds_fill(user.slirp, &slirp_timeout, add_poll, &fds);
    int64_t timeout = slirp_timeout >= SLIRP_LONGEST_TIMEOUT_MS ? -1 : slirp_timeout;
    int64_t now_ms = clock_ns() / 1000000;
    for (const SlirpTimer *t : user.timers)
        if (t->expire_ms >= 0) {
            int64_t wait = std::max<int64_t>(0, t->expire_ms - now_ms);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
    int ready = poll(fds.data(), fds.size(), (int)std::min<int64_t>(timeout, INT32_MAX));
    slirp_pollfds_poll(user.slirp, ready < 0 && errno != EINTR, get_revents, &fds);
    if (fds[0].revents)
        return true;  // the bridge stops

    uint64_t count;
    if (read(user.queue_fd, &count, sizeof count) < 0 && errno != EAGAIN)
        fprintf(stderr, "devsim: user-mode network: %s\n", strerror(errno));
    std::deque<std::vector<uint8_t>> sent;
    {
        std::lock_guard<std::mutex> hold(user.queue_lock);
        sent.swap(user.to_slirp);
    }
    for (const std::vector<uint8_t> &frame : sent) {
        passive_forward_watch(frame);
        slirp_input(user.slirp, frame.data(), (int)frame.size());
    }
    fire_timers();

    std::vector<std::vector<uint8_t>> received;
    received.swap(user.to_device);
    for (const std::vector<uint8_t> &frame : received)
        net_offer(frame.data(), (uint32_t)frame.size(), NET_RECEIVE_LIMIT);
    return true;
}

static void slirp_send(const uint8_t *frame, uint16_t length)
{
    {
        std::lock_guard<std::mutex> hold(user.queue_lock);
        if (user.to_slirp.size() >= SLIRP_QUEUE_LIMIT)
            return;
        user.to_slirp.emplace_back(frame, frame + length);
    }
    uint64_t one = 1;
    if (write(user.queue_fd, &one, sizeof one) < 0 && errno != EAGAIN)
        fprintf(stderr, "devsim: user-mode network: %s\n", strerror(errno));
}

static void slirp_close(void)
{
    user.passive_port = 0;  // its forward goes with the network
    {
        std::lock_guard<std::mutex> hold(user.listening_lock);
        user.listening.clear();
    }
    slirp_cleanup(user.slirp);
    user.slirp = nullptr;
    close(user.queue_fd);
    user.queue_fd = -1;
    std::lock_guard<std::mutex> hold(user.queue_lock);
    user.to_slirp.clear();
    user.to_device.clear();
}

const NetBackend net_user_backend = {"user", slirp_open, slirp_receive, slirp_send, slirp_close};
