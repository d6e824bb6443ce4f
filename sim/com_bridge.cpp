// The serial bridge between the simulated UARTs and host endpoints.
#include "sim/com_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/com_handover.h"
#include "sim/com_rate.h"
#include "sim/com_socket.h"

#ifndef DEVSIM_COM_PORTS
#define DEVSIM_COM_PORTS "110"
#endif

static constexpr bool com_ports_valid(const char *ports)
{
    for (int i = 0; i < SIM_UART_COUNT; i++)
        if (ports[i] < '0' || ports[i] > '9')
            return false;
    return ports[SIM_UART_COUNT] == 0;
}
static_assert(com_ports_valid(DEVSIM_COM_PORTS), "DEVSIM_COM_PORTS: one digit per UART");

const char com_port_of_uart[SIM_UART_COUNT] = {DEVSIM_COM_PORTS[0], DEVSIM_COM_PORTS[1],
                                               DEVSIM_COM_PORTS[2]};

namespace {

struct Port {
    ComEndpoint endpoint;
    bool open = false;  // the pty is made, the tty opened, the terminal set up
    int in = -1;        // where received bytes come from
    int out = -1;       // where transmitted bytes go
    int line = -1;      // the tty whose termios carries the line settings
    std::string slave_path;
    std::string link;  // the link made to the pty
    int owner = -1;    // the UART holding the port
    // stdio on a terminal with job control: its input is read while this
    // job is in the foreground.
    bool follows_terminal = false;
    bool out_is_terminal = false;  // stdio: standard output is a terminal
    ComSocket socket;  // TCP, UNIX: the listener and its client (in and out)
    int console = -1;  // WINDOW: the window's end of the line
    bool kept = false;  // left open for the next start (--reboot)
    uint32_t baud = 0;  // the line as the device last set it
    uint16_t settings = 0;
};

bool is_socket(const Port &p)
{
    return p.endpoint.kind == ComEndpoint::TCP || p.endpoint.kind == ComEndpoint::UNIX;
}

// By COM port digit.
Port ports[10];
int uart_port[SIM_UART_COUNT] = {-1, -1, -1};

// The terminal of stdin: its own settings, kept while it is in raw mode,
// and the raw ones made from them.
struct termios terminal_saved;
struct termios terminal_raw;
volatile sig_atomic_t terminal_is_raw = 0;
// Set by SIGCONT: the stopped job was continued, as the foreground job
// (fg: the shell has put its own settings back meanwhile) or in the
// background (bg); the next read looks who holds the terminal now.
volatile sig_atomic_t terminal_continued = 0;
// The device's output on the terminal ended inside a line, so the shell's
// prompt would follow it there: the run ends it.
volatile sig_atomic_t terminal_line_open = 0;

}  // namespace

// --- leaving: the terminal and the links are put back on every way out ---

// Async-signal-safe: also the fatal signals' way out.
static void terminal_restore()
{
    if (terminal_is_raw) {
        // From the background the shell holds the terminal with its own
        // settings, and setting them would stop this job (SIGTTOU).
        pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground == -1 || foreground == getpgrp())
            tcsetattr(STDIN_FILENO, TCSANOW, &terminal_saved);
        terminal_is_raw = 0;
    }
    if (terminal_line_open) {
        terminal_line_open = 0;
        if (write(STDOUT_FILENO, "\n", 1) < 0) {
            // nothing more to do on the way out
        }
    }
}

// Removes a link only while it still points at our pty.
static void link_remove(Port &p)
{
    if (p.link.empty())
        return;
    char target[PATH_MAX];
    ssize_t n = readlink(p.link.c_str(), target, sizeof target - 1);
    if (n >= 0) {
        target[n] = 0;
        if (p.slave_path == target)
            unlink(p.link.c_str());
    }
    p.link.clear();
}

