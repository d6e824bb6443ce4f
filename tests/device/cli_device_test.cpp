// The command line on the serial line of the booted firmware: the line
// editor, command matching and arguments, the paused menu display, the
// login and the time-outs.
#include <string>

#include "app/app.h"
#include "app/cli_output.h"
#include "app/cli_session.h"
#include "app/ports.h"
#include "kernel/driver.h"
#include "kernel/serial.h"
#include "kernel/text.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "test_network.h"

namespace {

using namespace test_network;

class CliDevice : public NetworkDevice {
protected:
    void SetUp() override
    {
        NetworkDevice::SetUp();
        store_app_without_login();
    }

    // Runs ticks and answers what the serial line sent meanwhile.
    std::string run(int ticks)
    {
        std::string out;
        for (int i = 0; i < ticks; i++) {
            SimEventData data = {{report, nullptr, nullptr}};
            // A result of 1 means the tick left a report to read, 0 that it did not. Other
            // results, such as a reset, fail the expectation, so a command that ends the run must
            // not be driven through run() or line().
            int32_t result = sim_event(SIM_TICK, &data);
            EXPECT_TRUE(result == 0 || result == 1) << result;
            if (result != 1)
                continue;
            // A report entry is a type byte, a length byte and that many bytes more, hence the
            // step of 2 + e[1]. The serial entry carries just the count, high byte first: 0x01 and
            // 0x2C in e[4] and e[5] mean 300 characters to take from the collected text.
            for (const uint8_t *e = report; *e != REPORT_END; e += 2 + e[1])
                if (*e == REPORT_UART1_DATA)
                    out.append((const char *)sim_uart_collected(1),
                               (size_t)(e[4] << 8 | e[5]));
            // Cleared so that entries of this tick cannot be read again after a later one.
            memset(report, 0, sizeof report);
        }
        return out;
    }

    // Lets no ticks pass itself: a run() has to follow to collect the echo and the answer.
    void type(const std::string &text)
    {
        uint16_t count = (uint16_t)text.size();
        SimEventData data = {{&count, (void *)text.data(), nullptr}};
        ASSERT_EQ(sim_event(SIM_UART1_RX, &data), 0);
    }

    // Types a line and answers what came back within a second.
    std::string line(const std::string &text)
    {
        // The carriage return ends the line, so callers leave it out. The answer starts with the
        // echo: "up" comes back as "up\r" before whatever the command prints.
        type(text + "\r");
        return run(TICKS_PER_SECOND);
    }

    void boot()
    {
        run(3);
        // A failed ASSERT leaves this helper, not the test that called it, so later failures may
        // be mere consequences of this one.
        ASSERT_NE(app_state(), APP_NOT_STARTED);
    }

    // Booted, with the command line open in this menu ("1".."5", or "" for
    // the main menu).
    void open(const std::string &menu = "")
    {
        boot();
        // With the login off an empty line is enough to open the command line. The menu number
        // afterwards is an ordinary command of the main menu.
        std::string opened = line("");
        ASSERT_NE(opened.find("     Main menu"), std::string::npos) << opened;
        if (!menu.empty())
            line(menu);
    }
};

TEST_F(CliDevice, AnyLineOpensTheMainMenuWithTheIdentificationWhenNoLoginIsAsked)
{
    boot();
    std::string out = line("");
    EXPECT_NE(out.find("\n\rSerial number: 3-512\n\r"
                       "Software version V1.3.005\n\r"
                       "Device identification: Zeltrov Number 1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n\n\r     Main menu\n\r===================\n\r"
                       "1              Configure LAN interface\n\r"),
              std::string::npos)
        << out;
    // The "#" is the prompt. It follows the last row, so finding it here also shows that the
    // display was finished.
    EXPECT_NE(out.find("quit           Leave command mode\n\r\r\n#"), std::string::npos) << out;
    EXPECT_EQ(out.find("User name:"), std::string::npos);
    EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_OPEN);
}

