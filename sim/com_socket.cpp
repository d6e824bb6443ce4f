// Serial lines over sockets: listeners on the loopback address or in the
// file system, one client at a time.
#include "sim/com_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Connections a listener queues while the device has not bound its UART.
#define COM_SOCKET_BACKLOG 4

// One byte of sun_path is kept for the terminating zero; on Linux that leaves 108 - 1 = 107.
static const size_t unix_path_max = sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1;

static struct sockaddr_in tcp_address(const std::string &host, uint16_t port)
{
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

// The path must be no longer than unix_path_max, as com_socket_parse_unix ensures, because the
// copy has no bound of its own. The zeroed structure supplies the terminating zero.
static struct sockaddr_un unix_address(const std::string &path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    return address;
}

bool com_socket_parse_tcp(const std::string &text, std::string &host, uint16_t &port,
                          std::string &why)
{
    // The last colon separates the port. "tcp:4001" has it at 3 and "tcp::4001" at 4, so colon <=
    // 4 catches both a missing and an empty host.
    size_t colon = text.rfind(':');
    if (text.compare(0, 4, "tcp:") != 0 || colon <= 4) {
        why = "not tcp:127.0.0.1:PORT";
        return false;
    }
    host = text.substr(4, colon - 4);
    std::string number = text.substr(colon + 1);
    char *end = nullptr;
    unsigned long value = strtoul(number.c_str(), &end, 10);
    // strtoul takes an empty text as 0 and accepts a sign, so both are refused by hand. A number
    // too large for it comes back as ULONG_MAX and fails the range test.
    if (number.empty() || *end || number[0] == '-' || number[0] == '+' || value > 65535) {
        why = "'" + number + "' is not a port number (0 to 65535)";
        return false;
    }
    struct in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        why = "'" + host + "' is not an IPv4 address (a COM port listens on 127.0.0.1)";
        return false;
    }
    // Whoever reaches the line drives the device's command line: it stays
    // on this machine, as the network's forwards do.
    if ((ntohl(address.s_addr) >> 24) != 127) {
        why = host + " is not a loopback address: a COM port listens on 127.0.0.1 only";
        return false;
    }
    port = (uint16_t)value;
    return true;
}

bool com_socket_parse_unix(const std::string &text, std::string &path, std::string &why)
{
    if (text.compare(0, 5, "unix:") != 0 || text.size() == 5) {
        why = "no socket path after 'unix:'";
        return false;
    }
    path = text.substr(5);
    if (path.size() > unix_path_max) {
        why = "the socket path is longer than a unix socket's 107 characters";
        return false;
    }
    return true;
}

bool com_socket_check_tcp(const std::string &host, uint16_t port, std::string &why)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    struct sockaddr_in address = tcp_address(host, port);
    // A trial bind with the same SO_REUSEADDR as com_socket_listen_tcp, so that both judge the
    // port alike: old connections in TIME_WAIT do not make it look taken.
    bool free = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                bind(fd, (struct sockaddr *)&address, sizeof address) == 0;
    // errno is read before the close below, which may change it.
    if (!free)
        why = "cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno) +
              (errno == EADDRINUSE ? " (choose another port)" : "");
    if (fd >= 0)
        close(fd);
    return free;
}

// Whether a program accepts connections on the socket file.
static bool someone_listens(const std::string &path)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = unix_address(path);
    // A socket file whose listener has gone refuses the connection, so connect succeeds only while
    // a program listens.
    bool listening = probe >= 0 && connect(probe, (struct sockaddr *)&address, sizeof address) == 0;
    if (probe >= 0)
        close(probe);
    return listening;
}

bool com_socket_check_unix(const std::string &path, std::string &why)
{
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is refused even when it points to a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = "it exists and is not a socket";
            return false;
        }
        if (someone_listens(path)) {
            why = "another program listens on it";
            return false;
        }
        return true;  // left by a run that was killed: taken over
    }
    size_t slash = path.find_last_of('/');
    // The slash is kept so that the root directory works: "/line" gives "/", "run/line" gives
    // "run/" and "line" gives ".".
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        why = "no socket can be made in " + directory + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool com_socket_listen_tcp(char name, const std::string &host, uint16_t port, ComSocket &s)
{
    // Non-blocking because com_socket_accept calls accept4 until it fails; a blocking listener
    // would hold the program there.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    struct sockaddr_in address = tcp_address(host, port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(fd, COM_SOCKET_BACKLOG) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot listen on tcp:%s:%u: %s; the UART stays unbound\n",
                name, host.c_str(), port, strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    // The old contents of s are overwritten without being closed, so a caller passes one that
    // holds no descriptors.
    s = ComSocket();
    s.listener = fd;
    return true;
}

