// The monitor's request table against a device started in this process:
// each command's replies to good and bad arguments, and what reached the
// device through the host's paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "frontend/board_state.h"
#include "frontend/host_loop.h"
#include "frontend/monitor.h"
#include "frontend/monitor_commands.h"
#include "sim/com_bridge.h"
#include "sim/lcd_model.h"
#include "sim/peripherals.h"
#include "sim/registers.h"
#include "tests/support/temp_dir.h"

using Json = nlohmann::json;

namespace {

class MonitorCommands : public ::testing::Test {
protected:
    TempDir temp{"monitor"};
    // Must stay below temp: members are initialised in the order of declaration, and this one
    // calls temp.path().
    std::string directory = temp.path();

    void SetUp() override
    {
        HostOptions options;
        options.directory = directory;
        // Without a network the status has no address to show, hence the x and y places expected
        // in StatusDescribesTheDevice.
        options.net.kind = NET_NONE;
        host_start(options);
        monitor_commands_start();
    }

    // For requests that are answered at once. A reply that is not JSON fails the check, and so
    // does the empty string, so the tests for step and quit call monitor_request() directly.
    static Json request(const std::string &line)
    {
        std::string reply = monitor_request(line);
        // With false as the last argument a parse error gives a discarded value instead of an
        // exception, and the reply can be printed.
        Json j = Json::parse(reply, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << reply;
        return j;
    }
    static Json ok(const std::string &line)
    {
        Json j = request(line);
        // A failed check does not stop the test; the reply is returned all the same.
        EXPECT_EQ(j["ok"], true) << line << " -> " << j.dump();
        return j;
    }
    // Sends a byte as the 4-bit bus carries it, each nibble in the upper half: 0x28 goes out as
    // 0x20 and then 0x80. The cast cuts 0x280 down to 0x80.
    static void lcd_byte(uint8_t rs, uint8_t byte)
    {
        lcd_model_write(rs, byte & 0xF0);
        lcd_model_write(rs, (uint8_t)(byte << 4));
    }
};

TEST_F(MonitorCommands, BadRequestsGetAnErrorReplyWithTheirId)
{
    // Every line carries id 7, so the loop can check that a refused request still gets its id
    // back, even when 'cmd' itself is missing or of the wrong type.
    const struct {
        const char *line;
        const char *error;  // a part of the error text
    } cases[] = {
        {R"({"id":7,"cmd":"bogus"})", "unknown command 'bogus'"},
        {R"({"id":7})", "'cmd' is missing"},
        {R"({"id":7,"cmd":5})", "'cmd' is missing"},
        {R"({"id":7,"cmd":"status","verbose":true})", "takes no argument 'verbose'"},
        {R"({"id":7,"cmd":"key","action":"tap"})", "give 'action'"},
        {R"({"id":7,"cmd":"key","action":"hit","key":"5"})", "press, release or tap"},
        {R"({"id":7,"cmd":"key","action":"tap","key":"E"})", "not a key"},
        {R"({"id":7,"cmd":"key","action":"tap","key":5})", "'key' must be a string"},
        {R"({"id":7,"cmd":"pin","pin":"PQ3","level":1})", "no port Q"},
        {R"({"id":7,"cmd":"pin","pin":"PS8","level":1})", "not a pin name"},
        {R"({"id":7,"cmd":"pin","pin":"PH7","level":1})", "not on the 112-pin package"},
        {R"({"id":7,"cmd":"pin","pin":"PS3","level":2})", "'level' must be a whole number"},
        {R"({"id":7,"cmd":"pin","pin":"PS3"})", "'level' is missing"},
        {R"({"id":7,"cmd":"pin","pin":"PS3","port":"S","level":1})", "give 'pin', or"},
        {R"({"id":7,"cmd":"pin","port":"S","bit":9,"level":1})", "'bit' must be"},
        {R"({"id":7,"cmd":"uart","uart":2,"text":"x"})", "UART0 and UART1"},
        {R"({"id":7,"cmd":"uart","text":"x"})", "'uart' is missing"},
        {R"({"id":7,"cmd":"uart","uart":1})", "give 'text' or 'hex'"},
        {R"({"id":7,"cmd":"uart","uart":1,"text":"x","hex":"00"})", "not both"},
        {R"({"id":7,"cmd":"uart","uart":1,"hex":"abc"})", "pairs of hex digits"},
        {R"({"id":7,"cmd":"uart","uart":1,"text":"\u20ac"})", "beyond U+00FF"},
        {R"({"id":7,"cmd":"uart","uart":1,"subscribe":"yes"})", "true or false"},
        {R"({"id":7,"cmd":"uart_read","uart":"1"})", "must be 0 or 1"},
        {R"({"id":7,"cmd":"frame","hex":""})", "1 to 1024 bytes"},
        {R"({"id":7,"cmd":"frame"})", "give 'hex'"},
        {R"({"id":7,"cmd":"screenshot"})", "'path' is missing"},
        {R"({"id":7,"cmd":"screenshot","path":"/nonexistent/x.png"})", "cannot write"},
        {R"({"id":7,"cmd":"step","ticks":0})", "from 1 to"},
        {R"({"id":7,"cmd":"step","ticks":-3})", "from 1 to"},
        {R"({"id":7,"cmd":"step","ticks":"5"})", "from 1 to"},
        {R"({"id":7,"cmd":"step"})", "send pause first"},
        {R"({"id":7,"cmd":"run","speed":"warp"})", "realtime or fast"},
    };
    for (const auto &c : cases) {
        Json j = request(c.line);
        EXPECT_EQ(j["ok"], false) << c.line;
        EXPECT_EQ(j["id"], 7) << c.line;
        EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos)
            << c.line << " -> " << j["error"];
    }
    // 2050 digits are 1025 bytes, one more than a frame may have, while the line stays well below
    // MONITOR_LINE_LIMIT, so it is the frame check that answers.
    std::string long_frame = R"({"id":7,"cmd":"frame","hex":")" + std::string(2050, '0') + "\"}";
    EXPECT_NE(request(long_frame)["error"].get<std::string>().find("1 to 1024"), std::string::npos);
}