TEST_F(CliDevice, CommandsMatchOnlyWholeWordsAndTakeExactArguments)
{
    open("1");
    uint8_t ip[4];
    // Copied beforehand, since the commands change working_params in place.
    memcpy(ip, working_params->net.ip, 4);
    EXPECT_EQ(line("set_ip_address 10.0.0.9"), "set_ip_address 10.0.0.9\r\r\n??\r\n#");
    EXPECT_EQ(memcmp(working_params->net.ip, ip, 4), 0);
    EXPECT_EQ(line("set_ip_add 10.0.0.9"), "set_ip_add 10.0.0.9\r\r\n#");
    EXPECT_EQ(working_params->net.ip[0], 10);
    EXPECT_EQ(line("set_eth_speed 100"), "set_eth_speed 100\r\r\n#");
    // The two lowest bits of lan_settings hold the speed choice, and 100 is stored there as 2.
    EXPECT_EQ(working_params->net.lan_settings & 3, 2);
    EXPECT_NE(line("set_eth_speed 1000").find("Incorrect LAN speed\r\n"), std::string::npos);
    EXPECT_NE(line("set_dhcp maybe").find("\r\nInvalid switch\r\n"), std::string::npos);

    line("up");
    line("2");
    // The first row ends in a blank on purpose: arguments are compared whole, so "19200 " is
    // refused although "19200" is a known speed. A row with a null message expects nothing but the
    // echo and the prompt.
    struct {
        const char *line;
        const char *message;  // null: accepted
    } cases[] = {
        {"set_baud 19200 ", "Incorrect serial speed\r\n"},
        {"set_baud 1920", "Incorrect serial speed\r\n"},
        {"set_par odd", "Incorrect parity\r\n"},
        {"set_stop 3", "Incorrect stop bits\r\n"},
        {"set_bits 9", "Incorrect data length\r\n"},
        {"set_flow CTS", "Incorrect flow control\r\n"},
        {"set_par EVEN", nullptr},
        {"set_stop 1.5", nullptr},
    };
    for (const auto &c : cases) {
        std::string out = line(c.line);
        if (c.message)
            EXPECT_NE(out.find(c.message), std::string::npos) << c.line << ": " << out;
        else
            EXPECT_EQ(out, std::string(c.line) + "\r\r\n#") << c.line;
    }
    // Both set_baud rows were refused, so the speed index is still the one from the factory
    // record.
    EXPECT_EQ(working_params->app.serial_speed, 7);
    // The mask 0x1E takes bits 1 to 4. Comparing the whole group also shows that the refused
    // parity, stop and length rows left no bits behind.
    EXPECT_EQ(working_params->app.serial_settings & 0x1E, SERIAL_EVEN | SERIAL_STOP_1_5);
}

TEST_F(CliDevice, WaterLevelsAreClampedToOneToNinetyNine)
{
    open("2");
    line("set_high_water 150");
    EXPECT_EQ(working_params->app.serial_high_water, 99);
    line("set_low_water 0");
    EXPECT_EQ(working_params->app.serial_low_water, 1);
    // The cut to eight bits comes before the clamp: 300 - 256 = 44 is already in range, so the
    // result is 44 and not 99.
    line("set_low_water 300");  // taken modulo 256: 44
    EXPECT_EQ(working_params->app.serial_low_water, 44);
    // The listing shows the working values, though nothing has been saved.
    std::string out = line("show_config");
    EXPECT_NE(out.find("\r\nSerial configuration\r\nBaud = 19200\r\n8 Bits\r\nNONE parity\r\n"
                       "1 stop bit(s)\r\nFlow control XON\r\nHigh water 99%\r\nLow water 44%\r\n"),
              std::string::npos)
        << out;
}

TEST_F(CliDevice, TheLineEditorKeepsThirtyNineCharactersAndTakesBackspace)
{
    open("2");
    // 45 characters: the 39 executed end with the number; the rest would
    // make it 42999999.
    std::string text = "set_high_water";
    // The name has 14 characters and 23 blanks fill it up to 37. "42" then takes places 38 and 39,
    // and the six nines fall on 40 to 45, beyond the limit.
    text += std::string(37 - text.size(), ' ') + "42" + "999999";
    ASSERT_EQ(text.size(), 45u);
    line(text);
    EXPECT_EQ(working_params->app.serial_high_water, 42);

    // The backspace removes the X, so "set_low_water 30" is executed. On the terminal the
    // character is wiped by a blank and a second step back, which is the " \b" looked for below.
    std::string out = line("set_low_waterX\b 30");
    EXPECT_EQ(working_params->app.serial_low_water, 30);
    EXPECT_NE(out.find(" \b"), std::string::npos) << out;
    // Backspace on an empty line sends nothing back but its echo.
    EXPECT_EQ(line("\b\bhelp").find(" \b"), std::string::npos);
}

