// The FTP and Telnet servers in the booted firmware, spoken to segment by
// segment: the Telnet command stripping and negotiation, the FTP listing
// blocks, the held-back replies, the passive mode and the names it refuses.
#include <algorithm>
#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/cli_session.h"
#include "app/servers.h"
#include "hw/flash_fs.h"
#include "services/ftp.h"
#include "services/http.h"
#include "services/telnet.h"
#include "servers_fixture.h"

namespace {

using namespace test_network;

TEST_F(ServersDevice, AnEmptyFileSystemListsOneLineAndTwentyFiveFilesComeInBlocksOfTwenty)
{
    // The web pages of the factory image are not stored in this flash.
    Connection control = ftp_login();
    std::vector<std::string> blocks;
    std::string replies;
    list(control, blocks, replies);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], "-r Empty\r\n");
    EXPECT_EQ(replies, "150 Data.\r\n226 OK.\r\n");

    const char names[] = "0123456789ABCDEFGHIJKLMNO";
    for (size_t i = 0; i < 25; i++)
        store(names[i], 10 + i);
    blocks.clear();
    replies.clear();
    list(control, blocks, replies);
    ASSERT_EQ(blocks.size(), 2u);
    auto lines = [](const std::string &b) { return std::count(b.begin(), b.end(), '\n'); };
    EXPECT_EQ(lines(blocks[0]), 20);
    EXPECT_EQ(lines(blocks[1]), 5);
    EXPECT_EQ(blocks[0].substr(0, 47), "-rwxrwxrwx 1 502 502 10 Jan 1 2007  0.TXT\r\n-rwx");
    EXPECT_NE(blocks[1].find(" 34 Jan 1 2007  O.TXT\r\n"), std::string::npos) << blocks[1];
    EXPECT_EQ(replies, "150 Data.\r\n226 OK.\r\n");
}

TEST_F(ServersDevice, AReplyProducedWhileThePreviousIsUnacknowledgedGoesBehindIt)
{
    store('1', 100);
    Connection control = ftp_login();
    Connection data = open(passive(control));
    send(control, "RETR 1.txt\r\n");
    std::vector<Sent> frames = take();
    EXPECT_EQ(received(control, frames), "150 Data.\r\n");
    EXPECT_EQ(received(data, frames), std::string(100, '1'));
    // The file is acknowledged, the "150" is not: the "226" goes behind it.
    ack(data);
    frames = take();
    EXPECT_EQ(received(control, frames), "226 OK.\r\n");
    ack(control);
    EXPECT_EQ(command(control, "PWD"), "257 \"/\"\r\n");
}

TEST_F(ServersDevice, MissingFilesAndSlashNamesAreDeniedAndChangeNothing)
{
    store('2', 30);
    Connection control = ftp_login();
    for (const char *line : {"RETR 3.txt", "SIZE 3.txt", "DELE 3.txt", "SIZE /2.txt",
                             "DELE /2.txt", "STOR /2.txt"})
        EXPECT_EQ(command(control, line), "550 Denied.\r\n") << line;
    EXPECT_EQ(command(control, "SIZE 2.txt"), "213 30\r\n");
    // A denied RETR also drops the passive data connection the client
    // opened for it.
    for (const char *line : {"RETR /2.txt\r\n", "RETR 3.txt\r\n"}) {
        Connection data = open(passive(control));
        send(control, line);
        bool fin = false;
        std::vector<Sent> frames = take();
        EXPECT_EQ(received(control, frames), "550 Denied.\r\n") << line;
        received(data, frames, &fin);
        EXPECT_TRUE(fin) << line;
        ack(control);
        segment(data.port, data.device_port, data.own, data.next + 1, TCP_ACK | TCP_FIN);
        take();
    }
    EXPECT_EQ(command(control, "DELE 2.txt"), "250 Del OK.\r\n");
    EXPECT_EQ(command(control, "SIZE 2.txt"), "550 Denied.\r\n");
}

// A command sent before the last reply arrived: its reply would overwrite
// that one in flight, so it is refused and taken when the client sends it
// again with its acknowledgement.
TEST_F(ServersDevice, ACommandBeforeTheLastReplyIsAcknowledgedIsTakenWhenSentAgain)
{
    Connection control = ftp_login();
    send(control, "PWD\r\n");
    std::vector<Sent> reply = take();
    send(control, "NOOP\r\n");  // acknowledging only up to the reply before
    EXPECT_EQ(received(control), "");
    EXPECT_EQ(received(control, reply), "257 \"/\"\r\n");
    control.own -= 6;
    EXPECT_EQ(command(control, "NOOP"), "200 OK.\r\n");
}

// PASV while an active-mode transfer waits for its data connection: the
// transfer is denied and the passive reply follows once the denial is
// acknowledged, instead of overwriting it in flight.
TEST_F(ServersDevice, PassiveDuringAnActiveTransferDeniesItThenAnswers)
{
    Connection control = ftp_login();
    EXPECT_EQ(command(control, "PORT 192,168,0,10,150,0"), "200 OK.\r\n");
    send(control, "STOR A.txt\r\n");
    take();  // the device's SYN to the port, left unanswered
    ack(control);
    send(control, "PASV\r\n");
    EXPECT_EQ(received(control).substr(0, 28), "550 Denied.\r\n227 PASV MODE (");
}

