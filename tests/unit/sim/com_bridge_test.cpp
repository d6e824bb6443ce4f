// The serial bridge against real ptys and pipes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sim/com_bridge.h"
#include "tests/support/temp_dir.h"

// The kernel's marker for a rate without a Bxxx constant.
#define RATE_OF_ITS_OWN 0010000

// Checks the serial bridge from both ends: a test binds COM port '1' to an endpoint, opens a UART
// on it with a raw rate and settings word, then looks at the far side through a pty, pipe,
// terminal or socket. The bridge keeps its state between calls, so binding has to come before
// com_open, and TearDown shuts everything down before the next test. Derived fixtures add a
// terminal for stdin or a listening socket on top of the same steps.
class ComBridge : public ::testing::Test {
protected:
    // Must stay above directory: members are initialised in the order they are declared, and
    // directory reads its path from temp.
    TempDir temp{"com"};
    std::string directory = temp.path();

    void SetUp() override
    {
    }
    void TearDown() override
    {
        // Runs even when an ASSERT ended the test early. Some tests have shut the bridge down
        // themselves by then, so com_shutdown has to bear a second call.
        com_shutdown();
    }

    // Hides the socket call of the same name inside the fixture, which is why the tests below
    // write ::bind for sockets. A failed ASSERT here returns from this helper alone: the test is
    // marked failed but goes on with the port not bound to the new endpoint.
    static void bind(const std::string &text)
    {
        ComEndpoint endpoint;
        ASSERT_TRUE(com_parse_endpoint(text, endpoint)) << text;
        com_bind('1', endpoint);
    }

    // The pty slave of UART1, opened as a client would.
    static int client()
    {
        std::string path = com_pty_path(1);
        EXPECT_FALSE(path.empty());
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK
        // makes a read fail at once instead of hanging when the device sent nothing. The caller
        // closes the descriptor.
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << path;
        return fd;
    }
};

TEST(ComRate, ReportedRatesMapToStandardRates)
{
    // After the first rows of typical rates come pairs on each side of a boundary: 249 gives 110
    // and 250 gives 300, so the boundary itself belongs to the higher rate. The ends are open: 0
    // still gives 110, and 223214 gives 115200.
    static const struct {
        uint32_t reported, rate;
    } cases[] = {
        {19290, 19200},  {223214, 115200}, {111607, 115200}, {57870, 57600}, {38109, 38400},
        {14334, 14400},  {9585, 9600},     {4792, 4800},     {2400, 2400},   {1200, 1200},
        {600, 600},      {300, 300},       {0, 110},         {249, 110},     {250, 300},
        {399, 300},      {400, 600},       {799, 600},       {800, 1200},    {1399, 1200},
        {1400, 2400},    {2799, 2400},     {2800, 4800},     {5399, 4800},   {5400, 9600},
        {11999, 9600},   {12000, 14400},   {15999, 14400},   {16000, 19200}, {21999, 19200},
        {22000, 38400},  {43999, 38400},   {44000, 57600},   {63999, 57600}, {64000, 115200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(com_port_rate(c.reported), c.rate) << c.reported;
}

TEST(ComEndpoints, CommandLineForms)
{
    ComEndpoint e;
    ASSERT_TRUE(com_parse_endpoint("stdio", e));
    EXPECT_EQ(e.kind, ComEndpoint::STDIO);
    ASSERT_TRUE(com_parse_endpoint("pty", e));
    EXPECT_EQ(e.kind, ComEndpoint::PTY);
    EXPECT_EQ(e.path, "");
    ASSERT_TRUE(com_parse_endpoint("pty:run/com1", e));
    EXPECT_EQ(e.kind, ComEndpoint::PTY);
    EXPECT_EQ(e.path, "run/com1");
    ASSERT_TRUE(com_parse_endpoint("/dev/ttyUSB0", e));
    EXPECT_EQ(e.kind, ComEndpoint::DEVICE);
    EXPECT_EQ(e.path, "/dev/ttyUSB0");
    ASSERT_TRUE(com_parse_endpoint("none", e));
    EXPECT_EQ(e.kind, ComEndpoint::NONE);
    // A bare "pty" is fine, but "pty:" promises a path and has none. A device needs its full path,
    // so a misspelt keyword such as "stdoi" is an error and not taken for a device name.
    for (const char *bad : {"", "pty:", "stdoi", "ttyUSB0", "COM1"})
        EXPECT_FALSE(com_parse_endpoint(bad, e)) << bad;
}

// A Linux pty keeps every line setting but the character size and the
// parity enable, which it forces to CS8 without parity; the odd/even choice,
// stop bits, flow control and rate show on the client's side.
TEST_F(ComBridge, PtyCarriesTheLineSettingsTheDeviceAsksFor)
{
    bind("pty");
    // Bit 0x0004 is common to the second and last rows and shows as PARODD in both; the last row
    // sets the even bit 0x0002 of the first row as well, and odd still prevails. The 7 data bits
    // of the first row cannot be checked here, as the pty does not keep them.
    static const struct {
        uint32_t baud;
        uint16_t settings;
        tcflag_t kept;  // PARODD, CSTOPB, CRTSCTS
        speed_t speed;
    } cases[] = {
        {19290, 0x0003, 0, B19200},                  // 7 data bits, even parity
        {19290, 0x0014, PARODD | CSTOPB, B19200},    // odd parity, 2 stop bits
        {223214, 0x0000, 0, B115200},
        {9585, 0x0048, CSTOPB | CRTSCTS, B9600},     // 1.5 stop bits, hardware flow
        {14334, 0x0006, PARODD, RATE_OF_ITS_OWN},    // odd wins, as in the UART
    };
    for (const auto &c : cases) {
        // The UART is opened again for each row with no shutdown between, so this also proves that
        // a second com_open applies new settings to a port already in use.
        ASSERT_TRUE(com_open(1, c.baud, c.settings));
        int fd = client();
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB | CRTSCTS), c.kept) << std::hex << c.settings;
        // 14334 maps to 14400, which has no constant of its own, so for that row the mask yields
        // just the marker and the exact number is not compared.
        EXPECT_EQ(t.c_cflag & CBAUD, c.speed) << c.baud;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // a binary line
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        close(fd);
    }
}