TEST_F(CliDevice, TheMacAddressOfADeviceThatHasOneCannotBeChanged)
{
    // The menu number is arbitrary here.
    open("3");  // the hidden command works in every menu
    EXPECT_NE(line("MAC 02-00-00-00-00-99").find("MAC may not be modified!!\r\n"),
              std::string::npos);
    EXPECT_EQ(memcmp(working_params->net.mac, device_mac, 6), 0);
}

TEST_F(CliDevice, RejectDropsTheChangesAndRestoreSavesTheFactorySetWithTheMac)
{
    open("1");
    line("set_ip_add 10.0.0.9");
    line("set_ip_gway 10.0.0.1");
    line("up");
    line("4");
    EXPECT_NE(line("reject").find("\n\rOriginal parameters restored\n\r"), std::string::npos);
    // Both addresses are back at their values from before the two set commands.
    EXPECT_EQ(memcmp(working_params->net.ip, net_params.ip, 4), 0);
    EXPECT_EQ(memcmp(working_params->net.gateway, net_params.gateway, 4), 0);

    // Changed directly in memory to a port other than the factory's 23, so that the restored value
    // can be told from an untouched one.
    working_params->app.telnet_port = 2323;
    EXPECT_NE(line("restore").find("\n\rFactory parameters restored\n\r"), std::string::npos);
    AppParameters app;
    NetParameters net;
    // Read without PARAM_TEMPORARY: restore has to write the valid set in the store, not just the
    // working copy.
    ASSERT_EQ(param_read(PARAM_OFFSET_APP, &app, sizeof app), 0);
    ASSERT_EQ(param_read(PARAM_OFFSET_NET, &net, sizeof net), 0);
    EXPECT_EQ(app.telnet_port, 23);
    EXPECT_EQ(app.services, factory_app_params.services);
    // The factory network record has an all-zero MAC, so the device's own address must be carried
    // over into the restored set.
    EXPECT_EQ(memcmp(net.mac, device_mac, 6), 0);
}

TEST_F(CliDevice, ADeviceWithoutMacTakesOneAsANewSetOnTrial)
{
    NetParameters net = factory_net_params;  // MAC 00-00-00-00-00-00
    AppParameters app;
    ASSERT_EQ(param_read(PARAM_OFFSET_APP, &app, sizeof app), 0);
    ASSERT_EQ(param_save(PARAM_OFFSET_NET | PARAM_TEMPORARY, &net, sizeof net), 0);
    ASSERT_EQ(param_save(PARAM_OFFSET_APP | PARAM_TEMPORARY, &app, sizeof app), 0);
    ASSERT_EQ(param_control(PARAM_VALIDATE), 0);
    open();
    EXPECT_NE(line("MAC 02-00-00").find("MAC may not be modified!!\r\n"),
              std::string::npos);
    type("MAC 02-00-00-00-00-42\r");
    int32_t result = 0;
    std::string out;
    for (int i = 0; i < 2 * APP_RESET_TICKS && result == 0; i++) {
        result = tick();
        for (const uint8_t *e = last_report; *e != REPORT_END; e += 2 + e[1])
            if (*e == REPORT_UART1_DATA)
                out.append((const char *)sim_uart_collected(1), (size_t)(e[4] << 8 | e[5]));
        memset(last_report, 0, sizeof last_report);
    }
    EXPECT_EQ(result, SIM_RESULT_RESET);
    // Not saved for good: the user is told that it must be validated.
    EXPECT_NE(out.find("Configuration on trial: validate within 120 s"), std::string::npos) << out;
    NetParameters stored;
    ASSERT_EQ(param_read(PARAM_OFFSET_NET | PARAM_TEMPORARY, &stored, sizeof stored), 0);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x42};
    EXPECT_EQ(memcmp(stored.mac, mac, 6), 0);
    ASSERT_EQ(param_read(PARAM_OFFSET_NET, &stored, sizeof stored), 0);
    EXPECT_EQ(memcmp(stored.mac, net.mac, 6), 0);  // the valid set is kept until validated
}