TEST_F(ServersDevice, PassiveTwiceClosesTheControlConnectionAndALoginIsNeededFirst)
{
    Connection control = open(FTP_CONTROL_PORT);
    received(control);
    ack(control);
    EXPECT_EQ(command(control, "LIST"), "530 Log BAD.\r\n");
    EXPECT_EQ(command(control, "USER ADMIN"), "331 Enter pass.\r\n");
    EXPECT_EQ(command(control, "PASS wrong"), "");
    EXPECT_EQ(awaited(control, 2 * TICKS_PER_SECOND), "530 Log BAD.\r\n");
    EXPECT_EQ(command(control, "PASS " + factory_password()), "530 Log BAD.\r\n");  // USER again
    EXPECT_EQ(command(control, "USER ADMIN"), "331 Enter pass.\r\n");
    EXPECT_EQ(command(control, "PASS " + factory_password()), "230 Log OK.\r\n");
    passive(control);
    send(control, "PASV\r\n");
    bool fin = false;
    std::vector<Sent> frames = take();
    EXPECT_EQ(received(control, frames, &fin), "");
    EXPECT_TRUE(fin);
}

// Whether the device acknowledged everything sent on the connection.
bool all_acknowledged(const Connection &c, const std::vector<Sent> &frames)
{
    for (const Sent &s : frames)
        if (!s.arp && s.dest_port == c.port && s.ack == c.own)
            return true;
    return false;
}

// A line that brings no output at once still gets its acknowledgement, so
// that the client does not send it again: an active-mode STOR is answered
// once the device has connected back, a wrong password over FTP or Telnet
// only after a delay.
TEST_F(ServersDevice, ACommandWhoseAnswerWaitsIsAcknowledgedAtOnce)
{
    Connection control = ftp_login();
    EXPECT_EQ(command(control, "PORT 192,168,0,10,150,0"), "200 OK.\r\n");
    send(control, "STOR A.txt\r\n");
    EXPECT_TRUE(all_acknowledged(control, take()));

    segment(control.port, FTP_CONTROL_PORT, control.own, control.next, TCP_RST);
    take();
    Connection second = open(FTP_CONTROL_PORT);
    EXPECT_EQ(received(second), "220 Welcome NE64 FTP.\r\n");
    ack(second);
    EXPECT_EQ(command(second, "USER ADMIN"), "331 Enter pass.\r\n");
    send(second, "PASS wrong\r\n");
    EXPECT_TRUE(all_acknowledged(second, take()));

    Connection terminal = open(23);
    EXPECT_EQ(received(terminal), "\xFF\xFB\x01");
    ack(terminal);
    EXPECT_NE(drained(terminal).find("User name:"), std::string::npos);
    send(terminal, "ADMIN\r\n");
    EXPECT_NE(drained(terminal).find("Password:"), std::string::npos);
    send(terminal, "wrong\r\n");
    EXPECT_TRUE(all_acknowledged(terminal, take()));
}

// The Telnet server with a listener that records what reaches it.
std::string delivered;
uint16_t record(uint8_t, uint8_t event, uint8_t *data, uint16_t length)
{
    if (event == TELNET_EVENT_DATA)
        delivered.append((const char *)data, length);
    return 0;
}

class TelnetDevice : public ServersDevice {
protected:
    void SetUp() override
    {
        ServersDevice::SetUp();
        // The command line's server makes room for the recording one.
        working_params->app.services &= (uint8_t)~APP_SERVICE_TELNET;
        app_telnet_update();
        socket = telnet_start(2300, 120, 0, 0, record);
        ASSERT_NE(socket, TELNET_NO_SOCKET);
        delivered.clear();
    }
    uint8_t socket = TELNET_NO_SOCKET;
};

TEST_F(TelnetDevice, CommandsAreStrippedAcrossSegmentsAndOnlyNegotiationsAreAnswered)
{
    Connection c = open(2300);
    ASSERT_EQ(telnet_set_mode(socket, TELNET_MODE_WILL_ECHO), 1);
    EXPECT_EQ(received(c), "\xFF\xFB\x01");
    ack(c);

    // IAC at the end of one segment, DO ECHO in the next: the answer to the
    // offer, so nothing is sent back, and the typing is echoed from now on.
    send(c, "ab\xFF");
    EXPECT_EQ(received(c), "");
    send(c, std::string("\xFD\x01", 2) + "cd");
    EXPECT_EQ(received(c), "cd");
    ack(c);
    // IAC IAC is one data byte 255; IAC NOP goes on unchanged; DO of an
    // unknown option is refused.
    send(c, "e\xFF\xFF" "f\xFF\xF1g\xFF\xFD\x05");
    EXPECT_EQ(drained(c), "\xFF\xFC\x05" "e\xFF" "f\xFF\xF1g");
    EXPECT_EQ(delivered, "abcde\xFF" "f\xFF\xF1g");
}

TEST_F(TelnetDevice, PasswordEchoShowsAStarAndASecondClientIsRefused)
{
    Connection c = open(2300);
    send(c, "\xFF\xFD\x01");  // DO ECHO unasked: WILL ECHO, echo on
    EXPECT_EQ(received(c), "\xFF\xFB\x01");
    ack(c);
    telnet_set_mode(socket, TELNET_MODE_PASSWORD_ECHO_ON);
    send(c, "x");
    EXPECT_EQ(received(c), "*");
    ack(c);
    send(c, "\b");
    EXPECT_EQ(received(c), "\b \b");
    ack(c);

    segment(43999, 2300, 100, 0, TCP_SYN);
    std::vector<Sent> frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags & TCP_RST, TCP_RST);
}

}  // namespace
