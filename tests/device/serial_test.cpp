// The serial line of the booted device: the serial driver on SCI1 (opened by
// the application task, or by the test before that task's first run), the
// model's pacing and the report, and the host's serial bridge on a pty.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "device_fixture.h"
#include "app/app.h"
#include "frontend/host_loop.h"
#include "kernel/driver.h"
#include "kernel/serial.h"
#include "sim/com_bridge.h"
#include "sim/peripherals.h"
#include "sim/port_script.h"
#include "tests/support/temp_dir.h"

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The entry of a type in a report, or null.
static const uint8_t *report_entry(const uint8_t *report, uint8_t type)
{
    for (size_t at = 0; report[at] != REPORT_END; at += 2 + report[at + 1])
        if (report[at] == type)
            return report + at;
    return nullptr;
}

// What a report carries for UART1: its transmitted bytes.
static std::string uart1_data(const uint8_t *report)
{
    const uint8_t *entry = report_entry(report, REPORT_UART1_DATA);
    if (!entry)
        return "";
    EXPECT_EQ(be32(entry + 6), 1u);  // the collection buffer by UART number
    return std::string((const char *)sim_uart_collected(1), be32(entry + 2));
}

static uint8_t open_channel_1(uint16_t settings)
{
    // Nobody is woken, and the application task never runs: its command line
    // would read and echo the input.
    task_state_change(APP_TASK, TASK_STOPPED);
    SerialParams params = {settings, 64, 256, 1, 0, 0, 7, 0, 80, 20};
    uint8_t handle = device_open(DEVICE_SERIAL, SERIAL_OPEN_RX | SERIAL_OPEN_TX, &params);
    EXPECT_NE(handle, 0);
    driver_control(handle, SERIAL_CTL_RX_ON | SERIAL_CTL_TX_ON, 0);
    return handle;
}

TEST_F(Device, TheApplicationOpensTheSerialChannelWithItsRecordsSettings)
{
    ASSERT_EQ(tick(), 0);
    ASSERT_EQ(tick(), 0);  // the application task's first run
    const uint8_t *entry = report_entry(last_report, REPORT_UART1_SETTINGS);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry[1], 7);
    EXPECT_EQ(be32(entry + 2), 19290u);
    EXPECT_EQ(entry[6] << 8 | entry[7], 0x2020);
}

TEST_F(Device, OutputLeavesAtTheLineRateOfSixtySixBytesPerTick)
{
    uint8_t handle = open_channel_1(0);
    std::string text(100, 0);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('A' + i % 26);
    ASSERT_EQ(driver_write(handle, text.data(), 100), 100);
    ASSERT_EQ(tick(), 0);
    std::string first = uart1_data(last_report);
    ASSERT_EQ(tick(), 0);
    std::string second = uart1_data(last_report);
    EXPECT_EQ(first.size(), 66u);
    EXPECT_EQ(first + second, text);
}

TEST_F(Device, ReceivedBytesReachTheDriverAndAreEchoed)
{
    uint8_t handle = open_channel_1(SERIAL_ECHO);
    SimEventData none = {{nullptr, nullptr, nullptr}};
    ASSERT_EQ(sim_event(SIM_UART1_HELLO, &none), 0);
    uint16_t count = 3;
    const char more[] = "\r\n>";
    SimEventData data = {{&count, (void *)more, nullptr}};
    ASSERT_EQ(sim_event(SIM_UART1_RX, &data), 0);
    ASSERT_EQ(tick(), 0);
    EXPECT_EQ(uart1_data(last_report), "Hello, World!!\r\n>");
    char buffer[64];
    uint16_t got = driver_read(handle, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got), "Hello, World!!\r\n>");
}

// Reads what the client has been sent, waiting until want bytes are there
// (or a generous time has passed), then whatever else is already waiting.
static std::string client_read(int fd, size_t want)
{
    std::string got;
    char buffer[512];
    while (got.size() < want) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 5000) <= 0)
            break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, (size_t)n);
    }
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        got.append(buffer, (size_t)n);
    return got;
}

TEST(DeviceBridge, PtyRoundTripThroughTheUartAtTheLineRate)
{
    TempDir temp("bridge");
    HostOptions options;
    options.fast = true;
    options.directory = temp.path();
    ASSERT_TRUE(com_parse_endpoint("pty", options.com['1']));
    host_start(options);

    open_channel_1(SERIAL_ECHO);
    ASSERT_EQ(host_pass(), RUN_GOING);  // the settings entry binds UART1 to the pty
    std::string path = com_pty_path(1);
    ASSERT_FALSE(path.empty());
    int client = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(client, 0);

    std::string text(100, 0);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    ASSERT_EQ(write(client, text.data(), text.size()), 100);

    // The pass that reads the bytes echoes the first 66, the next pass the rest.
    std::string first;
    for (int pass = 0; pass < 20 && first.empty(); pass++) {
        ASSERT_EQ(host_pass(), RUN_GOING);
        struct pollfd ready = {client, POLLIN, 0};
        if (poll(&ready, 1, 2000) > 0)
            first = client_read(client, 66);
    }
    EXPECT_EQ(first.size(), 66u);
    ASSERT_EQ(host_pass(), RUN_GOING);
    std::string second = client_read(client, 100 - first.size());
    EXPECT_EQ(first + second, text);

    close(client);
    EXPECT_EQ(host_finish(RUN_NORMAL), 0);
    EXPECT_TRUE(com_pty_path(1).empty());
}

// A port.sim starts once the device's tasks have set up the serial line, so
// that the script's first UART bytes at stamp 0 find the UART bound instead
// of being lost.
static bool script_uart_bound;
static int script_commands;

static void record_script_command(uint8_t, uint8_t, const uint8_t *, uint16_t)
{
    script_commands++;
    script_uart_bound = !com_pty_path(1).empty();
}

TEST(DeviceBridge, ThePortScriptStartsOnceTheSerialLineIsSetUp)
{
    TempDir temp("script-start");
    FILE *script = fopen((temp.path() + "/port.sim").c_str(), "w");
    ASSERT_NE(script, nullptr);
    fputs(":0 UART-1 41 42 43\n", script);
    fclose(script);
    HostOptions options;
    options.fast = true;
    options.directory = temp.path();
    ASSERT_TRUE(com_parse_endpoint("pty", options.com['1']));
    script_commands = 0;
    port_sim_set_action(record_script_command);
    host_start(options);
    for (int pass = 0; pass < 10 && script_commands == 0; pass++)
        ASSERT_EQ(host_pass(), RUN_GOING);
    EXPECT_EQ(script_commands, 1);
    EXPECT_TRUE(script_uart_bound);
    EXPECT_EQ(host_finish(RUN_NORMAL), 0);
    port_sim_set_action(nullptr);
}