TEST_F(CliDevice, DisplaysThatDoNotFitWaitForRoomAndLoseNothing)
{
    open("4");
    // Lets the menu display drain completely, so that none of it mixes with the text compared
    // below.
    run(TICKS_PER_SECOND);
    const std::string filler(100, 'x');
    // Written past the command line straight to the driver, the filler occupies part of the
    // transmit buffer just before the help text needs it.
    driver_write(app_serial_handle(), filler.data(), (uint16_t)filler.size());
    type("help\r");
    std::string out = run(3 * TICKS_PER_SECOND);
    const char *expected =
        "help\r"
        "\n\n\r   Admin. menu\n\r===================\n\r"
        "up               go to main menu\n\r"
        "set_ftp          <enable/disable> FTP server\n\r"
        "set_telnet       <enable/disable> Telnet service\n\r"
        "set_web          <enable/disable> WEB server\n\r"
        "set_web_auth     <enable/disable> WEB server authentication\n\r"
        "show_config      Show configuration\n\r"
        "save             Save configuration to FLASH\n\r"
        "reject           Reset non-saved changes\n\r"
        "restore          Restore factory settings\n\r"
        "reset            Reset device\n\r"
        "help             Display menu specific help\n\r"
        "quit             Leave command mode\n\r"
        "\r\n#";
    // The whole text is compared, so a byte lost, doubled or out of place at any pause in the
    // display would show.
    EXPECT_EQ(out, filler + expected);

    // The statistics are longer than the whole transmit buffer.
    line("up");
    line("5");
    out = line("ipstat");
    EXPECT_GT(out.size(), 256u);
    // rfind with position 0 can match at the very start only, which makes this a test of the
    // beginning.
    EXPECT_EQ(out.rfind("ipstat\r\r\nEthernet Statistics\r\n\r\nTotal Rx frames = ", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nTCP sent = "), std::string::npos) << out;
    size_t last = out.find("\r\nOther events = ");
    ASSERT_NE(last, std::string::npos) << out;
    // The output has to end with the last row's line end, an empty line and the prompt, so it was
    // not cut off after the last row began.
    EXPECT_EQ(out.substr(out.size() - 5), "\r\n\r\n#");
}

TEST_F(CliDevice, QuitEndsTheCommandLineAndTheNextLineOpensItAgain)
{
    open("5");
    EXPECT_NE(line("up_time").find("\r\nThe device has been operating for 0 Days 0:00:0"),
              std::string::npos);
    // Left without a message and without a prompt for a command that
    // would not be taken.
    EXPECT_EQ(line("quit"), "quit\r");
    EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_OFF);
    std::string out = line("help");  // not run: it opens the main menu
    EXPECT_EQ(out.rfind("help\r", 0), 0u);
    EXPECT_NE(out.find("     Main menu"), std::string::npos);
    EXPECT_EQ(out.find("Stats. menu"), std::string::npos);
    EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_OPEN);
}

TEST_F(CliDevice, AnIdleCommandLineTimesOutAndCloses)
{
    open();
    // This is 298 seconds, and open() has already waited one since its line, so the limit of 300
    // is not yet reached. The 3 seconds that follow take the total to 302.
    std::string out = run(5 * 60 * TICKS_PER_SECOND - 2 * TICKS_PER_SECOND);
    EXPECT_EQ(out.find("Connection timed out"), std::string::npos);
    out = run(3 * TICKS_PER_SECOND);
    EXPECT_EQ(out, "Connection timed out\r\n");
    EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_OFF);
}