static void on_fatal_signal(int signal_number)
{
    terminal_restore();
    for (Port &p : ports) {
        if (!p.link.empty())
            unlink(p.link.c_str());
        if (!p.socket.file.empty())
            unlink(p.socket.file.c_str());
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered with the default action once the handler returns
}

static void on_continue(int)
{
    terminal_continued = 1;
}

// Signals that would end the program without our exit handlers. Those the
// program handles itself (SIGINT and SIGTERM end the run normally) are left
// alone.
static void exit_handlers_install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(com_shutdown);
    static const int fatal[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGILL,
                                SIGABRT, SIGBUS, SIGFPE, SIGSEGV};
    for (int s : fatal) {
        struct sigaction current;
        if (sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

// --- endpoints ---------------------------------------------------------------

// The terminal as a serial line: bytes as typed, no echo, no line editing.
// Ctrl-C still ends the run; output processing stays, so messages on stderr
// keep their line ends. Set again after the job was stopped and continued in
// the foreground, when the shell has put its own settings back meanwhile.
static void terminal_make_raw(char name)
{
    if (!terminal_is_raw) {
        if (tcgetattr(STDIN_FILENO, &terminal_saved) != 0) {
            fprintf(stderr, "devsim: COM%c: cannot read the terminal settings: %s\n", name,
                    strerror(errno));
            return;
        }
        struct termios t = terminal_saved;
        t.c_iflag &= (tcflag_t)~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                 IXON | IXOFF);
        t.c_lflag &= (tcflag_t)~(ECHO | ECHONL | ICANON | IEXTEN);
        t.c_cc[VSUSP] = _POSIX_VDISABLE;  // a stopped job would leave the terminal raw
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        terminal_raw = t;
    }
    exit_handlers_install();
    terminal_is_raw = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &terminal_raw) != 0) {
        terminal_is_raw = 0;
        fprintf(stderr, "devsim: COM%c: cannot put the terminal in raw mode: %s\n", name,
                strerror(errno));
    }
}

// The terminal's input is read while this job is the terminal's foreground
// job: reading or setting it from the background would stop the job
// (SIGTTIN, SIGTTOU) and hold the device with it. A job started in the
// background reads it once fg has brought it forward; one sent to the
// background leaves it to the shell.
static void terminal_follow(Port &p, char name, bool at_open)
{
    if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        terminal_make_raw(name);
        p.in = STDIN_FILENO;
        return;
    }
    // The shell holds the terminal now, with its own settings.
    terminal_is_raw = 0;
    p.in = -1;
    if (at_open)
        fprintf(stderr,
                "devsim: COM%c: not the terminal's foreground job; the terminal is read once it "
                "is (fg)\n",
                name);
}

static bool stdio_open(Port &p, char name)
{
    signal(SIGPIPE, SIG_IGN);  // a closed output pipe must not end the run
    p.in = STDIN_FILENO;
    p.out = STDOUT_FILENO;
    p.out_is_terminal = isatty(STDOUT_FILENO);
    if (p.out_is_terminal)
        exit_handlers_install();  // a line left open is ended on every way out
    if (!isatty(STDIN_FILENO))
        return true;
    if (tcgetpgrp(STDIN_FILENO) == -1) {
        terminal_make_raw(name);  // not the controlling terminal: no jobs to follow
    } else {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_continue;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGCONT, &action, nullptr);
        p.follows_terminal = true;
        terminal_follow(p, name, true);
    }
    return true;
}

static void link_make(Port &p, char name)
{
    const std::string &link = p.endpoint.path;
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "devsim: COM%c: %s exists and is not a symbolic link; no link made\n",
                    name, link.c_str());
            return;
        }
        unlink(link.c_str());  // left over from an earlier run
    }
    if (symlink(p.slave_path.c_str(), link.c_str()) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot link %s to %s: %s\n", name, link.c_str(),
                p.slave_path.c_str(), strerror(errno));
        return;
    }
    p.link = link;
}

// A pty made now or kept from the start before a restart (the client on
// its slave side never sees the line go away).
static void pty_take(Port &p, char name, int master, int slave, const char *path, bool kept)
{
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    p.in = p.out = master;
    p.line = slave;
    p.slave_path = path;
    exit_handlers_install();
    if (!p.endpoint.path.empty())
        link_make(p, name);
    const char *how = kept ? ", kept across the restart" : "";
    if (p.link.empty())
        fprintf(stderr, "devsim: COM%c is %s%s\n", name, path, how);
    else
        fprintf(stderr, "devsim: COM%c is %s (%s)%s\n", name, path, p.link.c_str(), how);
}

static bool pty_open(Port &p, char name)
{
    int master, slave;
    char path[256];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot make a pty: %s; the UART stays unbound\n", name,
                strerror(errno));
        return false;
    }
    // The slave stays open here, so the line is up before and between
    // clients; raw at once, so that nothing is echoed back to the device.
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    pty_take(p, name, master, slave, path, false);
    return true;
}

// The pty an earlier start handed over, when it is still a pty pair.
static bool pty_adopt(Port &p, char name, int master, int slave)
{
    char path[256];
    if (!isatty(master) || slave < 0 || !isatty(slave) ||
        ptsname_r(master, path, sizeof path) != 0)
        return false;
    pty_take(p, name, master, slave, path, true);
    return true;
}

