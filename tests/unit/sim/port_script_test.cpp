// The port script: timing, keywords, data values and malformed scripts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "app/start.h"
#include "sim/files.h"
#include "sim/net_bridge.h"
#include "sim/peripherals.h"
#include "sim/port_script.h"
#include "sim/project_text.h"
#include "sim/registers.h"
#include "sim/sim_event.h"
#include "tests/support/temp_dir.h"

namespace {

// One call of the port action, with its own copy of the data bytes and the pass in which it ran.
struct Command {
    uint8_t keyword;
    uint8_t channel;
    std::vector<uint8_t> data;
    int pass;
};

std::vector<Command> recorded;
// Pass number that record() stamps on a command: 0 for the start, then 1, 2 and so on. The tests
// set it, the port script knows nothing of it.
int current_pass;

void record(uint8_t keyword, uint8_t channel, const uint8_t *data, uint16_t count)
{
    // The bytes are copied because data is only a pointer and a count; the commands are compared
    // long after this call has returned.
    recorded.push_back({keyword, channel, std::vector<uint8_t>(data, data + count), current_pass});
}

// Gives each test an empty directory for its port.sim and diverts the script's commands into
// recorded, so that timing and parsing can be checked without a device behind them.
class PortScript : public ::testing::Test {
protected:
    TempDir temp{"port-script"};
    std::string directory = temp.path();

    void SetUp() override
    {
        sim_set_directory(directory);
        recorded.clear();
        current_pass = 0;
        port_sim_set_action(record);
    }
    void TearDown() override
    {
        // A null action ends the diversion to record(); the device test below uses the same call
        // to let commands reach the registers and buffers.
        port_sim_set_action(nullptr);
    }

    void write_script(const std::string &text)
    {
        // Binary mode keeps "\r\n", lone "\r" and bytes such as 0x80 exactly as the test wrote
        // them.
        std::ofstream out(directory + "/port.sim", std::ios::binary);
        out << text;
    }
    // The start and then one step per host loop pass.
    std::vector<Command> run(const std::string &text, int passes = 10)
    {
        write_script(text);
        recorded.clear();
        current_pass = 0;
        port_sim_step(true);
        // The loop counts with the global itself, so record() sees the current pass. With the
        // default of 10 passes, a command due later than pass 10 is missing from the result.
        for (current_pass = 1; current_pass <= passes; current_pass++)
            port_sim_step(false);
        return recorded;
    }
};

}  // namespace

TEST_F(PortScript, CommandsRunWhenTheirPassesHaveCome)
{
    std::vector<Command> commands = run(":0 UART-1 41 42\r\n+68 uart-1 43\r\n");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].keyword, PORT_KEY_UART);
    EXPECT_EQ(commands[0].channel, 1);
    EXPECT_EQ(commands[0].data, (std::vector<uint8_t>{0x41, 0x42}));
    EXPECT_EQ(commands[0].pass, 0);
    EXPECT_EQ(commands[1].data, (std::vector<uint8_t>{0x43}));
    EXPECT_EQ(commands[1].pass, 2);  // (68 + 34) / 34 = 3 ticks, run at the count of 0

    // At its end the script closes; it can be started again.
    recorded.clear();
    // A pass number that run() cannot have reached marks whatever a finished script might still
    // run.
    current_pass = 20;
    port_sim_step(false);
    EXPECT_TRUE(recorded.empty());
    port_sim_step(true);
    // Only the ":0" command is due at the start; the one stamped "+68" waits for later passes.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].data, (std::vector<uint8_t>{0x41, 0x42}));
}