TEST_F(CliDevice, PingResolvesThePeerFirstAndPrintsTheResponse)
{
    open("1");
    take();
    std::string out = line("ping 192.168.0.10");
    EXPECT_NE(out.find("ARP resolution started\n\r"), std::string::npos) << out;
    std::vector<Sent> frames = take();
    ASSERT_FALSE(frames.empty());
    for (const Sent &f : frames)
        EXPECT_TRUE(f.arp);  // requests, and no echo request yet

    arp_reply();
    out = run(TICKS_PER_SECOND);
    EXPECT_NE(out.find("\n\rARP resolved\n\r"), std::string::npos) << out;
    std::vector<Frame> sent = collecting_network_take();
    ASSERT_EQ(sent.size(), 1u);
    Frame request = sent[0];
    ASSERT_EQ(request[23], 1);       // ICMP
    ASSERT_EQ(request[34], 8);       // echo request
    EXPECT_EQ(request[22], 128);     // time to live

    // The peer's echo reply: the request turned round.
    Frame reply = request;
    memcpy(&reply[0], device_mac, 6);
    memcpy(&reply[6], peer_mac, 6);
    memcpy(&reply[26], peer_ip, 4);
    memcpy(&reply[30], net_params.ip, 4);
    reply[34] = 0;
    put16(reply, 24, 0);
    put16(reply, 24, (uint16_t)~sum(&reply[14], 20));
    put16(reply, 36, 0);
    put16(reply, 36, (uint16_t)~sum(&reply[34], get16(reply, 16) - 20));
    inject(reply);
    out = run(TICKS_PER_SECOND);
    EXPECT_EQ(out, "PING response from 192.168.0.10\r\n");

    out = line("arp -a");
    EXPECT_NE(out.find("\r\nARP Table contents:\r\nIP address: 192.168.0.10 MAC address: "
                       "02-00-00-00-00-10\r\nEnd\r\n"),
              std::string::npos)
        << out;
    line("arp -d");
    EXPECT_NE(line("arp -a").find("contents:\r\nEnd"), std::string::npos);
}

TEST_F(CliDevice, TheIoMenuDrivesTheFirstFourPinsAndSavesThemAsDefaults)
{
    open("3");
    uint8_t directions = DDRG;
    line("set_ddr 5 o");  // only pins 1 to 4 change direction
    EXPECT_EQ(DDRG, directions);
    EXPECT_NE(line("set_ddr 3").find("\r\n??\r\n#"), std::string::npos);
    EXPECT_NE(line("set_ddr 3 x").find("\r\n??\r\n#"), std::string::npos);
    line("set_ddr 3 o");
    EXPECT_EQ(DDRG, directions | 0x04);
    EXPECT_NE(line("get_ddr 3").find("Port direction: OUTPUT\r\n"), std::string::npos);

    // User output a (bit 6) is on: writing a pin leaves it so.
    user_output_toggle('a');
    ASSERT_EQ(PTG & 0x40, 0x40);
    line("write_port 3 1");
    EXPECT_EQ(PTG & 0x44, 0x44);
    EXPECT_NE(line("read_port 3").find("Port state: 1\r\n"), std::string::npos);
    EXPECT_NE(line("write_port 4 1").find("Port is input\r\n"), std::string::npos);
    EXPECT_NE(line("write_port 5 1").find("Invalid port\r\n"), std::string::npos);
    EXPECT_NE(line("read_port 0").find("Invalid port\r\n"), std::string::npos);
    line("write_port 3 0");
    EXPECT_EQ(PTG & 0x04, 0);
    line("write_port 3 1");

    line("save");
    AppParameters stored;
    ASSERT_EQ(param_read(PARAM_OFFSET_APP, &stored, sizeof stored), 0);
    EXPECT_EQ(stored.port_directions, DDRG);
    EXPECT_EQ(stored.port_outputs & 0x04, 0x04);
}

// The Telnet server's events, as its listener gets them.
enum { T_RESET = 1, T_CONNECTED = 2, T_ACKED = 3, T_DATA = 4, T_CLOSED = 6, T_CONREQ = 8 };

TEST_F(CliDevice, SerialAndTelnetSessionsExcludeEachOther)
{
    boot();
    uint8_t serial = app_serial_handle();
    uint8_t peer[4] = {192, 168, 0, 10};
    EXPECT_EQ(cli_telnet_listener(0, T_CONREQ, peer, 0), 0);
    cli_telnet_listener(0, T_CONNECTED, peer, 0);
    cli_telnet_listener(0, T_ACKED, nullptr, 0);
    EXPECT_EQ(debug_handle, NETWORK_DEBUG_HANDLE);
    // No connection behind these events: the menu would wait for room for
    // good, and the input behind it with it.
    cli_display_stop();

    // Typed at the terminal meanwhile: refused, and kept out of the Telnet
    // user's line.
    uint8_t partial[] = "qu";
    cli_telnet_listener(0, T_DATA, partial, 2);
    EXPECT_EQ(line("xyz"), std::string("xyz\rCommand line blocked\r\n") + '\0');
    uint8_t rest[] = "it\r";
    cli_telnet_listener(0, T_DATA, rest, 3);
    // "quit" ran: the connection closes once its output is acknowledged.
    EXPECT_EQ(cli_telnet_listener(0, T_ACKED, nullptr, 0), TCP_RESULT_CLOSED);
    cli_telnet_listener(0, T_CLOSED, nullptr, 0);
    EXPECT_EQ(debug_handle, serial);

    EXPECT_NE(line("").find("     Main menu"), std::string::npos);
    EXPECT_EQ(cli_telnet_listener(0, T_CONREQ, peer, 0), TCP_RESULT_REFUSE);
}