static bool socket_open(Port &p, char name)
{
    const ComEndpoint &e = p.endpoint;
    bool listening = e.kind == ComEndpoint::TCP
                         ? com_socket_listen_tcp(name, e.host, e.tcp_port, p.socket)
                         : com_socket_listen_unix(name, e.path, p.socket);
    if (!listening)
        return false;
    exit_handlers_install();
    fprintf(stderr, "devsim: COM%c listens on %s\n", name,
            com_socket_address(p.socket).c_str());
    return true;
}

static bool socket_adopt(Port &p, char name, int listener, int client)
{
    const ComEndpoint &e = p.endpoint;
    bool taken = e.kind == ComEndpoint::TCP
                     ? com_socket_adopt_tcp(e.tcp_port, listener, client, p.socket)
                     : com_socket_adopt_unix(e.path, listener, client, p.socket);
    if (!taken)
        return false;
    exit_handlers_install();
    p.in = p.out = p.socket.client;
    fprintf(stderr, "devsim: COM%c listens on %s, kept across the restart%s\n", name,
            com_socket_address(p.socket).c_str(),
            p.socket.client >= 0 ? " with its client" : "");
    return true;
}

// The window's console and the bridge at the two ends of one socket pair.
static bool console_open(Port &p, char name)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot make the window's console: %s\n", name,
                strerror(errno));
        return false;
    }
    p.in = p.out = ends[0];
    p.console = ends[1];
    return true;
}

static const char *handover_kind(ComEndpoint::Kind kind)
{
    switch (kind) {
    case ComEndpoint::PTY:
        return "pty";
    case ComEndpoint::TCP:
        return "tcp";
    case ComEndpoint::UNIX:
        return "unix";
    default:
        return nullptr;
    }
}

// What an earlier start handed over for this port; false leaves the port
// to be opened anew.
static bool port_adopt(Port &p, char name)
{
    const char *kind = handover_kind(p.endpoint.kind);
    int first = -1, second = -1;
    if (!kind || !com_handover_take(name, kind, first, second))
        return false;
    bool taken = p.endpoint.kind == ComEndpoint::PTY ? pty_adopt(p, name, first, second)
                                                     : socket_adopt(p, name, first, second);
    if (!taken) {
        for (int fd : {first, second})
            if (fd >= 0)
                close(fd);
        return false;
    }
    p.open = true;
    return true;
}

static bool device_open(Port &p, char name)
{
    const char *path = p.endpoint.path.c_str();
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "devsim: COM%c: cannot open %s: %s; the UART stays unbound\n", name, path,
                strerror(errno));
        return false;
    }
    if (!isatty(fd)) {
        fprintf(stderr, "devsim: COM%c: %s is not a terminal device; the UART stays unbound\n",
                name, path);
        close(fd);
        return false;
    }
    ioctl(fd, TIOCEXCL);  // exclusive, as a COM port is
    p.in = p.out = p.line = fd;
    return true;
}

static bool port_open(Port &p, char name)
{
    bool opened = false;
    switch (p.endpoint.kind) {
    case ComEndpoint::STDIO:
        opened = stdio_open(p, name);
        break;
    case ComEndpoint::PTY:
        opened = pty_open(p, name);
        break;
    case ComEndpoint::DEVICE:
        opened = device_open(p, name);
        break;
    case ComEndpoint::TCP:
    case ComEndpoint::UNIX:
        opened = socket_open(p, name);
        break;
    case ComEndpoint::WINDOW:
        opened = console_open(p, name);
        break;
    case ComEndpoint::NONE:
        break;
    }
    p.open = opened;
    return opened;
}

static void port_close(Port &p)
{
    if (p.endpoint.kind == ComEndpoint::STDIO) {
        terminal_restore();
    } else if (is_socket(p)) {
        com_socket_close(p.socket);  // p.in is its client
    } else {
        if (p.in >= 0)
            close(p.in);
        if (p.line >= 0 && p.line != p.in)
            close(p.line);
        if (p.console >= 0)
            close(p.console);
    }
    link_remove(p);
    if (p.owner >= 0)
        uart_port[p.owner] = -1;
    p.open = false;
    p.kept = false;
    p.in = p.out = p.line = p.console = -1;
    p.owner = -1;
    p.follows_terminal = false;
    p.slave_path.clear();
}

