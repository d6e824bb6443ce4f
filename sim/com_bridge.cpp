// The serial bridge between the simulated UARTs and host endpoints.
#include "sim/com_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/com_rate.h"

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
};

// By COM port digit.
Port ports[10];
int uart_port[SIM_UART_COUNT] = {-1, -1, -1};

// The terminal of stdin while it is in raw mode.
struct termios terminal_saved;
volatile sig_atomic_t terminal_is_raw = 0;

}  // namespace

// --- leaving: the terminal and the links are put back on every way out ---

static void terminal_restore()
{
    if (terminal_is_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &terminal_saved);
        terminal_is_raw = 0;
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
    for (Port &p : ports)
        if (!p.link.empty())
            unlink(p.link.c_str());
    signal(signal_number, SIG_DFL);
    raise(signal_number);  // delivered with the default action once the handler returns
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
// keep their line ends.
static void terminal_make_raw(char name)
{
    if (tcgetattr(STDIN_FILENO, &terminal_saved) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot read the terminal settings: %s\n", name,
                strerror(errno));
        return;
    }
    struct termios t = terminal_saved;
    t.c_iflag &= (tcflag_t)~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                             IXOFF);
    t.c_lflag &= (tcflag_t)~(ECHO | ECHONL | ICANON | IEXTEN);
    t.c_cc[VSUSP] = _POSIX_VDISABLE;  // a stopped job would leave the terminal raw
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    exit_handlers_install();
    terminal_is_raw = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        terminal_is_raw = 0;
        fprintf(stderr, "devsim: COM%c: cannot put the terminal in raw mode: %s\n", name,
                strerror(errno));
    }
}

static bool stdio_open(Port &p, char name)
{
    signal(SIGPIPE, SIG_IGN);  // a closed output pipe must not end the run
    p.in = STDIN_FILENO;
    p.out = STDOUT_FILENO;
    if (isatty(STDIN_FILENO)) {
        pid_t foreground = tcgetpgrp(STDIN_FILENO);
        if (foreground != -1 && foreground != getpgrp()) {
            // Reading or setting the terminal from a background job stops it.
            fprintf(stderr,
                    "devsim: COM%c: not the terminal's foreground job; terminal input is "
                    "not read\n",
                    name);
            p.in = -1;
        } else {
            terminal_make_raw(name);
        }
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

static bool pty_open(Port &p, char name)
{
    int master, slave;
    char path[256];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) {
        fprintf(stderr, "devsim: COM%c: cannot make a pty: %s; the UART stays unbound\n", name,
                strerror(errno));
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The slave stays open here, so the line is up before and between
    // clients; raw at once, so that nothing is echoed back to the device.
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    p.in = p.out = master;
    p.line = slave;
    p.slave_path = path;
    exit_handlers_install();
    if (!p.endpoint.path.empty())
        link_make(p, name);
    if (p.link.empty())
        fprintf(stderr, "devsim: COM%c is %s\n", name, path);
    else
        fprintf(stderr, "devsim: COM%c is %s (%s)\n", name, path, p.link.c_str());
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
    } else {
        if (p.in >= 0)
            close(p.in);
        if (p.line >= 0 && p.line != p.in)
            close(p.line);
    }
    link_remove(p);
    if (p.owner >= 0)
        uart_port[p.owner] = -1;
    p.open = false;
    p.in = p.out = p.line = -1;
    p.owner = -1;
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
    char name = port_name(p);
    const char *what = reading ? "read" : "write";
    if (p.endpoint.kind == ComEndpoint::STDIO) {
        fprintf(stderr, "devsim: COM%c: standard %s: %s failed: %s; it is no longer used\n",
                name, reading ? "input" : "output", what, strerror(error));
        (reading ? p.in : p.out) = -1;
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

bool com_parse_endpoint(const std::string &text, ComEndpoint &endpoint)
{
    ComEndpoint e;
    if (text == "stdio") {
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

bool com_endpoint_check(const ComEndpoint &endpoint, std::string &why)
{
    const std::string &path = endpoint.path;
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
        if (terminal)
            p->in = -1;  // the input ended; output goes on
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
    while (count) {
        ssize_t n = write(p->out, bytes, count);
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

void com_shutdown()
{
    terminal_restore();
    for (Port &p : ports)
        if (p.open)
            port_close(p);
}