TEST_F(CliDevice, AnEndedTelnetSessionGivesTheDebugOutputBack)
{
    boot();
    uint8_t peer[4] = {192, 168, 0, 10};
    auto session = [&] {
        cli_telnet_listener(0, T_CONREQ, peer, 0);
        cli_telnet_listener(0, T_CONNECTED, peer, 0);
        cli_telnet_listener(0, T_ACKED, nullptr, 0);
        ASSERT_EQ(debug_handle, NETWORK_DEBUG_HANDLE);
        cli_display_stop();  // no connection: the menu would wait for room for good
    };
    session();
    cli_telnet_listener(0, T_RESET, nullptr, 0);  // a reset brings no "closed"
    EXPECT_EQ(debug_handle, app_serial_handle());

    // The session switches the Telnet server off.
    session();
    uint8_t admin[] = "4\r";
    cli_telnet_listener(0, T_DATA, admin, sizeof admin - 1);
    cli_display_stop();
    uint8_t off[] = "set_telnet disable\rhelp\r";
    cli_telnet_listener(0, T_DATA, off, sizeof off - 1);
    EXPECT_EQ(cli_telnet_socket, CLI_NO_SOCKET);
    EXPECT_EQ(debug_handle, app_serial_handle());
}

class CliLogin : public CliDevice {
protected:
    void SetUp() override
    {
        // Calls the base class past CliDevice::SetUp(), which would switch the login off.
        NetworkDevice::SetUp();  // the factory record: the login is asked
    }
    // The build's factory password: its field up to "&".
    const std::string password = [] {
        // Built with an explicit length, since the field is not relied on to contain a zero byte.
        std::string field(factory_app_params.password, sizeof factory_app_params.password);
        // Without an "&" find() gives npos, and substr() then takes the whole field.
        return field.substr(0, field.find('&'));
    }();
};

TEST_F(CliLogin, TheRightLoginOpensTheMenuAndThePasswordIsNeverShown)
{
    boot();
    EXPECT_EQ(line(""), "\r\r\nUser name:");
    EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_STARTING);
    EXPECT_EQ(line("ADMIN"), "ADMIN\r\r\nPassword:");
    // Typed ahead in one piece with the next command: echoed as stars.
    type(password + "\rhelp\r");
    std::string out = run(TICKS_PER_SECOND);
    EXPECT_EQ(out.find(password), std::string::npos) << out;
    // One star for each character of the password, then the echoed line end.
    EXPECT_EQ(out.rfind(std::string(password.size(), '*') + "\r", 0), 0u) << out;
    EXPECT_NE(out.find("Device identification: "), std::string::npos) << out;
    // The command typed ahead was kept through the login and then run, with its echo readable
    // again.
    EXPECT_NE(out.find("help\r\n\n\r     Main menu"), std::string::npos) << out;
    EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_OPEN);
}

// The first wrong try waits 2 s, each further one in a row twice as long.
TEST_F(CliLogin, AWrongTryIsAnsweredLateAndThreeEndTheAttempt)
{
    boot();
    line("");
    const int waits[] = {2, 4, 8};
    for (int attempt = 1; attempt <= 3; attempt++) {
        line("ADMIN");
        EXPECT_EQ(line("wrong"), "*****\r") << attempt;  // nothing yet
        // Typed during the delay: neither echoed nor taken.
        type(password + "\r");
        int wait = waits[attempt - 1] * TICKS_PER_SECOND;
        EXPECT_EQ(run(wait - TICKS_PER_SECOND - 2), "") << attempt;
        std::string out = run(4);
        if (attempt < 3) {
            EXPECT_EQ(out, "\r\nLogin incorrect\r\n\r\nUser name:") << attempt;
            EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_STARTING);
        } else {
            EXPECT_EQ(out, "\r\nLogin incorrect\r\n");
            EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_OFF);
        }
    }
    // A new line starts a new attempt, and the right login still works.
    EXPECT_EQ(line(""), "\r\r\nUser name:");
    line("ADMIN");
    EXPECT_NE(line(password).find("     Main menu"), std::string::npos);
}

