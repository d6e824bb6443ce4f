// Wrong logins on the booted device, in device ticks: Telnet, FTP and the
// web server's Basic authentication answer them late under one rule, so the
// waits of one peer grow across the services.
#include <string>

#include "app/params.h"
#include "app/servers.h"
#include "services/http.h"
#include "servers_fixture.h"

namespace {

using namespace test_network;

class WrongLogin : public ServersDevice {
protected:
    void SetUp() override
    {
        ServersDevice::SetUp();
        working_params->app.services |= APP_SERVICE_WEB_AUTH;
        web_server_update();
        store('0', 10);
    }

    static std::string authorization(const std::string &login)
    {
        char text[64] = {};
        std::string terminated = login + "&";
        b64_encode((const uint8_t *)terminated.data(), text);
        return "Authorization: Basic " + std::string(text) + "\r\n";
    }

    // A request for the home page with the header lines; answers the ticks
    // the first reply took (0: at once) and the reply. The client resets
    // the connection then, so that the socket listens again.
    int web_request(const std::string &header, std::string &reply, int limit)
    {
        Connection c = open(80);
        send(c, "GET / HTTP/1.0\r\n" + header + "\r\n");
        reply = received(c);
        int took = 0;
        if (reply.empty())
            reply = awaited(c, limit, &took);
        segment(c.port, 80, c.own, c.next, TCP_RST);
        take();
        return reply.empty() ? -1 : took;
    }

    int ftp_wrong_password(Connection &control, std::string &reply, int limit)
    {
        EXPECT_EQ(command(control, "USER ADMIN"), "331 Enter pass.\r\n");
        EXPECT_EQ(command(control, "PASS guess"), "");
        int took = -1;
        reply = awaited(control, limit, &took);
        return took;
    }
};

const std::string unauthorized = "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=Zeltrov\r\n\r\n";

TEST_F(WrongLogin, OnePeersWrongTriesWaitLongerOnEveryService)
{
    const int second = TICKS_PER_SECOND;
    std::string reply;

    // Telnet: the first wrong try is answered after 2 s.
    Connection terminal = open(23);
    received(terminal);
    ack(terminal);
    drained(terminal);
    send(terminal, "ADMIN\r\n");
    drained(terminal);
    send(terminal, "guess\r\n");
    EXPECT_EQ(drained(terminal).find("guess"), std::string::npos);
    int took = -1;
    reply = awaited(terminal, 20 * second, &took);
    EXPECT_NE(reply.find("Login incorrect"), std::string::npos) << reply;
    EXPECT_NEAR(took, 2 * second, 2);

    // FTP: the second, after 4 s.
    Connection control = open(FTP_CONTROL_PORT);
    EXPECT_EQ(received(control), "220 Welcome NE64 FTP.\r\n");
    ack(control);
    EXPECT_NEAR(ftp_wrong_password(control, reply, 20 * second), 4 * second, 2);
    EXPECT_EQ(reply, "530 Log BAD.\r\n");

    // The web server: the third, after 8 s; a request without credentials
    // is no try and is refused at once.
    EXPECT_NEAR(web_request(authorization("ADMIN:guess"), reply, 20 * second), 8 * second, 2);
    EXPECT_EQ(reply, unauthorized);
    EXPECT_EQ(web_request("", reply, 0), 0);
    EXPECT_EQ(reply, unauthorized);

    // The right login clears the count: the next wrong try waits 2 s again.
    EXPECT_EQ(command(control, "USER ADMIN"), "331 Enter pass.\r\n");
    EXPECT_EQ(command(control, "PASS " + factory_password()), "230 Log OK.\r\n");
    EXPECT_NEAR(web_request(authorization("ADMIN:guess"), reply, 20 * second), 2 * second, 2);
    EXPECT_EQ(reply, unauthorized);
}

// Five wrong tries in a row lock the peer out: even the right password is
// refused until the lock-out is over, and it works then.
TEST_F(WrongLogin, FiveWrongTriesLockThePeerOut)
{
    const int second = TICKS_PER_SECOND;
    std::string reply;
    const int waits[] = {2, 4, 8, 16};
    for (int wait : waits) {
        EXPECT_NEAR(web_request(authorization("ADMIN:guess"), reply, 20 * second), wait * second,
                    2);
        EXPECT_EQ(reply, unauthorized);
    }
    Connection control = open(FTP_CONTROL_PORT);
    received(control);
    ack(control);
    EXPECT_NEAR(ftp_wrong_password(control, reply, 20 * second), 16 * second, 2);
    EXPECT_EQ(command(control, "USER ADMIN"), "331 Enter pass.\r\n");
    EXPECT_EQ(command(control, "PASS " + factory_password()), "");
    EXPECT_EQ(awaited(control, 3 * second), "530 Log BAD.\r\n");

    std::string right = authorization("ADMIN:" + factory_password());
    EXPECT_NEAR(web_request(right, reply, 3 * second), 2 * second, 2);
    EXPECT_EQ(reply, unauthorized);
    for (int i = 0; i < 5 * 60 * second; i++)
        ASSERT_EQ(tick(), 0);
    EXPECT_EQ(web_request(right, reply, 0), 0);
    EXPECT_EQ(reply, std::string(10, '0'));
}

// A line the FTP client sends while its wrong password waits is answered
// behind the refusal, in its turn.
TEST_F(WrongLogin, AnFtpLineDuringTheWaitIsAnsweredAfterTheRefusal)
{
    Connection control = open(FTP_CONTROL_PORT);
    received(control);
    ack(control);
    EXPECT_EQ(command(control, "USER ADMIN"), "331 Enter pass.\r\n");
    EXPECT_EQ(command(control, "PASS guess"), "");
    EXPECT_EQ(command(control, "USER ADMIN"), "");
    int took = -1;
    EXPECT_EQ(awaited(control, 3 * TICKS_PER_SECOND, &took), "530 Log BAD.\r\n");
    EXPECT_NEAR(took, 2 * TICKS_PER_SECOND, 2);
    EXPECT_EQ(received(control), "331 Enter pass.\r\n");
}

// A client that leaves while its refusal waits gets nothing more, and the
// next client's refusal keeps its own time.
TEST_F(WrongLogin, AClientThatLeavesDuringTheWaitIsNotAnsweredLater)
{
    const int second = TICKS_PER_SECOND;
    Connection gone = open(80);
    send(gone, "GET / HTTP/1.0\r\n" + authorization("ADMIN:guess") + "\r\n");
    EXPECT_EQ(received(gone), "");
    for (int i = 0; i < second; i++)
        ASSERT_EQ(tick(), 0);
    segment(gone.port, 80, gone.own, gone.next, TCP_RST);

    // During the first try's wait: refused unchecked, 2 s after it came.
    Connection next = open(80);
    send(next, "GET / HTTP/1.0\r\n" + authorization("ADMIN:guess") + "\r\n");
    for (int i = 0; i < 2 * second - 2; i++) {
        ASSERT_EQ(tick(), 0);
        std::vector<Sent> frames = take();
        EXPECT_EQ(received(gone, frames), "") << i;
        EXPECT_EQ(received(next, frames), "") << i;
    }
    EXPECT_EQ(awaited(next, 4), unauthorized);
}

}  // namespace
