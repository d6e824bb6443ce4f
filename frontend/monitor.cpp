#include "frontend/monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "frontend/host_loop.h"
#include "frontend/monitor_commands.h"
#include "frontend/tick_clock.h"

namespace {

// Replies a client does not read are kept up to this much; beyond it the
// client is dropped rather than the program's memory.
const size_t OUTPUT_LIMIT = 16 << 20;
const int CLOSE_FLUSH_MS = 1000;

int listen_fd = -1;
int client_fd = -1;
// Clients refused while another is served: kept until they hang up (or for
// a while), so that closing on their unread request does not reset the
// connection before they have read why.
struct Refused {
    int fd;
    std::chrono::steady_clock::time_point until;
};
std::vector<Refused> refused;
const size_t REFUSED_KEPT = 8;
const auto REFUSED_LINGER = std::chrono::seconds(2);
std::string input;         // received, not yet a whole line
bool discarding = false;   // inside a line that went over the limit
bool input_ended = false;  // the client sends no more; it still gets its replies
std::string output;        // to be written to the client
std::string socket_path;   // the unix socket file we made
dev_t socket_device;
ino_t socket_inode;

// Events from other threads; the pipe wakes the main thread's poll.
std::mutex event_lock;
std::vector<std::string> events;
std::atomic<bool> events_waiting{false};  // spares the lock on every tick
int wake_pipe[2] = {-1, -1};

void remove_socket_file()
{
    if (socket_path.empty())
        return;
    struct stat st;
    // Only while it is still ours: another program may have taken the path.
    if (stat(socket_path.c_str(), &st) == 0 && st.st_dev == socket_device &&
        st.st_ino == socket_inode)
        unlink(socket_path.c_str());
    socket_path.clear();
}

bool parse_loopback(const std::string &host, std::string &error)
{
    struct in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        error = "'" + host + "' is not an IPv4 address (the monitor listens on 127.0.0.1)";
        return false;
    }
    if ((ntohl(address.s_addr) >> 24) != 127) {
        error = host + " is not a loopback address: the monitor listens on 127.0.0.1 only";
        return false;
    }
    return true;
}