TEST_F(PortScript, TimeStamps)
{
    // A pass stands for 34 units, and a stamp waits for the whole passes in its distance from the
    // previous one: +33 gives 0, +34 and +67 give 1, +68 gives 2. A ":" stamp is absolute, so :170
    // after :100 is 70 units on, two passes after pass 2. The stamp :50 in between does not move
    // the time back; otherwise :170 would run in pass 5.
    struct {
        const char *script;
        std::vector<int> passes;
    } cases[] = {
        {"+0 UART-0 1\n+33 UART-0 2\n", {0, 0}},
        {"+34 UART-0 1\n", {1}},
        {"+67 UART-0 1\n+68 UART-0 2\n", {1, 3}},
        {":100 UART-0 1\n:50 UART-0 2\n:170 UART-0 3\n", {2, 2, 4}},  // earlier counts as now
        {":  \t\n 5 UART-0 1\n", {0}},           // anything below "0" before the number
        {":000000000000000000034 UART-0 1\n", {1}},  // 21 digits
        {":0000000000000000000034 UART-0 1\n:0 UART-0 2\n", {}},  // 22 digits end the script
        {":0 UART-0 1\n:1x UART-0 2\n:0 UART-0 3\n", {0}},       // so does a letter
        {":0 UART-0 1\n:", {0}},
        {":0 UART-0 1\n+999999999999999999999 UART-0 2\n", {0}},  // far in the future
        {":99999999999999999999 UART-0 1\n+99999999999999999999 UART-0 2\n", {}},
    };
    for (const auto &c : cases) {
        std::vector<Command> commands = run(c.script);
        // Comparing the whole list of passes also catches commands that are missing or that run
        // although the script should have ended.
        std::vector<int> passes;
        for (const Command &command : commands)
            passes.push_back(command.pass);
        EXPECT_EQ(passes, c.passes) << c.script;
    }
}

TEST_F(PortScript, KeywordsMatchByPrefixWithoutRegardToCase)
{
    // The typed name has to be a beginning of the keyword, not the reverse: "s" finds SPI, while
    // "UARTX" finds nothing. "C" gives CAN and "ct" gives CTS. Spaces inside the name are ignored,
    // an empty name or a missing "-" gives no command, and a channel that is no digit becomes
    // 0xFF.
    struct {
        const char *command;
        int keyword;  // 0: no command
        uint8_t channel;
    } cases[] = {
        {"ET-0 01 02", PORT_KEY_ETH, 0}, {"uart-1 41", PORT_KEY_UART, 1},
        {"Uart-2 7", PORT_KEY_UART, 2},  {"s-1 5", PORT_KEY_SPI, 1},
        {"C-0", PORT_KEY_CAN, 0},        {"ct-0", PORT_KEY_CTS, 0},
        {"break-9", PORT_KEY_BREAK, 9},  {"p-0", PORT_KEY_PORT, 0},
        {"US-0", PORT_KEY_USB, 0},       {"U A R T-1", PORT_KEY_UART, 1},
        {"UART-x 41", PORT_KEY_UART, 0xFF},
        {"UARTX-1 41", 0, 0},            {"-1 41", 0, 0},
        {"XYZ-1 41", 0, 0},              {"UART", 0, 0},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-1 41", 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<Command> commands = run(std::string(":0 ") + c.command + "\n");
        if (c.keyword == 0) {
            EXPECT_TRUE(commands.empty()) << c.command;
            continue;
        }
        ASSERT_EQ(commands.size(), 1u) << c.command;
        EXPECT_EQ(commands[0].keyword, c.keyword) << c.command;
        EXPECT_EQ(commands[0].channel, c.channel) << c.command;
    }
}

TEST_F(PortScript, DataValues)
{
    // Values are hexadecimal and keep their low byte: 123456789 splits after eight digits into
    // 12345678 and 9, giving 0x78 and 0x09. Other characters only separate values, and "/" ends
    // the data. The channel is a single digit, so in "UART-041" the 41 is already data. Without a
    // line end, a second command is read as data too, the "A" of UART becoming 0x0A.
    struct {
        const char *command;
        std::vector<uint8_t> data;
    } cases[] = {
        {"UART-0 123456789 / 77", {0x78, 0x09}},  // eight digits end a value
        {"UART-0 4,42;zz 143", {0x04, 0x42, 0x43}},
        {"UART-0 FFFFFFFF1", {0xFF, 0x01}},
        {"UART-041 42", {0x41, 0x42}},
        {"UART-0", {}},
        {"UART-0 ab/cd", {0xAB}},
        {"UART-0 41 :0 UART-0 42", {0x41, 0x00, 0x0A, 0x00, 0x42}},  // no line end
    };
    for (const auto &c : cases) {
        std::vector<Command> commands = run(std::string(":0 ") + c.command);
        ASSERT_EQ(commands.size(), 1u) << c.command;
        EXPECT_EQ(commands[0].data, c.data) << c.command;
    }

    std::string many = ":0 ETH-0";
    // Value number i is i % 10, so the last one kept, at index 1023, has to be 3. The 76 values
    // beyond 1024 are dropped, and the command on the next line still runs.
    for (int i = 0; i < 1100; i++)
        many += " " + std::to_string(i % 10);
    std::vector<Command> commands = run(many + "\n:0 UART-0 1\n");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].data.size(), 1024u);
    EXPECT_EQ(commands[0].data[1023], 3);
}