TEST_F(ComBridge, PtyRoundTripInBatchesOfAHundred)
{
    bind("pty");
    ASSERT_TRUE(com_open(1, 19290, 0));
    int fd = client();
    // The values 0 to 249 include carriage return, newline, Ctrl-C and the XON/XOFF characters,
    // which a line not in raw mode would translate or swallow.
    std::string burst(250, 0);
    for (size_t i = 0; i < burst.size(); i++)
        burst[i] = (char)i;
    ASSERT_EQ(write(fd, burst.data(), burst.size()), (ssize_t)burst.size());
    // The bytes must have left the client before the loop below starts, because it takes the first
    // com_read of 0 as the end of the burst.
    tcdrain(fd);

    std::string received;
    uint8_t buffer[COM_READ_MAX + 10];
    std::vector<uint16_t> batches;
    // 250 bytes come as 100, 100 and 50, and the fourth read answers 0 and ends the loop.
    for (uint16_t n; (n = com_read(1, buffer)) != 0;) {
        batches.push_back(n);
        received.append((const char *)buffer, n);
    }
    EXPECT_EQ(batches, (std::vector<uint16_t>{100, 100, 50}));
    EXPECT_EQ(received, burst);

    com_write(1, (const uint8_t *)"hello\r\n", 7);
    char out[16];
    // All seven bytes must arrive as written: with ICRNL set on the client's side the "\r" would
    // turn into a second "\n".
    EXPECT_EQ(read(fd, out, sizeof out), 7);
    EXPECT_EQ(std::string(out, 7), "hello\r\n");
    close(fd);
}

