// The tickless host loop sleeps through the ticks in which the device says
// nothing is due and runs them later, back to back. The device must not be
// able to tell: the same inputs at the same device ticks give the same
// outputs at the same ticks and the same final state whichever way the
// ticks are run, and no tick slept through produces anything the outside
// sees (frames, serial bytes, the LCD, the flash, the network status).
// Each way runs in a child of its own, from the same booted device.
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/params.h"
#include "sim/lcd_model.h"
#include "sim/peripherals.h"
#include "sim/sim_hooks.h"
#include "test_network.h"

namespace {

using namespace test_network;

const uint64_t RUN_TICKS = 2400;  // past the ARP table's one-minute ageing

std::string hex(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// An input at a device tick: delivered after that many ticks have run.
struct Input {
    uint64_t tick;
    std::function<void()> deliver;
};

class TicklessDevice : public NetworkDevice {
protected:
    void SetUp() override
    {
        NetworkDevice::SetUp();
        store_app_without_login();
        lcd_model_init(2, 16);
    }

    static void type(const std::string &text)
    {
        uint16_t count = (uint16_t)text.size();
        SimEventData data = {{&count, (void *)text.data(), nullptr}};
        sim_event(SIM_UART1_RX, &data);
    }

    static void keys(int down)
    {
        uint32_t matrix[SIM_KEY_COUNT] = {};
        if (down >= 0)
            matrix[down] = 1;
        SimEventData data = {{matrix, nullptr, nullptr}};
        sim_event(SIM_KEYPAD, &data);
    }

    static Frame icmp_echo()
    {
        Frame echo(8 + 32, 0x5A);
        echo[0] = 8;
        echo[1] = 0;
        put16(echo, 2, 0);
        put16(echo, 4, 0x1234);
        put16(echo, 6, 1);
        put16(echo, 2, (uint16_t)~sum(echo.data(), echo.size()));
        return ip_frame(device_mac, peer_mac, 1, peer_ip, net_params.ip, echo);
    }

    static Frame tcp_syn(uint16_t port)
    {
        Frame tcp(20, 0);
        put16(tcp, 0, 40000);
        put16(tcp, 2, port);
        put32(tcp, 4, 1000);
        tcp[12] = 5 << 4;
        tcp[13] = 0x02;
        put16(tcp, 14, 8192);
        return ip_frame(device_mac, peer_mac, 6, peer_ip, net_params.ip, tcp, 16);
    }

    // What a peer, a serial terminal and a user at the keypad do, at
    // device ticks: the command line's menus (long paced output) and a
    // save to the flash, an ARP request, a ping, a connection never
    // acknowledged (the TCP timer resends), a key pressed and released.
    std::vector<Input> inputs()
    {
        const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, none[6] = {};
        return {
            {40, [] { type("\r"); }},
            {41, [] { type("4\r"); }},  // a line while the menu is still being sent
            {130, [] { type("save\r"); }},
            {200, [=] { inject(arp_frame(1, broadcast, peer_mac, peer_ip, none, net_params.ip)); }},
            {260, [] { inject(icmp_echo()); }},
            {300, [] { inject(tcp_syn(80)); }},
            {500, [] { keys(5); }},
            {503, [] { keys(-1); }},
            {900, [] { type("up\r5\r"); }},
            {1700, [] { inject(icmp_echo()); }},
        };
    }

    struct Observer {
        std::ostringstream log;
        std::vector<std::string> asleep_outputs;
        uint8_t flash[SIM_FLASH_SIZE];
        uint8_t lcd[offsetof(LcdModel, drawn)];
        uint64_t slept = 0;

        Observer()
        {
            memcpy(flash, sim_flash, sizeof flash);
            memcpy(lcd, &lcd_model, sizeof lcd);
        }

        // What left the device since the last look, one line each.
        std::vector<std::string> outputs(const uint8_t *report, std::string &ports)
        {
            std::vector<std::string> out;
            for (const Frame &f : collecting_network_take())
                out.push_back("frame " + hex(f.data(), f.size()));
            for (const uint8_t *e = report; report && *e != REPORT_END; e += 2 + e[1]) {
                if (*e == REPORT_PORTS) {
                    ports = hex(e + 2, e[1]);
                } else if (*e == REPORT_UART0_DATA || *e == REPORT_UART1_DATA) {
                    uint8_t uart = (uint8_t)(*e == REPORT_UART1_DATA);
                    size_t count = (size_t)(e[2] << 24 | e[3] << 16 | e[4] << 8 | e[5]);
                    out.push_back("uart" + std::to_string(uart) + " " +
                                  hex(sim_uart_collected(uart), count));
                } else {
                    out.push_back("report " + hex(e, 2 + e[1]));
                }
            }
            if (memcmp(lcd, &lcd_model, sizeof lcd) != 0) {
                memcpy(lcd, &lcd_model, sizeof lcd);
                out.push_back("lcd " + hex(lcd, sizeof lcd));
            }
            size_t first = 0, last = sizeof flash;
            while (first < last && flash[first] == sim_flash[first])
                first++;
            while (last > first && flash[last - 1] == sim_flash[last - 1])
                last--;
            if (first < last) {
                out.push_back("flash " + std::to_string(first) + " " +
                              hex(sim_flash + first, last - first));
                memcpy(flash, sim_flash, sizeof flash);
            }
            return out;
        }

        void note(uint64_t tick, const uint8_t *report, bool asleep)
        {
            std::string ports;
            for (const std::string &line : outputs(report, ports)) {
                log << tick << " " << line << "\n";
                if (asleep)
                    asleep_outputs.push_back(std::to_string(tick) + " " + line);
            }
            // The pins are state the board shows, read on request; the
            // heartbeat pin blinks while the host sleeps.
            if (!ports.empty())
                log << tick << " ports " << ports << "\n";
        }
    };

    // Runs the inputs through RUN_TICKS ticks, one at a time or sleeping
    // through the ticks before the next one due; writes the log and the
    // final state to path.
    void run(bool tickless, const std::string &path)
    {
        std::vector<Input> scheduled = inputs();
        Observer seen;
        size_t next = 0;
        for (uint64_t done = 0; done < RUN_TICKS;) {
            for (; next < scheduled.size() && scheduled[next].tick == done; next++) {
                scheduled[next].deliver();
                seen.note(done, nullptr, false);
            }
            uint64_t span = 1;
            if (tickless) {
                uint64_t until_input = next < scheduled.size() ? scheduled[next].tick - done : RUN_TICKS;
                span = std::min<uint64_t>({sim_ticks_until_due(), until_input, RUN_TICKS - done});
            }
            for (uint64_t i = 0; i < span; i++) {
                SimEventData data = {{report, nullptr, nullptr}};
                int32_t result = sim_event(SIM_TICK, &data);
                done++;
                seen.note(done, result == 1 ? report : nullptr, i + 1 < span);
                memset(report, 0, sizeof report);
                if (result != 0 && result != 1)
                    seen.log << done << " ended " << result << "\n";
            }
            if (span > 1)
                seen.slept += span - 1;
        }
        SimDeviceStatus status;
        app_firmware.device_status(&status);
        seen.log << "end ticks " << status.tick_count << " heap " << status.heap_used << " tasks";
        for (int i = 0; i < status.task_count; i++)
            seen.log << " " << status.tasks[i].name << "=" << (int)status.tasks[i].state;
        uint64_t digest = 14695981039346656037ull;  // FNV-1a over the flash
        for (uint8_t byte : sim_flash)
            digest = (digest ^ byte) * 1099511628211ull;
        seen.log << "\nflash " << std::hex << digest << "\n";
        std::ofstream out(path);
        out << seen.log.str();
        for (const std::string &line : seen.asleep_outputs)
            out << "ASLEEP " << line << "\n";
        out << "SLEPT " << seen.slept << "\n";
    }

    // The run in a child process, so that both ways start from this
    // process's booted device.
    std::string run_in_child(bool tickless)
    {
        std::string path = directory + (tickless ? "/tickless.log" : "/ticking.log");
        pid_t child = fork();
        if (child == 0) {
            run(tickless, path);
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

}  // namespace

TEST_F(TicklessDevice, SleepingThroughTheQuietTicksChangesNothingTheDeviceDoes)
{
    std::string ticking = run_in_child(false);
    std::string tickless = run_in_child(true);
    ASSERT_FALSE(ticking.empty());
    size_t asleep_at = tickless.find("ASLEEP ");
    EXPECT_EQ(asleep_at, std::string::npos)
        << "outputs in ticks slept through:\n" << tickless.substr(asleep_at, 2000);
    std::string ticking_log = ticking.substr(0, ticking.find("SLEPT "));
    std::string tickless_log = tickless.substr(0, std::min(asleep_at, tickless.find("SLEPT ")));
    EXPECT_TRUE(ticking_log == tickless_log) << "the two ways differ";
    // Every kind of output happened, and most ticks were slept through.
    for (const char *kind : {" frame ", " uart1 ", " lcd ", " flash "})
        EXPECT_NE(ticking_log.find(kind), std::string::npos) << kind;
    uint64_t slept = std::stoull(tickless.substr(tickless.find("SLEPT ") + 6));
    EXPECT_GT(slept, RUN_TICKS / 2);
}

// A frame from another thread while the host sleeps through ticks: before
// the next tick's deadline it goes in at once (the device is where the
// clock is), and wakes the host when it leaves work due before the planned
// wake-up; once that deadline has passed (or before the host has planned)
// it wakes the host and waits until the host has run the ticks it owes.
TEST_F(TicklessDevice, AFrameInASleepGoesInOrWaitsByTheClock)
{
    // Past the start, to a tick after which nothing is due for a while.
    for (int i = 0; i < 200 && (i < 3 || sim_ticks_until_due() < 2); i++)
        ASSERT_EQ(tick(), 0);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t now_ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    const int64_t unplanned = -1;
    const int64_t ahead = now_ns + 10000000000;  // ten seconds
    // The device's next work (the LCD's moving line) is some ticks away.
    uint32_t due = sim_ticks_until_due();
    ASSERT_GT(due, 1u);
    ASSERT_LT(due, 100u);
    struct {
        const char *name;
        int64_t deadline_ns;
        uint32_t ticks;  // the sleep planned
        bool waits, wakes;
    } cases[] = {
        {"unplanned", unplanned, 0, true, true},
        {"a tick owed", now_ns - 1000000, due, true, true},
        {"ahead, until the work", ahead, due, false, false},
        {"ahead, past the work", ahead, 1000, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        collecting_network_take();
        ASSERT_TRUE(sim_sleep_begin(wake));
        if (c.deadline_ns != unplanned)
            sim_sleep_plan(c.ticks, c.deadline_ns);
        std::atomic<bool> delivered{false};
        std::thread peer([&] {
            inject(icmp_echo());
            delivered = true;
        });
        if (c.waits) {
            uint64_t count = 0;
            for (int i = 0; i < 500 && read(wake, &count, sizeof count) != sizeof count; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(count, 1u);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(delivered);
            EXPECT_TRUE(collecting_network_take().empty());
            sim_sleep_end();
            peer.join();
        } else {
            peer.join();
            uint64_t count = 0;
            EXPECT_EQ(read(wake, &count, sizeof count) == sizeof count, c.wakes);
            sim_sleep_end();
        }
        EXPECT_TRUE(delivered);
        EXPECT_EQ(collecting_network_take().size(), 1u);  // the echo reply
    }
    close(wake);
}