TEST_F(PortScript, LinesCommentsAndUnknownKeywords)
{
    // first holds the data of the first command that runs, count the number of commands in the
    // whole script. In the last case the text before any stamp is passed over, and a lone "\r"
    // ends a line as "\n" does.
    struct {
        const char *script;
        std::vector<uint8_t> first;
        size_t count;
    } cases[] = {
        {"/ :0 UART-0 41\n:0 UART-0 42 / 43\n", {0x42}, 1},
        {":0\nUART-0 41\n:0 UART-0 42\n", {0x42}, 1},     // a stamp alone on its line
        {":0 / UART-0 41\n:0 UART-0 42\n", {0x42}, 1},
        {":0 FOO-1 :0 UART-0 41\n:0 UART-0 42\n", {0x42}, 1},  // its line is skipped
        {"garbage UART-0 41 \x80\x01\n:0 UART-0 42\r:0 UART-0 43", {0x42}, 2},
    };
    for (const auto &c : cases) {
        std::vector<Command> commands = run(c.script);
        ASSERT_EQ(commands.size(), c.count) << c.script;
        EXPECT_EQ(commands[0].data, c.first) << c.script;
    }
}

// A line that cannot be read whole is named with its number; the lines
// after it still run.
TEST_F(PortScript, UnreadableLinesWarnWithTheirNumber)
{
    struct {
        const char *line;
        const char *warning;
    } cases[] = {
        {":0 FOO-1 41", "line 2: unknown command 'FOO'"},
        {":0 UART-1 4G", "line 2: 'G' is not a hexadecimal digit"},
        {":0 UART-1 \x80", "line 2: '\\x80' is not a hexadecimal digit"},
        {":0 UART-1 123", "line 2: the value 123 is more than a byte"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        // The bad line is always the second of four, and the last line carries 02, which shows
        // that reading went on after it.
        std::vector<Command> commands =
            run(std::string(":0 UART-0 01\n") + c.line + "\n/ note\n:0 UART-0 02\n");
        std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.line << ": " << warnings;
        // One line end in the captured text means one warning, so a bad line is not reported
        // twice.
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << c.line;
        ASSERT_FALSE(commands.empty()) << c.line;
        EXPECT_EQ(commands.back().data, (std::vector<uint8_t>{0x02})) << c.line;
    }
    testing::internal::CaptureStderr();
    // A bad stamp differs from the bad lines above: it ends the script, since the time of what
    // follows is unknown.
    run(":0 UART-0 01\n:1x UART-0 02\n:0 UART-0 03\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("line 2: a malformed time stamp ends"),
              std::string::npos);
    testing::internal::CaptureStderr();
    // Separators inside a comment and a well-formed script must leave stderr empty.
    run(":0 UART-0 41 42\n/ comment, ab; 4,5\n+34 ETH-0 FF FF\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PortScript, RandomBytesEndTheScriptWithEveryCommandInBounds)
{
    // A fixed seed makes the 50 scripts the same in every run, so a failure can be repeated.
    unsigned seed = 1;
    for (int file = 0; file < 50; file++) {
        // Random bytes with, now and then, a stamp, a keyword or a line end,
        // so the reader gets deep. The only stamps are the ones put in: the
        // script waits one pass for each "+34" and none for ":0".
        std::string text;
        int waits = 0;
        for (int i = 0; i < 3000; i++) {
            seed = seed * 1103515245u + 12345u;
            char c = (char)(seed >> 16);
            // The choice uses bits 8 to 11 and the character bits 16 to 23 of the same number.
            // Three of the 16 outcomes insert script text, the others a random byte.
            switch ((seed >> 8) % 16) {
            case 0: text += ":0 "; break;
            case 1: text += "+34 ETH-1 "; waits++; break;
            case 2: text += "\n:0 UART-1 "; break;
            default: text += c == ':' || c == '+' ? 'x' : c; break;
            }
        }
        // waits is an upper limit, because a "+34" that falls into a comment or into data is not
        // read as a stamp. One pass more than that is therefore enough to reach the end.
        std::vector<Command> commands = run(text, waits + 1);
        for (const Command &command : commands) {
            EXPECT_GE(command.keyword, PORT_KEY_UART) << file;
            EXPECT_LE(command.keyword, PORT_KEY_BREAK) << file;
            EXPECT_TRUE(command.channel <= 9 || command.channel == 0xFF) << file;
            EXPECT_LE(command.data.size(), (size_t)PORT_SCRIPT_MAX_DATA) << file;
        }
        // The script has ended: further passes run nothing, and a start
        // runs it again from its beginning.
        recorded.clear();
        for (int pass = 0; pass < 5; pass++)
            port_sim_step(false);
        EXPECT_TRUE(recorded.empty()) << file;
        current_pass = 0;
        port_sim_step(true);
        size_t first = 0;
        // Counts the commands that ran in pass 0; the restart alone has to repeat exactly these.
        while (first < commands.size() && commands[first].pass == 0)
            first++;
        ASSERT_EQ(recorded.size(), first) << file;
        for (size_t i = 0; i < first; i++)
            EXPECT_EQ(recorded[i].data, commands[i].data) << file;
        for (current_pass = 1; current_pass <= waits + 1; current_pass++)
            port_sim_step(false);  // to its end again, before the next file
    }
}

TEST_F(PortScript, NothingHappensWithoutAScript)
{
    port_sim_step(true);
    port_sim_step(false);
    EXPECT_TRUE(recorded.empty());
    write_script(":0 UART-0 41\n");
    port_sim_step(false);  // idle: only a start runs it
    EXPECT_TRUE(recorded.empty());
    port_sim_step(true);
    EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(PortScript, UartBytesAndFramesReachTheDevice)
{
    // With no recording action, the commands go to the simulated device.
    port_sim_set_action(nullptr);
    char project[PROJECT_TEXT_SIZE] = "PROJECT";
    sim_firmware_attach(&app_firmware);
    SimEventData start = {{nullptr, project, nullptr}};
    sim_event(SIM_START, &start);
    // The model writes received frames into these arrays, as the check of rx_a shows; static
    // storage keeps them valid after the test returns.
    static uint8_t tx[SIM_EMAC_BUFFER_SIZE], rx_a[SIM_EMAC_BUFFER_SIZE], rx_b[SIM_EMAC_BUFFER_SIZE];
    sim_emac_buffers(tx, rx_a, rx_b);
    led_rx_count = 0;

    SCI1CR2 |= 0x04;  // the receiver is on
    write_script(":0 UART-1 41 42\n:0 ETH-0 FF FF FF FF FF FF 02 00 00 00 00 09 08 00 45 00\n");
    port_sim_step(true);
    // Both bytes arrived with nobody reading, so the data register shows the last one.
    EXPECT_EQ(SCI1DRL, 0x42);
    EXPECT_TRUE(SCI1SR1 & 0x20);  // RDRF
    const uint8_t frame[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00,
                             0x00, 0x00, 0x00, 0x09, 0x08, 0x00, 0x45, 0x00};
    EXPECT_EQ(memcmp(rx_a, frame, sizeof frame), 0);
    EXPECT_EQ(RXAEFP, sizeof frame);
    EXPECT_EQ(led_rx_count, 2);
}