static char port_name(const Port &p)
{
    return (char)('0' + (&p - ports));
}

// A read or write error: a tty that went away is closed (the next
// configuration tries it again); the terminal's side that failed is dropped.
static void port_failed(Port &p, bool reading, int error)
{
    if (is_socket(p)) {
        // The client went away (or was cut): the line waits for the next.
        com_socket_drop_client(p.socket);
        p.in = p.out = -1;
        return;
    }
    char name = port_name(p);
    const char *what = reading ? "read" : "write";
    if (p.endpoint.kind == ComEndpoint::STDIO) {
        fprintf(stderr, "devsim: COM%c: standard %s: %s failed: %s; it is no longer used\n",
                name, reading ? "input" : "output", what, strerror(error));
        (reading ? p.in : p.out) = -1;
        p.follows_terminal &= !reading;
        return;
    }
    fprintf(stderr, "devsim: COM%c: %s failed: %s; the UART is unbound\n", name, what,
            strerror(error));
    port_close(p);
}

// --- line settings -------------------------------------------------------------

static const struct {
    uint32_t from;  // reported rates from here up
    uint32_t rate;
    speed_t speed;  // 0: no Bxxx constant
} port_rates[] = {
    {64000, 115200, B115200}, {44000, 57600, B57600}, {22000, 38400, B38400},
    {16000, 19200, B19200},   {12000, 14400, 0},      {5400, 9600, B9600},
    {2800, 4800, B4800},      {1400, 2400, B2400},    {800, 1200, B1200},
    {400, 600, B600},         {250, 300, B300},       {0, 110, B110},
};

uint32_t com_port_rate(uint32_t reported)
{
    if (reported > 115200)
        reported = 115200;
    for (const auto &r : port_rates)
        if (reported >= r.from)
            return r.rate;
    return 110;
}

static speed_t port_speed(uint32_t rate)
{
    for (const auto &r : port_rates)
        if (r.rate == rate)
            return r.speed;
    return 0;
}

// Rate, data bits, parity, stop bits and flow control from the settings
// word; otherwise the tty is a plain binary line, as a COM port is.
static void line_configure(Port &p, uint32_t baud, uint16_t settings)
{
    char name = port_name(p);
    struct termios t;
    if (tcgetattr(p.line, &t) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot read the line settings: %s\n", name,
                strerror(errno));
        return;
    }
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;  // modem status lines are not watched
    t.c_iflag &= (tcflag_t)~(IXON | IXOFF | IXANY);
    t.c_cflag &= (tcflag_t)~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= (settings & 0x0001) ? CS7 : CS8;
    // Odd wins over even, as in the UART itself, so both ends frame alike.
    if (settings & 0x0004)
        t.c_cflag |= PARENB | PARODD;
    else if (settings & 0x0002)
        t.c_cflag |= PARENB;
    if (settings & (0x0010 | 0x0008))
        t.c_cflag |= CSTOPB;  // 1.5 stop bits do not exist here; 2 suit any receiver
    if (settings & 0x0040)
        t.c_cflag |= CRTSCTS;  // output waits for CTS
    uint32_t rate = com_port_rate(baud);
    speed_t speed = port_speed(rate);
    if (speed) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    if (tcsetattr(p.line, TCSANOW, &t) != 0 || (!speed && !com_rate_set_other(p.line, rate)))
        fprintf(stderr, "devsim: COM%c: cannot set the line settings: %s\n", name,
                strerror(errno));
    if (p.endpoint.kind == ComEndpoint::DEVICE) {
        // With hardware flow control the RTS line is switched off.
        int rts = TIOCM_RTS;
        ioctl(p.line, (settings & 0x0040) ? TIOCMBIC : TIOCMBIS, &rts);
    }
}

// --- the interface -------------------------------------------------------------

bool com_parse_endpoint(const std::string &text, ComEndpoint &endpoint, std::string *why)
{
    ComEndpoint e;
    e.given = true;
    std::string reason;
    if (text.compare(0, 4, "tcp:") == 0) {
        e.kind = ComEndpoint::TCP;
        if (!com_socket_parse_tcp(text, e.host, e.tcp_port, reason)) {
            if (why)
                *why = reason;
            return false;
        }
    } else if (text.compare(0, 5, "unix:") == 0) {
        e.kind = ComEndpoint::UNIX;
        if (!com_socket_parse_unix(text, e.path, reason)) {
            if (why)
                *why = reason;
            return false;
        }
    } else if (text == "window") {
        e.kind = ComEndpoint::WINDOW;
    } else if (text == "stdio") {
        e.kind = ComEndpoint::STDIO;
    } else if (text == "none") {
        e.kind = ComEndpoint::NONE;
    } else if (text == "pty") {
        e.kind = ComEndpoint::PTY;
    } else if (text.compare(0, 4, "pty:") == 0 && text.size() > 4) {
        e.kind = ComEndpoint::PTY;
        e.path = text.substr(4);
    } else if (text.find('/') != std::string::npos) {
        e.kind = ComEndpoint::DEVICE;
        e.path = text;
    } else {
        return false;
    }
    endpoint = e;
    return true;
}

