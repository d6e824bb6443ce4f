// Sessions that must not hold the device: a Telnet client that stops reading
// and reads again, the password echo of a client that sends whole lines,
// Telnet and FTP logins that never complete.
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cli_session.h"
#include "services/ftp.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "test_network.h"

namespace {

using namespace test_network;

class SessionBounds : public NetworkDevice {
protected:
    uint16_t port = 40500;
    uint16_t server = 23;
    uint32_t next = 0;  // the device's next sequence number
    uint32_t own = 1001;
    std::string serial;  // what the serial line sent

    const std::string password = [] {
        std::string field(factory_app_params.password, sizeof factory_app_params.password);
        return field.substr(0, field.find('&'));
    }();

    void run(int ticks)
    {
        for (int i = 0; i < ticks; i++) {
            SimEventData data = {{report, nullptr, nullptr}};
            int32_t result = sim_event(SIM_TICK, &data);
            ASSERT_TRUE(result == 0 || result == 1) << result;
            if (result != 1)
                continue;
            for (const uint8_t *e = report; *e != REPORT_END; e += 2 + e[1])
                if (*e == REPORT_UART1_DATA)
                    serial.append((const char *)sim_uart_collected(1), (size_t)(e[4] << 8 | e[5]));
            memset(report, 0, sizeof report);
        }
    }

    void type(const std::string &text)
    {
        uint16_t count = (uint16_t)text.size();
        SimEventData data = {{&count, (void *)text.data(), nullptr}};
        ASSERT_EQ(sim_event(SIM_UART1_RX, &data), 0);
    }

    void connect()
    {
        run(3);
        const Frame mss_1460 = {2, 4, 0x05, 0xB4};
        segment(port, server, 1000, 0, TCP_SYN, "", mss_1460);
        std::vector<Sent> out = take();
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
        next = out[0].seq + 1;
        segment(port, server, own, next, TCP_ACK);
    }

    void send(const std::string &text, uint16_t window = 8192)
    {
        segment(port, server, own, next, TCP_ACK | TCP_PSH, text, {}, window);
        own += (uint32_t)text.size();
    }