TEST_F(MonitorCommands, LinesThatAreNoRequestGetAnErrorWithoutId)
{
    const struct {
        // A std::string because the last line is built at run time, one character over the limit.
        // Blanks are no JSON either, so the error expected there shows that the length is checked
        // before the line is parsed.
        std::string line;
        const char *error;
    } cases[] = {
        {"not json", "not JSON"},
        {"{\"cmd\":\"status\"", "not JSON"},
        {"[1,2]", "JSON object"},
        {std::string(MONITOR_LINE_LIMIT + 1, ' '), "longer than 65536 bytes"},
    };
    for (const auto &c : cases) {
        Json j = request(c.line);
        EXPECT_EQ(j["ok"], false);
        // Indexing a non-const Json object with a key it lacks adds the key as null, so this holds
        // whether the reply has a null id or none.
        EXPECT_TRUE(j["id"].is_null());
        EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << j["error"];
    }
    EXPECT_EQ(ok(R"({"cmd":"status"})")["state"], "running");  // the monitor goes on
}

TEST_F(MonitorCommands, StatusDescribesTheDevice)
{
    // The id may be a string as well as a number and comes back as it was sent.
    Json s = ok(R"({"id":"a","cmd":"status"})");
    EXPECT_EQ(s["id"], "a");
    EXPECT_EQ(s["speed"], "realtime");
    EXPECT_EQ(s["state"], "running");
    EXPECT_EQ(s["package"], 112);
    // No host_pass() has run since host_start(), so the tick count is still 0.
    EXPECT_EQ(s["ticks"], 0);
    EXPECT_GT(s["heap"]["used"].get<int>(), 0);
    EXPECT_LT(s["heap"]["used"].get<int>(), s["heap"]["size"].get<int>());
    ASSERT_FALSE(s["tasks"].empty());
    EXPECT_EQ(s["tasks"][0]["name"], "Wdog");
    EXPECT_EQ(s["tasks"][0]["state"], "running");
    EXPECT_EQ(s["network"], "IP x.x.x.x : yy-yy-yy-yy-yy-yy");
}