TEST_F(ComBridge, TwoUartsOnOnePortLeaveTheSecondUnbound)
{
    bind("pty");
    ASSERT_TRUE(com_open(0, 19290, 0));
    testing::internal::CaptureStderr();
    // Both UARTs lead to COM port '1' and UART0 holds it, so the second open has to fail with a
    // message and leave the holder's binding alone.
    EXPECT_FALSE(com_open(1, 19290, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UART1 stays unbound"),
              std::string::npos);
    EXPECT_FALSE(com_bound(1));
    com_write(1, (const uint8_t *)"x", 1);  // dropped
    EXPECT_TRUE(com_open(0, 9585, 0));      // the holder may configure again
    EXPECT_TRUE(com_bound(0));
    EXPECT_FALSE(com_open(2, 19290, 0));  // COM port "0" stays unbound
}

TEST_F(ComBridge, PtyLinkIsMadeAndRemovedAtTheEnd)
{
    std::string link = directory + "/com1";
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);  // left over from an earlier run
    bind("pty:" + link);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(com_open(1, 19290, 0));
    std::string said = testing::internal::GetCapturedStderr();
    // readlink writes no terminating null, so the array is zeroed and its last byte is kept out of
    // reach.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, com_pty_path(1));
    EXPECT_NE(said.find(target), std::string::npos) << said;
    com_shutdown();
    struct stat st;
    // lstat looks at the link itself. With stat, a link left behind but pointing at the closed pty
    // would count as gone too.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST_F(ComBridge, ALinkNeverReplacesAFile)
{
    std::string file = directory + "/notes";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    bind("pty:" + file);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(com_open(1, 19290, 0));  // the pty works without its link
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a symbolic link"),
              std::string::npos);
    struct stat st;
    // lstat again, so that a link put in the file's place would show as a link and not as whatever
    // it points to.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ComBridge, MissingOrWrongDevicesLeaveTheUartUnbound)
{
    static const struct {
        const char *path, *message;
    } cases[] = {
        {"/nonexistent/ttyUSB0", "cannot open /nonexistent/ttyUSB0"},
        {"/dev/null", "not a terminal device"},
    };
    for (const auto &c : cases) {
        bind(c.path);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(com_open(1, 19290, 0));
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        // The first newline is also the last character, so the message is exactly one line.
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
        uint8_t buffer[COM_READ_MAX];
        // A UART left unbound reads as silent, and writing, break and RTS simply return. The last
        // three have no result to compare; getting through them is the test.
        EXPECT_EQ(com_read(1, buffer), 0);
        com_write(1, buffer, 1);
        com_set_break(1, true);
        com_set_rts(1, true);
    }
}

TEST_F(ComBridge, RealTtyGetsTheLineSettings)
{
    // The slave of a pty of our own stands in for a serial device.
    int master, slave;
    char path[256];
    // The test keeps its own slave descriptor open, so it can read the termios that the bridge
    // sets through the path.
    ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
    bind(path);
    ASSERT_TRUE(com_open(1, 38109, 0x0014));
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_cflag & CBAUD, (tcflag_t)B38400);
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), (tcflag_t)(PARODD | CSTOPB));
    // With CLOCAL the line ignores the modem control signals, so a cable without carrier detect
    // still works.
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    com_write(1, (const uint8_t *)"ok", 2);
    char out[4];
    EXPECT_EQ(read(master, out, sizeof out), 2);
    com_set_break(1, true);  // a pty has no break: nothing happens
    com_set_break(1, false);
    close(master);
    close(slave);
}

// Runs the body with fd 0 and fd 1 replaced, then puts them back.
struct StdioSwap {
    int saved_in, saved_out;
    // dup keeps the old streams alive while dup2 puts the new ones on 0 and 1. The descriptors
    // passed in stay the caller's to close. A bridge bound to stdio should be shut down inside the
    // scope, while fd 0 is still the terminal it has to restore.
    StdioSwap(int in, int out) : saved_in(dup(0)), saved_out(dup(1))
    {
        dup2(in, 0);
        dup2(out, 1);
    }
    // Being a destructor, this also runs when an ASSERT returns from the middle of the test, so
    // later tests get their real stdin and stdout back.
    ~StdioSwap()
    {
        dup2(saved_in, 0);
        dup2(saved_out, 1);
        close(saved_in);
        close(saved_out);
    }
};

TEST_F(ComBridge, PipedInputArrivesWithCarriageReturns)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    {
        StdioSwap swap(in[0], out[1]);
        ASSERT_EQ(write(in[1], "ab\ncd\n", 6), 6);
        // A pipe reports its end once the last write descriptor is closed; the six bytes already
        // in it are still delivered first.
        close(in[1]);
        bind("stdio");
        ASSERT_TRUE(com_open(1, 19290, 0x2020));
        uint8_t buffer[COM_READ_MAX];
        uint16_t n = com_read(1, buffer);
        EXPECT_EQ(std::string((const char *)buffer, n), "ab\rcd\r");
        EXPECT_EQ(com_read(1, buffer), 0);  // the end of the input
        EXPECT_EQ(com_read(1, buffer), 0);
        com_write(1, (const uint8_t *)"> ", 2);
        com_shutdown();
    }
    char got[8];
    // Room for eight bytes but just two expected: the prompt passes unchanged and the bridge puts
    // no messages of its own on stdout.
    EXPECT_EQ(read(out[0], got, sizeof got), 2);
    close(in[0]);
    close(out[0]);
    close(out[1]);
}