bool com_endpoint_check(char port, const ComEndpoint &endpoint, std::string &why)
{
    const std::string &path = endpoint.path;
    const char *kind = handover_kind(endpoint.kind);
    if (kind && com_handover_offered(port, kind))
        return true;  // ours, from before the restart
    if (endpoint.kind == ComEndpoint::TCP)
        return com_socket_check_tcp(endpoint.host, endpoint.tcp_port, why);
    if (endpoint.kind == ComEndpoint::UNIX)
        return com_socket_check_unix(path, why);
    if (endpoint.kind == ComEndpoint::DEVICE) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        bool terminal = fd >= 0 && isatty(fd);
        why = fd < 0 ? strerror(errno) : terminal ? "" : "not a terminal device";
        if (fd >= 0)
            close(fd);
        return terminal;
    }
    if (endpoint.kind != ComEndpoint::PTY || path.empty())
        return true;
    // A link left by an earlier run is replaced; anything else is not.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        why = "it exists and is not a symbolic link, so no link can be made there";
        return false;
    }
    size_t slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        why = "no link can be made in " + directory + ": " + strerror(errno);
        return false;
    }
    return true;
}

void com_bind(char port, const ComEndpoint &endpoint)
{
    if (port < '1' || port > '9')
        return;
    Port &p = ports[port - '0'];
    if (p.open)
        port_close(p);
    p.endpoint = endpoint;
    if (port_adopt(p, port))
        return;
    // Listening from the start: a client may attach before the device
    // opens the line.
    if (is_socket(p) || p.endpoint.kind == ComEndpoint::WINDOW)
        port_open(p, port);
}

static Port *bound_port(uint8_t uart)
{
    if (uart >= SIM_UART_COUNT || uart_port[uart] < 0)
        return nullptr;
    return &ports[uart_port[uart]];
}

bool com_open(uint8_t uart, uint32_t baud, uint16_t settings)
{
    if (uart >= SIM_UART_COUNT)
        return false;
    if (Port *held = bound_port(uart)) {
        held->owner = -1;
        uart_port[uart] = -1;
    }
    char name = com_port_of_uart[uart];
    if (name == '0')
        return false;  // port "0" stays unbound
    Port &p = ports[name - '0'];
    if (p.endpoint.kind == ComEndpoint::NONE)
        return false;
    if (p.owner >= 0) {
        fprintf(stderr, "devsim: COM%c is held by UART%d; UART%u stays unbound\n", name,
                p.owner, uart);
        return false;
    }
    if (!p.open && !port_open(p, name))
        return false;
    if (p.line >= 0)
        line_configure(p, baud, settings);
    p.baud = baud;
    p.settings = settings;
    p.owner = uart;
    uart_port[uart] = name - '0';
    return true;
}

bool com_bound(uint8_t uart)
{
    return bound_port(uart) != nullptr;
}

int com_input_fd(uint8_t uart)
{
    Port *p = bound_port(uart);
    return p ? p->in : -1;
}

uint16_t com_read(uint8_t uart, uint8_t *buffer)
{
    Port *p = bound_port(uart);
    // A job brought forward with fg is not told (only a stopped one gets
    // SIGCONT): while in the background the terminal's owner is looked at
    // in every pass.
    if (p && p->follows_terminal && (terminal_continued || p->in < 0)) {
        terminal_continued = 0;
        terminal_follow(*p, port_name(*p), false);
    }
    if (p && is_socket(*p)) {
        com_socket_accept(port_name(*p), p->socket);
        p->in = p->out = p->socket.client;
    }
    if (!p || p->in < 0)
        return 0;
    bool terminal = p->endpoint.kind == ComEndpoint::STDIO;
    if (terminal) {
        // stdin is shared with the shell: it is polled, not made non-blocking.
        struct pollfd ready = {p->in, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0)
            return 0;
    }
    ssize_t n = read(p->in, buffer, COM_READ_MAX);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            port_failed(*p, true, errno);
        return 0;
    }
    if (n == 0) {
        if (is_socket(*p)) {
            port_failed(*p, true, 0);  // the client left
        } else if (terminal) {
            p->in = -1;  // the input ended; output goes on
            p->follows_terminal = false;
        }
        return 0;
    }
    if (terminal) {
        // Piped or typed newlines reach the device as carriage returns.
        for (ssize_t i = 0; i < n; i++)
            if (buffer[i] == '\n')
                buffer[i] = '\r';
    }
    return (uint16_t)n;
}