bool com_socket_listen_unix(char name, const std::string &path, ComSocket &s)
{
    struct stat st;
    // bind fails on a path that exists, so a stale socket has to go first. A file of another kind,
    // or a socket with a live listener, is kept and makes the bind below fail.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !someone_listens(path))
        unlink(path.c_str());  // a stale socket of a run that was killed
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un address = unix_address(path);
    // The socket file is the user's alone: whoever connects types into the
    // device's command line.
    mode_t saved = umask(0177);
    // bind creates the file, with 0777 less the mask 0177, which is 0600. The mask belongs to the
    // whole process and is put back right after.
    bool bound = fd >= 0 && bind(fd, (struct sockaddr *)&address, sizeof address) == 0;
    umask(saved);
    if (!bound || listen(fd, COM_SOCKET_BACKLOG) != 0 || stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot listen on unix:%s: %s; the UART stays unbound\n",
                name, path.c_str(), strerror(errno));
        // Only a file that this bind made is removed; after a failed bind the path belongs to
        // someone else.
        if (bound)
            unlink(path.c_str());
        if (fd >= 0)
            close(fd);
        return false;
    }
    s = ComSocket();
    s.listener = fd;
    s.file = path;
    // Device and inode identify the file made here, so that com_socket_close can tell it from a
    // later one at the same path.
    s.file_device = st.st_dev;
    s.file_inode = st.st_ino;
    return true;
}

// A descriptor number from the environment proves nothing about what is behind it. getsockopt
// fails on anything but a socket, and SO_ACCEPTCONN is 0 for a socket that does not listen.
static bool listens(int fd, int family)
{
    int accepting = 0, domain = 0;
    socklen_t length = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting)
        return false;
    length = sizeof domain;
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == family;
}

// The descriptors survived the restart without FD_CLOEXEC; from now on no
// program this one starts gets them.
static void adopt(int listener, int client, ComSocket &s)
{
    s = ComSocket();
    s.listener = listener;
    fcntl(listener, F_SETFD, FD_CLOEXEC);
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    // A client descriptor that is not open counts as no client, and the line starts free.
    if (client >= 0 && fcntl(client, F_GETFD) >= 0) {
        s.client = client;
        fcntl(client, F_SETFD, FD_CLOEXEC);
        fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
    }
}

bool com_socket_adopt_tcp(uint16_t port, int listener, int client, ComSocket &s)
{
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    // Port 0 on the command line matches whatever port the kernel chose for the earlier start, so
    // clients find it unchanged. On false the descriptors are neither changed nor closed and stay
    // with the caller.
    if (!listens(listener, AF_INET) ||
        getsockname(listener, (struct sockaddr *)&address, &length) != 0 ||
        (port != 0 && ntohs(address.sin_port) != port))
        return false;
    adopt(listener, client, s);
    return true;
}

bool com_socket_adopt_unix(const std::string &path, int listener, int client, ComSocket &s)
{
    struct sockaddr_un address = {};
    socklen_t length = sizeof address;
    struct stat st;
    // The path is compared as text with the one given to bind, so another spelling of the same
    // file does not match. The file must still exist, because its identity is recorded again
    // below.
    if (!listens(listener, AF_UNIX) ||
        getsockname(listener, (struct sockaddr *)&address, &length) != 0 ||
        path != address.sun_path || stat(path.c_str(), &st) != 0)
        return false;
    adopt(listener, client, s);
    s.file = path;
    s.file_device = st.st_dev;
    s.file_inode = st.st_ino;
    return true;
}

std::string com_socket_address(const ComSocket &s)
{
    if (!s.file.empty())
        return "unix:" + s.file;
    // The port is asked of the kernel, not remembered, because a listener made with port 0 learns
    // its number only at bind.
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (s.listener < 0 || getsockname(s.listener, (struct sockaddr *)&address, &length) != 0)
        return "tcp:?";
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return "tcp:" + std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

void com_socket_accept(char name, ComSocket &s)
{
    if (s.listener < 0)
        return;
    int fd;
    // Empties the queue until accept4 fails, normally because nobody waits any more. With three
    // waiting on a free line, the first gets it and the other two are refused.
    while ((fd = accept4(s.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        if (s.client < 0) {
            s.client = fd;
            continue;
        }
        char refusal[96];
        int n = snprintf(refusal, sizeof refusal,
                         "devsim: COM%c has a client already; try again when it has left\r\n",
                         name);
        // MSG_NOSIGNAL keeps a client that has already left from raising SIGPIPE, and MSG_DONTWAIT
        // keeps a slow one from holding up the device.
        send(fd, refusal, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
    }
}

void com_socket_drop_client(ComSocket &s)
{
    if (s.client >= 0)
        close(s.client);
    s.client = -1;
}

void com_socket_close(ComSocket &s)
{
    com_socket_drop_client(s);
    if (s.listener >= 0)
        close(s.listener);
    struct stat st;
    // Only while it is still ours: another program may have taken the path.
    if (!s.file.empty() && stat(s.file.c_str(), &st) == 0 && st.st_dev == s.file_device &&
        st.st_ino == s.file_inode)
        unlink(s.file.c_str());
    // With the descriptors back at -1 and the file name empty, a second close does nothing.
    s = ComSocket();
}