// A terminal for stdin: the slave of a pty whose termios the test reads.
class RawTerminal : public ComBridge {
protected:
    int master = -1, slave = -1;
    void SetUp() override
    {
        ComBridge::SetUp();
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        // The bridge goes first, so that it can restore the terminal while the pty still exists.
        ComBridge::TearDown();
        close(master);
        close(slave);
    }
    // Answers true when both line editing and echo are on. It asks through the test's own slave
    // descriptor, which shares its settings with the fd 0 the bridge works on.
    bool cooked()
    {
        struct termios t;
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
    }
};

TEST_F(RawTerminal, TerminalIsRawWhileBoundAndRestoredAtShutdown)
{
    // If the terminal did not start out cooked, finding it restored at the end would prove
    // nothing.
    ASSERT_TRUE(cooked());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    {
        StdioSwap swap(slave, out[1]);
        bind("stdio");
        ASSERT_TRUE(com_open(1, 19290, 0));
        EXPECT_FALSE(cooked());
        ASSERT_EQ(write(master, "x\n", 2), 2);  // Ctrl-J
        uint8_t buffer[COM_READ_MAX];
        uint16_t n = 0;
        // com_read does not wait, and the typed bytes may take a moment or arrive one by one. Up
        // to 100 tries a millisecond apart collect them, each read appending after the n bytes
        // already there.
        for (int i = 0; i < 100 && n < 2; i++) {
            n = (uint16_t)(n + com_read(1, buffer + n));
            usleep(1000);
        }
        EXPECT_EQ(std::string((const char *)buffer, n), "x\r");
        com_shutdown();
    }
    EXPECT_TRUE(cooked());
    close(out[0]);
    close(out[1]);
}

TEST_F(RawTerminal, TerminalIsRestoredOnEveryWayOut)
{
    enum Way { EXIT, ABORT, HANGUP, TERMINATE };
    for (Way way : {EXIT, ABORT, HANGUP, TERMINATE}) {
        // Each way out ends a process, so a child takes it. The terminal's settings belong to the
        // pty and not to the process, so the parent can check them afterwards.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(slave, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            bind("stdio");
            // 99 reports that the port did not open or the terminal never went raw, and 98 below
            // that a raised signal came back. _exit skips the exit handlers, so neither passes for
            // one of the ways under test.
            if (!com_open(1, 19290, 0) || cooked())
                _exit(99);
            switch (way) {
            case EXIT:
                exit(0);
            case ABORT:
                abort();
            case HANGUP:
                raise(SIGHUP);
                break;
            case TERMINATE:
                raise(SIGTERM);
                break;
            }
            _exit(98);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 98) << "way " << way;
        // The child must still die by the signal: a handler that restored the terminal and then
        // exited normally would hide the cause from the parent.
        if (way != EXIT) {
            EXPECT_TRUE(WIFSIGNALED(status)) << "way " << way;
        }
        EXPECT_TRUE(cooked()) << "way " << way;
    }
}

// --- serial lines over sockets ------------------------------------------------

// A client of a COM port's socket, as a script would connect.
static int connect_to(const std::string &address)
{
    // The address is "unix:" and a path, or a TCP form whose port follows the last colon; the host
    // is always loopback. The kernel completes the connection as soon as someone listens, so
    // success does not mean that the bridge has taken the client yet.
    int fd;
    if (address.compare(0, 5, "unix:") == 0) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", address.c_str() + 5);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
            return -1;
    } else {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)atoi(address.c_str() + address.rfind(':') + 1));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
            return -1;
    }
    // A receive that gets nothing gives up after five seconds instead of hanging the test run.
    struct timeval patience = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