void (*com_output_tap)(uint8_t uart, const uint8_t *bytes, uint32_t count);

void com_write(uint8_t uart, const uint8_t *bytes, uint32_t count)
{
    if (com_output_tap)
        com_output_tap(uart, bytes, count);
    Port *p = bound_port(uart);
    if (!p || p->out < 0)
        return;
    if (p->endpoint.kind == ComEndpoint::STDIO && p->out_is_terminal) {
        // Where the cursor is left: past a line feed (a carriage return
        // after it keeps the line empty) or inside a line.
        for (uint32_t i = count; i-- > 0;)
            if (bytes[i] != '\r') {
                terminal_line_open = bytes[i] != '\n';
                break;
            }
    }
    // A socket's peer that has gone must not end the run with SIGPIPE.
    bool socket = is_socket(*p) || p->endpoint.kind == ComEndpoint::WINDOW;
    while (count) {
        ssize_t n = socket ? send(p->out, bytes, count, MSG_NOSIGNAL) : write(p->out, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= (uint32_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;  // nobody takes the bytes: the rest is lost, as on a line
        } else {
            port_failed(*p, false, n < 0 ? errno : EIO);
            return;
        }
    }
}

void com_set_break(uint8_t uart, bool on)
{
    Port *p = bound_port(uart);
    if (p && p->endpoint.kind == ComEndpoint::DEVICE)
        ioctl(p->line, on ? TIOCSBRK : TIOCCBRK);
}

void com_set_rts(uint8_t uart, bool asserted)
{
    Port *p = bound_port(uart);
    if (p && p->endpoint.kind == ComEndpoint::DEVICE) {
        int rts = TIOCM_RTS;
        ioctl(p->line, asserted ? TIOCMBIS : TIOCMBIC, &rts);
    }
}

std::string com_pty_path(uint8_t uart)
{
    Port *p = bound_port(uart);
    return p && p->endpoint.kind == ComEndpoint::PTY ? p->slave_path : std::string();
}

std::string com_socket_address_of(char port)
{
    if (port < '1' || port > '9')
        return "";
    const Port &p = ports[port - '0'];
    return p.open && is_socket(p) ? com_socket_address(p.socket) : std::string();
}

int com_console_fd(char port)
{
    if (port < '1' || port > '9')
        return -1;
    return ports[port - '0'].console;
}

std::string com_line_text(char port)
{
    if (port < '1' || port > '9' || ports[port - '0'].owner < 0)
        return "";
    const Port &p = ports[port - '0'];
    uint16_t s = p.settings;
    char parity = (s & 0x0004) ? 'O' : (s & 0x0002) ? 'E' : 'N';
    const char *stop = (s & 0x0010) ? "2" : (s & 0x0008) ? "1.5" : "1";
    return "UART" + std::to_string(p.owner) + " " + std::to_string(com_port_rate(p.baud)) + " " +
           ((s & 0x0001) ? "7" : "8") + parity + stop + ((s & 0x0040) ? " RTS/CTS" : "");
}

void com_shutdown()
{
    terminal_restore();
    for (Port &p : ports)
        if (p.open)
            port_close(p);
    com_handover_close_rest();
}

void com_shutdown_keeping()
{
    terminal_restore();
    for (Port &p : ports) {
        if (!p.open)
            continue;
        if (handover_kind(p.endpoint.kind)) {
            p.kept = true;
            if (p.owner >= 0)
                uart_port[p.owner] = -1;
            p.owner = -1;
        } else {
            port_close(p);
        }
    }
}

void com_handover()
{
    for (Port &p : ports) {
        if (!p.kept)
            continue;
        const char *kind = handover_kind(p.endpoint.kind);
        if (p.endpoint.kind == ComEndpoint::PTY)
            com_handover_offer(port_name(p), kind, p.in, p.line);
        else
            com_handover_offer(port_name(p), kind, p.socket.listener, p.socket.client);
    }
}