    // A reader with a receive buffer of `buffer` bytes: it takes what comes
    // in order and acknowledges it with the room left, over the ticks.
    // Answers what it took; *fin tells whether the device closed.
    std::string read(int ticks, uint16_t buffer = 8192, uint16_t *unread = nullptr,
                     bool *fin = nullptr)
    {
        std::string got;
        uint16_t held = unread ? *unread : 0;
        for (int i = 0; i < ticks; i++) {
            bool more = false;
            for (const Sent &s : take()) {
                if (s.arp || s.seq != next)
                    continue;
                if (s.flags & TCP_FIN) {
                    if (fin)
                        *fin = true;
                    next++;
                }
                if (s.data.empty() || s.data.size() > (size_t)(buffer - held))
                    continue;
                got += s.data;
                next += (uint32_t)s.data.size();
                if (unread)
                    held = (uint16_t)(held + s.data.size());
                more = true;
            }
            if (more || (fin && *fin))
                segment(port, server, own, next, TCP_ACK, "", {}, (uint16_t)(buffer - held));
            run(1);
        }
        if (unread)
            *unread = held;
        return got;
    }

    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
};

TEST_F(SessionBounds, AReaderThatStopsUntilItsWindowIsShutGetsEverythingOnceItReadsAgain)
{
    store_app_without_login();
    connect();
    std::string got = read(30);
    send("\xFF\xFD\x01");  // DO ECHO
    got += read(30);
    ASSERT_EQ(count(got, "     Main menu"), 1u) << got;
    // Six menus, one after the other, to a client with 1 KB of receive
    // buffer that reads nothing until it is (nearly) full.
    got.clear();
    uint16_t unread = 0;
    for (int menu = 1; menu <= 6; menu++) {
        send("help\r\n", (uint16_t)(1024 - unread));
        for (int round = 0; round < 10 && count(got, "\r\n#") < (size_t)menu; round++) {
            got += read(TICKS_PER_SECOND, 1024, &unread);
            if (unread > 1024 - TCP_MSS / 2) {
                unread = 0;  // it reads it all, and says so with a window update
                segment(port, server, own, next, TCP_ACK, "", {}, 1024);
            }
        }
    }
    EXPECT_EQ(count(got, "     Main menu"), 6u) << got;
    EXPECT_EQ(count(got, "quit           Leave command mode"), 6u) << got;
}

// Commands typed ahead while a display waits for the shut window: each
// command's output comes whole and in order once the client reads again.
TEST_F(SessionBounds, CommandsTypedAheadOfAPausedDisplayGetTheirOutputWholeAndInOrder)
{
    store_app_without_login();
    connect();
    read(30);
    send("\xFF\xFD\x01");  // DO ECHO
    read(30);
    const std::string main_menu = "     Main menu", lan_menu = " LAN configuration";
    struct {
        std::vector<std::string> segments;
        std::vector<std::string> titles;  // of the menus shown, in order
    } cases[] = {
        {std::vector<std::string>(6, "help\r\n"), std::vector<std::string>(6, main_menu)},
        {{"help\r\nhelp\r\nhelp\r\nhelp\r\nhelp\r\nhelp\r\n"},
         std::vector<std::string>(6, main_menu)},
        {{"help\r\n1\r\nhelp\r\n", "up\r\nhelp\r\n"},
         {main_menu, lan_menu, lan_menu, main_menu, main_menu}},
    };
    for (const auto &c : cases) {
        std::string got;
        uint16_t unread = 0;
        for (const std::string &text : c.segments) {
            send(text, (uint16_t)(1024 - unread));
            got += read(2, 1024, &unread);
        }
        for (int round = 0; round < 60 && count(got, "\r\n#") < c.titles.size(); round++) {
            got += read(TICKS_PER_SECOND, 1024, &unread);
            if (unread > 1024 - TCP_MSS / 2) {
                unread = 0;  // it reads it all, and says so with a window update
                segment(port, server, own, next, TCP_ACK, "", {}, 1024);
            }
        }
        // Every menu whole, in its turn: its title, its last line, then
        // the prompt, before the next menu's title.
        size_t at = 0;
        for (const std::string &title : c.titles) {
            size_t shown = got.find(title, at);
            ASSERT_NE(shown, std::string::npos) << title << " missing after " << at << ": " << got;
            size_t last = got.find("Leave command mode", shown);
            size_t prompt = got.find("\r\n#", last);
            ASSERT_NE(prompt, std::string::npos) << got;
            for (const std::string &other : {main_menu, lan_menu})
                EXPECT_GT(got.find(other, shown + title.size()), last)
                    << other << " inside " << title << ": " << got;
            at = prompt;
        }
        EXPECT_EQ(count(got, "\r\n#"), c.titles.size()) << got;
        EXPECT_EQ(count(got, "Leave command mode"), c.titles.size()) << got;
    }
}

TEST_F(SessionBounds, APasswordSentAsOneLineIsEchoedAsOneStarPerCharacter)
{
    connect();
    read(30);
    send("\xFF\xFD\x01");
    read(30);
    send("ADMIN\r\n");
    EXPECT_NE(read(30).find("Password:"), std::string::npos);
    send(password + "\r\n");
    std::string out = read(30);
    EXPECT_EQ(out.rfind(std::string(password.size(), '*') + "\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("     Main menu"), std::string::npos) << out;
}

TEST_F(SessionBounds, ATelnetLoginThatNeverCompletesIsClosedAndFreesTheSerialLine)
{
    connect();
    EXPECT_NE(read(30).find("User name:"), std::string::npos);
    type("\r");
    run(TICKS_PER_SECOND);
    EXPECT_NE(serial.find("Command line blocked"), std::string::npos) << serial;
    // A byte every ten seconds, never a whole line.
    bool fin = false;
    std::string out;
    int seconds = 0;
    for (; seconds < 2 * CLI_LOGIN_GRACE_SECONDS && !fin; seconds += 10) {
        send("x");
        out += read(10 * TICKS_PER_SECOND, 8192, nullptr, &fin);
    }
    EXPECT_TRUE(fin) << out;
    EXPECT_LE(seconds, CLI_LOGIN_GRACE_SECONDS + 10);
    EXPECT_NE(out.find("Login timed out"), std::string::npos) << out;
    serial.clear();
    type("\r");
    run(TICKS_PER_SECOND);
    EXPECT_EQ(serial.find("Command line blocked"), std::string::npos) << serial;
    EXPECT_NE(serial.find("User name:"), std::string::npos) << serial;
}

TEST_F(SessionBounds, AnFtpLoginThatNeverCompletesIsClosed)
{
    server = FTP_CONTROL_PORT;
    connect();
    EXPECT_EQ(read(30), "220 Welcome NE64 FTP.\r\n");
    bool fin = false;
    std::string out;
    int seconds = 0;
    for (; seconds < 2 * FTP_LOGIN_GRACE_SECONDS && !fin; seconds += 10) {
        send("x");
        out += read(10 * TICKS_PER_SECOND, 8192, nullptr, &fin);
    }
    EXPECT_TRUE(fin) << out;
    EXPECT_LE(seconds, FTP_LOGIN_GRACE_SECONDS + 10);
    // The next client is served.
    segment(port, server, own, next, TCP_ACK | TCP_FIN);
    run(10 * TICKS_PER_SECOND);
    take();
    port++;
    own = 1001;
    connect();
    EXPECT_EQ(read(30), "220 Welcome NE64 FTP.\r\n");
}

}  // namespace