TEST_F(MonitorCommands, KeysReachTheKeypadMatrixByTheirWiring)
{
    // Key index column * 4 + row: 1 4 7 * | 2 5 8 0 | 3 6 9 # | A B C D.
    const struct {
        const char *key;
        // "#" is column 2, row 3: 2 * 4 + 3 = 11. The lower-case "d" is taken as "D", 3 * 4 + 3 =
        // 15.
        int index;
    } keys[] = {{"1", 0}, {"*", 3}, {"5", 5}, {"0", 7}, {"#", 11}, {"A", 12}, {"d", 15}};
    for (const auto &k : keys) {
        ok(std::string(R"({"cmd":"key","action":"press","key":")") + k.key + "\"}");
        EXPECT_EQ(sim_keypad_matrix[k.index], 1u) << k.key;
        ok(std::string(R"({"cmd":"key","action":"release","key":")") + k.key + "\"}");
        EXPECT_EQ(sim_keypad_matrix[k.index], 0u) << k.key;
    }

    // A tapped key counts as pressed until it is let go by monitor_before_tick(), which happens in
    // the sixth call below. "#" was pressed, not tapped, and stays down after that.
    ok(R"({"cmd":"key","action":"tap","key":"5"})");
    ok(R"({"cmd":"key","action":"press","key":"#"})");
    EXPECT_EQ(ok(R"({"cmd":"keys"})")["pressed"], Json({"5", "#"}));
    for (int tick = 0; tick < 5; tick++)
        monitor_before_tick();
    EXPECT_EQ(sim_keypad_matrix[5], 1u);  // down across the scans of five ticks
    monitor_before_tick();
    EXPECT_EQ(sim_keypad_matrix[5], 0u);
    EXPECT_EQ(ok(R"({"cmd":"keys"})")["pressed"], Json({"#"}));
}

TEST_F(MonitorCommands, PinsAreDrivenToALevelAndReadAsThePanelShowsThem)
{
    ok(R"({"cmd":"pin","pin":"PAD5","level":0})");
    EXPECT_EQ(PORTAD & 0x20, 0);
    // The same pin named by port and bit, with the port in lower case; bit 5 is the mask 0x20.
    ok(R"({"cmd":"pin","port":"ad","bit":5,"level":1})");
    EXPECT_EQ(PORTAD & 0x20, 0x20);
    ok(R"({"cmd":"pin","pin":"pad5","level":1})");  // a level, not a toggle
    EXPECT_EQ(PORTAD & 0x20, 0x20);

    // Port S as a report carried it: PS3 an output driven high, PS0 owned.
    ui_port_update(PORT_S, 0x08, 0x08, 0x01);
    // The second index is the bit. With the value 2 for bit 0 the reply names SCI0_RXD as the
    // owner of PS0.
    sim_pin_function_reported[PORT_S][0] = 2;
    // A pin that the device itself drives cannot be set from outside, and the error names the pin.
    Json j = request(R"({"id":1,"cmd":"pin","pin":"PS3","level":0})");
    EXPECT_EQ(j["ok"], false);
    EXPECT_NE(j["error"].get<std::string>().find("PS3 is an output"), std::string::npos);

    Json ports = ok(R"({"cmd":"ports"})")["ports"];
    // Fatal on a mismatch, because the lines below index the array by port number.
    ASSERT_EQ(ports.size(), (size_t)SIM_PORT_COUNT);
    Json s = ports[PORT_S];
    EXPECT_EQ(s["port"], "S");
    // One character for each pin, and the "pins" array has the same order, so index i is bit 7 -
    // i: the '1' at index 4 is PS3 and the 'p' at index 7 is PS0.
    EXPECT_EQ(s["panel"], "vvvv1vvp");  // bits 7 to 0
    EXPECT_EQ(s["pins"][4]["pin"], "PS3");
    EXPECT_EQ(s["pins"][4]["direction"], "out");
    EXPECT_EQ(s["pins"][4]["level"], 1);
    EXPECT_EQ(s["pins"][7]["owner"], "SCI0_RXD");
    EXPECT_EQ(s["pins"][7]["text"], "Port S Bit 0 Pin: 30 {PS0/SCI0_RXD} SCI0_RXD");
    // A pin the package lacks keeps its place in the list, marked as not present, so the index
    // still gives the bit.
    EXPECT_EQ(ports[PORT_H]["pins"][0]["present"], false);  // PH7
}

TEST_F(MonitorCommands, UartOutputIsCollectedUntilRead)
{
    const uint8_t bytes[] = {'h', 'i', 0xE9, 0x0D};
    com_write(1, bytes, sizeof bytes);  // as the report hands it to the serial bridge
    Json j = ok(R"({"cmd":"uart_read","uart":1})");
    // Each byte becomes the character with the same code, 0xE9 being U+00E9. This is also why text
    // beyond U+00FF is refused in the other direction.
    EXPECT_EQ(j["text"], "hi\u00e9\r");
    EXPECT_EQ(j["hex"], "6869e90d");
    // The first read emptied the collection, and what UART1 sent does not show up under UART0.
    EXPECT_EQ(ok(R"({"cmd":"uart_read","uart":1})")["text"], "");
    EXPECT_EQ(ok(R"({"cmd":"uart_read","uart":0})")["text"], "");

    // Bytes reach a UART only while its receiver is on, as the firmware
    // switches it on when it sets the UART up.
    Json off = request(R"({"cmd":"uart","uart":1,"text":"show\r"})");
    EXPECT_EQ(off["ok"], false);
    EXPECT_NE(off["error"].get<std::string>().find("UART1's receiver is off"), std::string::npos);
    // Set by hand, because the request above has just shown that the receiver is still off at this
    // point.
    SCI0CR2 |= SCICR2_RE;
    SCI1CR2 |= SCICR2_RE;
    // The raw string holds a backslash and an r, which the JSON parser turns into one carriage
    // return: four letters and one byte more make 5.
    EXPECT_EQ(ok(R"({"cmd":"uart","uart":1,"text":"show\r"})")["written"], 5);
    // Colon, blank and hyphen between the pairs are skipped, which leaves the four bytes de ad be
    // ef.
    EXPECT_EQ(ok(R"({"cmd":"uart","uart":0,"hex":"de:ad be-ef"})")["written"], 4);
    Json s = ok(R"({"cmd":"uart","uart":1,"subscribe":true})");
    // A request that only subscribes sends nothing, so the count is 0 and not an error.
    EXPECT_EQ(s["written"], 0);
    EXPECT_EQ(s["subscribed"], true);
}

TEST_F(MonitorCommands, LcdShowsTheVisibleWindowThroughTheCharacterRom)
{
    lcd_byte(0, 0x28);  // 4-bit, 2 lines
    lcd_byte(0, 0x0E);  // display and underline cursor on
    for (uint8_t c : {0x48, 0x69, 0x5C, 0x7E, 0xE4})  // H i yen arrow mu
        lcd_byte(1, c);
    // Sets the display address to 0x40, where the second line begins.
    lcd_byte(0, 0xC0);  // line 2
    lcd_byte(1, 'x');
    Json j = ok(R"({"cmd":"lcd","glyphs":true})");
    // Lines are padded with blanks to the 16 visible columns. The text shows what the display's
    // character set draws, in UTF-8, while "codes" keeps the bytes as written.
    EXPECT_EQ(j["lines"][0], "Hi¥→μ           ");
    EXPECT_EQ(j["lines"][1], "x               ");
    EXPECT_EQ(j["codes"][0][2], 0x5C);
    // Rows and columns count from 0; the cursor stands behind the 'x' it has just written.
    EXPECT_EQ(j["cursor"], Json({{"row", 1}, {"column", 1}}));
    EXPECT_EQ(j["display"], true);
    EXPECT_EQ(j["underline"], true);
    // The indexes are line, column and dot row; 0x1F is all five dots of a row.
    EXPECT_EQ(j["glyphs"][0][0][3], 0x1F);  // H's middle bar

    // Only the window moves, not the memory: 'H' leaves on the left and the blank cell behind
    // column 16 comes in on the right.
    lcd_byte(0, 0x18);  // the display shifts left by one
    j = ok(R"({"cmd":"lcd"})");
    EXPECT_EQ(j["lines"][0], "i¥→μ            ");
    // The dot patterns are sent only when the request asks for them.
    EXPECT_FALSE(j.contains("glyphs"));
}

TEST_F(MonitorCommands, ScreenshotAndSaveWriteTheirFiles)
{
    struct stat st;
    std::string shot = directory + "/shot.png";
    ok(R"({"cmd":"screenshot","path":")" + shot + "\"}");
    FILE *f = fopen(shot.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char signature[8] = {};
    EXPECT_EQ(fread(signature, 1, 8, f), 8u);
    fclose(f);
    // The eight bytes with which each PNG file begins.
    EXPECT_EQ(memcmp(signature, "\x89PNG\r\n\x1a\n", 8), 0);
    // A relative path lands in the working directory, not where devsim was
    // started, and the reply names the file written.
    EXPECT_EQ(ok(R"({"cmd":"screenshot","path":"relative.png"})")["path"], directory + "/relative.png");
    EXPECT_EQ(stat((directory + "/relative.png").c_str(), &st), 0);

    sim_flash[0x8000] = 0x5A;
    Json j = ok(R"({"cmd":"save"})");
    EXPECT_EQ(j["file"], directory + "/FLASH_NE64.ini");
    ASSERT_EQ(stat((directory + "/FLASH_NE64.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16384);
}

TEST_F(MonitorCommands, StepRunsTicksWhilePausedAndRepliesWhenDone)
{
    EXPECT_EQ(ok(R"({"cmd":"pause"})")["speed"], "paused");
    // An empty return value means that no reply is ready yet; monitor_reply_pending() stays true
    // until the steps have been taken.
    EXPECT_EQ(monitor_request(R"({"id":3,"cmd":"step","ticks":3})"), "");  // the reply waits
    EXPECT_TRUE(monitor_reply_pending());
    for (int tick = 0; tick < 3; tick++)
        EXPECT_TRUE(monitor_step_take());
    // Each call above granted one of the three ticks. This fourth call finds none left, and it is
    // the one that completes the request, so nothing is pending after it.
    EXPECT_FALSE(monitor_step_take());  // done: the reply goes out
    EXPECT_FALSE(monitor_reply_pending());

    EXPECT_EQ(ok(R"({"cmd":"run","speed":"fast"})")["speed"], "fast");
    EXPECT_EQ(host_speed(), SPEED_FAST);
    // Without a speed, run goes back to real time, here from fast.
    EXPECT_EQ(ok(R"({"cmd":"run"})")["speed"], "realtime");
}

TEST_F(MonitorCommands, ResetEndsTheDeviceAndQuitTheRun)
{
    ok(R"({"cmd":"pause"})");
    EXPECT_EQ(ok(R"({"cmd":"reset"})")["state"], "reset");
    // The way the device ended is kept, and status goes on answering with it. A run request is
    // refused from then on, since there is no device left to run.
    EXPECT_EQ(host_device_end(), RUN_DEVICE_RESET);
    EXPECT_FALSE(host_stop_requested());  // paused: the board stays to be read
    EXPECT_EQ(ok(R"({"cmd":"status"})")["state"], "reset");
    Json j = request(R"({"id":1,"cmd":"run"})");
    EXPECT_NE(j["error"].get<std::string>().find("the device has ended (reset)"),
              std::string::npos);
    // Quit is answered with an empty string, so ok() could not be used here.
    EXPECT_EQ(monitor_request(R"({"id":2,"cmd":"quit"})"), "");
    EXPECT_TRUE(host_stop_requested());
    // The pass after the quit returns how the device ended, not a plain normal end.
    EXPECT_EQ(host_pass(), RUN_DEVICE_RESET);
}

}  // namespace