TEST_F(CliLogin, AnUnfinishedLoginTimesOutAfterAMinute)
{
    boot();
    line("");
    line("ADMIN");
    // The two lines before took a second each, so by the end 61 seconds have passed since the last
    // input.
    std::string out = run(60 * TICKS_PER_SECOND);
    EXPECT_NE(out.find("Connection timed out\r\n"), std::string::npos) << out;
    EXPECT_EQ(cli_serial_mode_get(), CLI_SERIAL_OFF);
    EXPECT_EQ(line(""), "\r\r\nUser name:");
}

// A Telnet client on the test network, at segment level.
class CliTelnet : public CliLogin {
protected:
    uint16_t port = 40123;
    uint32_t next = 0;  // the device's next sequence number
    // The client's next sequence number. Its SYN is sent with 1000 and uses up one number.
    uint32_t own = 1001;

    // Performs the three-way handshake and leaves next and own ready for exchange().
    void connect()
    {
        // The maximum segment size option: kind 2, length 4, then 0x05B4 = 1460.
        const Frame mss_1460 = {2, 4, 0x05, 0xB4};
        segment(port, 23, 1000, 0, TCP_SYN, "", mss_1460);
        std::vector<Sent> out = take();
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
        // The device's SYN uses up one sequence number too, so its first data byte is the one
        // after.
        next = out[0].seq + 1;
        segment(port, 23, own, next, TCP_ACK);
    }

    // Sends the text, then gathers what the device sends in order,
    // acknowledging it when asked to, over a few ticks.
    std::string exchange(const std::string &text, bool acknowledge = true)
    {
        if (!text.empty()) {
            segment(port, 23, own, next, TCP_ACK | TCP_PSH, text);
            // Counted as delivered at once; the text is not sent a second time.
            own += (uint32_t)text.size();
        }
        std::string got;
        for (int round = 0; round < 20; round++) {
            bool more = false;
            for (const Sent &s : take()) {
                // Skips ARP frames, bare acknowledgements and segments that do not continue the
                // text, such as a repeat of data already gathered, which would double it.
                if (s.arp || s.seq != next || s.data.empty())
                    continue;
                got += s.data;
                // Advances even when no acknowledgement is sent, so a later segment carrying next
                // acknowledges everything gathered until then.
                next += (uint32_t)s.data.size();
                more = true;
            }
            if (more && acknowledge)
                segment(port, 23, own, next, TCP_ACK);
            else
                run(1);
        }
        return got;
    }
};

TEST_F(CliTelnet, TheLoginComesFirstAndTheMenuWaitsForAcknowledgedRoom)
{
    boot();
    connect();
    EXPECT_EQ(exchange(""), "\xFF\xFB\x01\r\nUser name:");  // WILL ECHO, then the login
    EXPECT_EQ(exchange("\xFF\xFD\x01"), "");  // DO ECHO: the server echoes from now on
    EXPECT_EQ(exchange("ADMIN\r\n"), "ADMIN\r\n\r\nPassword:");
    // The first character goes alone, so its star must come back before the line is complete.
    std::string out = exchange(password.substr(0, 1));
    EXPECT_EQ(out, "*");
    out = exchange(password.substr(1) + "\r\n");
    EXPECT_EQ(out.find(password.substr(1)), std::string::npos) << out;
    EXPECT_NE(out.find("     Main menu"), std::string::npos) << out;

    // The administration menu is longer than the send ring: without
    // acknowledgements it stops before its last rows ...
    out = exchange("4\r\n", false);
    EXPECT_NE(out.find("   Admin. menu"), std::string::npos) << out;
    EXPECT_EQ(out.find("quit             Leave command mode"), std::string::npos) << out;
    // ... and goes on once the peer acknowledges what it has.
    segment(port, 23, own, next, TCP_ACK);
    // Appended to the first part, so that the rows looked for are found even if the pause fell in
    // the middle of one.
    out += exchange("");
    EXPECT_NE(out.find("reset            Reset device\n\r"
                       "help             Display menu specific help\n\r"
                       "quit             Leave command mode\n\r\r\n#"),
              std::string::npos)
        << out;
}

}  // namespace