// Does a single recv and returns what has arrived. An empty string stands for a closed connection,
// an error or the timeout alike.
static std::string receive(int fd)
{
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

// What the device receives in one pass: the bridge's reads until none.
static std::string device_reads()
{
    std::string got;
    uint8_t buffer[COM_READ_MAX];
    // Up to 200 passes of 5 ms, about a second, ending with the first pass that yields data.
    // Expecting nothing therefore costs the full second, but the reads still let the bridge take
    // new clients and notice those that left.
    for (int pass = 0; pass < 200 && got.empty(); pass++) {
        for (uint16_t n; (n = com_read(1, buffer)) != 0;)
            got.append((const char *)buffer, n);
        if (got.empty())
            usleep(5000);
    }
    return got;
}

class ComSocketLine : public ComBridge, public ::testing::WithParamInterface<const char *> {
protected:
    std::string address;
    void SetUp() override
    {
        std::string form = GetParam();
        // Port 0 lets the system choose a free port, so the real address has to be asked for after
        // binding. The socket exists from then on, before any UART is opened.
        bind(form == "unix" ? "unix:" + directory + "/com1.sock" : "tcp:127.0.0.1:0");
        address = com_socket_address_of('1');
        ASSERT_FALSE(address.empty());
        ASSERT_TRUE(com_open(1, 19290, 0));
    }
};

TEST_P(ComSocketLine, OneClientAtATimeAndNothingKeptWhileNoneIsThere)
{
    com_write(1, (const uint8_t *)"lost", 4);  // nobody on the line
    int first = connect_to(address);
    ASSERT_GE(first, 0);
    // The client speaks first, so that once device_reads returns the byte, the bridge is known to
    // have taken it and the write that follows has someone to reach.
    ASSERT_EQ(send(first, "\r", 1, 0), 1);
    EXPECT_EQ(device_reads(), "\r");
    com_write(1, (const uint8_t *)"User name:", 10);
    EXPECT_EQ(receive(first), "User name:");  // the next byte, not what was lost

    int second = connect_to(address);
    ASSERT_GE(second, 0);
    device_reads();  // the pass that takes and refuses it
    EXPECT_EQ(receive(second), "devsim: COM1 has a client already; try again when it has left\r\n");
    EXPECT_EQ(receive(second), "");  // and closed
    close(second);

    close(first);  // the line is free again once the bridge sees the end
    EXPECT_EQ(device_reads(), "");
    com_write(1, (const uint8_t *)"gone", 4);  // no SIGPIPE, nothing kept
    int third = connect_to(address);
    ASSERT_GE(third, 0);
    ASSERT_EQ(send(third, "x", 1, 0), 1);
    EXPECT_EQ(device_reads(), "x");
    com_write(1, (const uint8_t *)"#", 1);
    EXPECT_EQ(receive(third), "#");
    close(third);
}

INSTANTIATE_TEST_SUITE_P(Forms, ComSocketLine, ::testing::Values("tcp", "unix"));

TEST_F(ComBridge, UnixSocketIsTheUsersAloneTakesOverAStaleOneAndGoesAtTheEnd)
{
    std::string path = directory + "/com1.sock";
    // Left by a run that was killed: a socket file nobody listens on.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Binding creates the file and closing the socket does not remove it, which leaves the same
    // trace as a killed run.
    ASSERT_EQ(::bind(stale, (struct sockaddr *)&a, sizeof a), 0);
    close(stale);
    ComEndpoint endpoint;
    ASSERT_TRUE(com_parse_endpoint("unix:" + path, endpoint));
    std::string why;
    // The check accepts the stale file, and the bind after it has to replace it.
    EXPECT_TRUE(com_endpoint_check('1', endpoint, why)) << why;
    bind("unix:" + path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // While we listen, another run is refused before it starts.
    EXPECT_FALSE(com_endpoint_check('1', endpoint, why));
    EXPECT_EQ(why, "another program listens on it");
    com_shutdown();
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left behind";
}

TEST_F(ComBridge, SocketEndpointsThatCannotListenAreSetUpErrors)
{
    std::string file = directory + "/notes";
    fclose(fopen(file.c_str(), "w"));
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t length = sizeof a;
    // The port in the address is 0, so the system picks a free one; getsockname below writes it
    // back for the third case.
    ASSERT_EQ(::bind(taken, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, (struct sockaddr *)&a, &length), 0);
    static const struct {
        std::string text, why;
    } cases[] = {
        {"unix:" + file, "it exists and is not a socket"},
        {"unix:/nonexistent/com1.sock", "no socket can be made in /nonexistent/: "},
        {"tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "Address already in use"},
    };
    for (const auto &c : cases) {
        ComEndpoint endpoint;
        ASSERT_TRUE(com_parse_endpoint(c.text, endpoint)) << c.text;
        std::string why;
        // Each text is well formed and parses; it is the check that finds the port cannot be
        // opened, and it says why.
        EXPECT_FALSE(com_endpoint_check('1', endpoint, why)) << c.text;
        // Compared as a part of the reason, since the second case ends in a colon after which the
        // system's own error text may follow.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // Kept open until here, as the port would otherwise be free again when the third case tries
    // it.
    close(taken);
}