// A socket file left by a run that was killed is replaced; one that a
// program listens on, or a file of another kind, is left alone.
bool unix_path_free(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        fprintf(stderr, "devsim: --monitor: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    bool listening = probe >= 0 && connect(probe, (struct sockaddr *)&address, sizeof address) == 0;
    if (probe >= 0)
        close(probe);
    if (listening) {
        fprintf(stderr, "devsim: --monitor: another program listens on %s\n", path.c_str());
        return false;
    }
    unlink(path.c_str());
    return true;
}

int unix_listen(const std::string &path)
{
    if (!unix_path_free(path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    // The socket file is the user's alone: whoever connects drives the board
    // and writes files as the user.
    mode_t saved = umask(077);
    bool bound = fd >= 0 && bind(fd, (struct sockaddr *)&address, sizeof address) == 0;
    umask(saved);
    struct stat st;
    if (!bound || listen(fd, 4) != 0 || stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "devsim: --monitor: cannot listen on %s: %s\n", path.c_str(),
                strerror(errno));
        if (bound)
            unlink(path.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    socket_path = path;
    socket_device = st.st_dev;
    socket_inode = st.st_ino;
    std::atexit(remove_socket_file);
    fprintf(stderr, "devsim: monitor on unix:%s\n", path.c_str());
    return fd;
}

int tcp_listen(const std::string &host, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&address, &length) != 0) {
        fprintf(stderr, "devsim: --monitor: cannot listen on %s:%u: %s\n", host.c_str(), port,
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    fprintf(stderr, "devsim: monitor on tcp:%s:%u\n", host.c_str(), ntohs(address.sin_port));
    return fd;
}

void client_close()
{
    if (client_fd < 0)
        return;
    close(client_fd);
    client_fd = -1;
    input.clear();
    output.clear();
    discarding = false;
    input_ended = false;
    monitor_client_gone();
}

// Writes what the socket takes now; the rest waits for the next poll.
void flush_output()
{
    while (client_fd >= 0 && !output.empty()) {
        ssize_t n = send(client_fd, output.data(), output.size(), MSG_NOSIGNAL);
        if (n > 0) {
            output.erase(0, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            client_close();  // the client went away
        }
    }
}

void send_events()
{
    if (!events_waiting)
        return;
    std::vector<std::string> taken;
    {
        std::lock_guard<std::mutex> hold(event_lock);
        taken.swap(events);
        events_waiting = false;
    }
    for (const std::string &line : taken)
        monitor_send(line);
}

void accept_client()
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    if (client_fd >= 0) {
        std::string refusal = monitor_error_line("the monitor has a client already; one at a time");
        (void)!send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        if (refused.size() < REFUSED_KEPT)
            refused.push_back({fd, std::chrono::steady_clock::now() + REFUSED_LINGER});
        else
            close(fd);
        return;
    }
    client_fd = fd;
}

// Reads and drops what refused clients send; closes them once they hang up
// or their time is over.
void tend_refused(bool readable)
{
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < refused.size();) {
        char drain[4096];
        ssize_t n = 1;
        while (readable && (n = recv(refused[i].fd, drain, sizeof drain, MSG_DONTWAIT)) > 0) {
        }
        bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (gone || now >= refused[i].until) {
            close(refused[i].fd);
            refused.erase(refused.begin() + (long)i);
        } else {
            i++;
        }
    }
}

// Runs the whole lines received, in order, until one leaves its reply
// outstanding: the lines after it wait for that reply.
void run_lines()
{
    size_t start = 0;
    while (client_fd >= 0 && !monitor_reply_pending()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            break;
        if (discarding) {
            discarding = false;  // the end of the line that was too long
        } else {
            std::string line = input.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") != std::string::npos) {
                send_events();  // what happened before the request comes first
                std::string reply = monitor_request(line);
                if (!reply.empty())
                    monitor_send(reply);
                if (client_fd < 0)
                    return;  // dropped for not reading its replies
            }
        }
        start = end + 1;
    }
    input.erase(0, start);
    // While lines are held back for a reply nothing more is read, so what
    // waits stays small; otherwise input is one incomplete line.
    if (input.find('\n') != std::string::npos)
        return;
    if (!discarding && input.size() > MONITOR_LINE_LIMIT) {
        monitor_send(monitor_error_line("the request line is longer than " +
                                        std::to_string(MONITOR_LINE_LIMIT) + " bytes"));
        discarding = true;
    }
    if (discarding)
        input.clear();
}

void read_client()
{
    char buffer[16384];
    for (;;) {
        ssize_t n = recv(client_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            input.append(buffer, (size_t)n);
            run_lines();
            if (client_fd < 0 || monitor_reply_pending())
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            input_ended = true;  // closed once the lines sent are answered
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            client_close();
        return;
    }
}

// One poll of the sockets and of what ends the host's sleep through ticks,
// waiting up to timeout_ns (-1: no limit), and what it found. Anything that
// reaches the device finds it caught up with the clock: woke tells the wait.
bool woke = false;
std::vector<struct pollfd> fds;

void serve(int64_t timeout_ns)
{
    if (!input.empty() && host_wake_up())
        woke = true;  // the lines below reach the device
    run_lines();  // lines held back by a reply that has come since
    flush_output();
    if (input_ended && !monitor_reply_pending() && output.empty())
        client_close();  // every line it sent is answered
    if (monitor_reply_pending())
        timeout_ns = 0;
    fds.assign({{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}, {client_fd, 0, 0}});
    if (client_fd >= 0) {
        // A client whose reply is outstanding is read later; its hang-up
        // still shows.
        fds[2].events = monitor_reply_pending() || input_ended ? 0 : POLLIN;
        if (!output.empty())
            fds[2].events |= POLLOUT;
    }
    size_t host_first = fds.size();
    host_wake_fds(fds);
    size_t refused_first = fds.size();
    for (const Refused &r : refused)
        fds.push_back({r.fd, POLLIN, 0});
    const int64_t refused_check_ns = 100 * 1000000;
    if (!refused.empty() && (timeout_ns < 0 || timeout_ns > refused_check_ns))
        timeout_ns = refused_check_ns;  // their time runs out
    timespec timeout = {(time_t)(timeout_ns / 1000000000), (long)(timeout_ns % 1000000000)};
    int ready = ppoll(fds.data(), fds.size(), timeout_ns < 0 ? nullptr : &timeout, nullptr);
    bool refused_readable = false;
    for (size_t i = refused_first; i < fds.size(); i++)
        refused_readable = refused_readable || fds[i].revents;
    tend_refused(refused_readable);
    if (ready <= 0)
        return;
    // A client, its request or a host input: the device catches up first.
    // Writing replies and events needs no device.
    bool input = (fds[0].revents & POLLIN) || (fds[2].revents & (POLLIN | POLLHUP | POLLERR));
    for (size_t i = host_first; i < refused_first; i++)
        input = input || fds[i].revents;
    if (input && host_wake_up())
        woke = true;
    if (fds[1].revents & POLLIN) {
        char drain[256];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    send_events();
    if (client_fd >= 0 && input_ended && (fds[2].revents & (POLLHUP | POLLERR)))
        client_close();  // gone altogether: nobody reads the replies
    else if (client_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
        read_client();
    if (fds[0].revents & POLLIN)
        accept_client();
    flush_output();
}

int milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

bool tick_now()
{
    flush_output();
    return true;
}

}  // namespace

bool monitor_parse_address(const char *text, MonitorAddress &address, std::string &error)
{
    std::string value = text;
    address = MonitorAddress();
    if (value.rfind("unix:", 0) == 0) {
        address.kind = MonitorAddress::UNIX;
        address.path = value.substr(5);
        if (address.path.empty()) {
            error = "no socket path after 'unix:'";
            return false;
        }
        if (address.path.size() >= sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
            error = "the socket path is longer than a unix socket's 107 characters";
            return false;
        }
        return true;
    }
    if (value.rfind("tcp:", 0) == 0) {
        size_t colon = value.rfind(':');
        address.kind = MonitorAddress::TCP;
        address.host = value.substr(4, colon > 4 ? colon - 4 : 0);
        std::string port = value.substr(colon + 1);
        char *end = nullptr;
        unsigned long number = strtoul(port.c_str(), &end, 10);
        if (colon <= 4 || port.empty() || *end || port[0] == '-' || number > 65535) {
            error = "not tcp:127.0.0.1:PORT";
            return false;
        }
        address.port = (uint16_t)number;
        return parse_loopback(address.host, error);
    }
    error = "neither unix:PATH nor tcp:127.0.0.1:PORT";
    return false;
}

bool monitor_open(const MonitorAddress &address)
{
    if (address.kind == MonitorAddress::NONE)
        return true;
    listen_fd = address.kind == MonitorAddress::UNIX ? unix_listen(address.path)
                                                     : tcp_listen(address.host, address.port);
    if (listen_fd < 0)
        return false;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "devsim: --monitor: %s\n", strerror(errno));
        return false;
    }
    monitor_commands_start();
    return true;
}

bool monitor_active()
{
    return listen_fd >= 0;
}

bool monitor_wait()
{
    std::chrono::steady_clock::time_point start;
    bool served = false;
    for (;;) {
        send_events();
        if (host_stop_requested()) {
            host_wake_up();
            flush_output();
            return false;
        }
        bool ended = host_device_end() != RUN_GOING;
        if (ended)
            monitor_step_cancel();
        HostSpeed speed = host_speed();
        if (!ended && speed == SPEED_PAUSED && monitor_step_take())
            return tick_now();
        if (!ended && speed == SPEED_FAST && served)
            return tick_now();
        int64_t left;
        if (!ended && speed == SPEED_REALTIME) {
            left = host_next_wake_ns() - tick_clock_now_ns();
        } else {
            if (!served)
                start = std::chrono::steady_clock::now();  // not needed while stepping
            left = speed == SPEED_FAST && !ended
                       ? 0
                       : (int64_t)(HOST_TICK_MS - milliseconds_since(start)) * 1000000;
        }
        if (served && left <= 0) {
            if (host_wake_up())
                return false;  // the ticks slept through have run
            return !ended && speed == SPEED_REALTIME ? tick_now() : false;
        }
        serve(left > 0 ? left : 0);
        served = true;
        if (woke) {
            woke = false;
            flush_output();
            return false;  // what woke the loop is taken in the next pass
        }
    }
}

void monitor_send(const std::string &line)
{
    if (client_fd < 0)
        return;
    output += line;
    output += '\n';
    if (output.size() > OUTPUT_LIMIT) {
        fprintf(stderr, "devsim: monitor: the client reads nothing; it is disconnected\n");
        client_close();
    }
}

void monitor_queue_event(std::string line)
{
    {
        std::lock_guard<std::mutex> hold(event_lock);
        events.push_back(std::move(line));
        events_waiting = true;
    }
    if (wake_pipe[1] >= 0)
        (void)!write(wake_pipe[1], "", 1);
}

void monitor_close(int exit_code)
{
    if (listen_fd < 0)
        return;
    send_events();
    monitor_commands_end(exit_code);
    auto start = std::chrono::steady_clock::now();
    flush_output();
    while (client_fd >= 0 && !output.empty() && milliseconds_since(start) < CLOSE_FLUSH_MS) {
        struct pollfd writable = {client_fd, POLLOUT, 0};
        poll(&writable, 1, CLOSE_FLUSH_MS);
        flush_output();
    }
    client_close();
    for (const Refused &r : refused)
        close(r.fd);
    refused.clear();
    close(listen_fd);
    listen_fd = -1;
    remove_socket_file();
}
