#include "frontend/host_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/start.h"
#include "frontend/banner.h"
#include "frontend/board_panel.h"
#include "frontend/board_state.h"
#include "frontend/monitor.h"
#include "frontend/monitor_commands.h"
#include "frontend/port_panel.h"
#include "frontend/report.h"
#include "frontend/tick_clock.h"
#include "sim/com_bridge.h"
#include "sim/files.h"
#include "sim/keypad_sim.h"
#include "sim/lcd_model.h"
#include "sim/net_bridge.h"
#include "sim/nic_file.h"
#include "sim/notice.h"
#include "sim/pcap_out.h"
#include "sim/peripherals.h"
#include "sim/port_script.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

#define REPORT_BUFFER_SIZE 10000
// Batches of COM input one UART takes in one pass at most, so that an
// endless source (a pipe from /dev/zero) cannot hold the loop.
#define COM_BATCHES_PER_PASS 10
// Ticks until the device's tasks have set up their UARTs and the host has
// bound them.
#define STARTUP_TICKS 2
// Ticks the loop sleeps through at most: half the clock's catch-up bound,
// so that a wake-up late by the other half on a loaded machine still does
// not count as a stall.
#define SLEEP_TICKS_MAX (TICK_CLOCK_CATCH_UP_MAX / 2)
// Ticks the loop stays awake after a frame had to wake it: a frame that
// comes after a deadline slept through waits for the ticks owed, so while
// the network is busy the loop ticks and frames go in at once (one second).
#define AWAKE_TICKS_AFTER_FRAME 29

uint32_t host_ui_flags;

struct HostLoop {
    HostOptions options;
    uint8_t report[REPORT_BUFFER_SIZE];  // the device report of one tick
    uint64_t ticks_done;
    std::atomic<bool> stop_requested{false};  // set by signal handlers
    // --play: playback starts at the end of the first pass, once the
    // firmware has had its first tick to set up the Ethernet controller.
    bool play_pending;
    HostSpeed speed = SPEED_REALTIME;  // the monitor switches it
    RunEnd device_end = RUN_GOING;     // how the device ended
    CanvasRect client;                 // the board's size
    bool start_failed = false;         // the run ends at the first pass
    // Sleeping through ticks in which the device has nothing due, until
    // ticks_done reaches wake_tick; a frame from another thread ends the
    // sleep early through wake_fd.
    bool asleep = false;
    uint64_t wake_tick = 0;
    int wake_fd = -1;
    RunEnd slept_end = RUN_GOING;  // a tick run on waking ended the run
    uint64_t awake_until = 0;      // ticks_done before which the loop does not sleep
};

static HostLoop host;

void host_request_stop()
{
    host.stop_requested = true;
}

bool host_stop_requested()
{
    return host.stop_requested;
}

HostSpeed host_speed()
{
    return host.speed;
}

void host_set_speed(HostSpeed speed)
{
    // Real time starts again from now, not from where it was left.
    if (speed == SPEED_REALTIME && host.speed != SPEED_REALTIME)
        tick_clock_anchor(host_tick_clock(), tick_clock_now_ns());
    host.speed = speed;
}

uint64_t host_ticks()
{
    return host.ticks_done;
}

RunEnd host_device_end()
{
    return host.device_end;
}

// The device reset or its watchdog expired: the run ends (and with --reboot
// starts again), unless it is paused, where the board stays readable for the
// monitor until it quits.
static RunEnd device_ended(RunEnd end)
{
    host.device_end = end;
    return host.speed == SPEED_PAUSED && !host.options.reboot ? RUN_GOING : end;
}

void host_device_reset()
{
    device_ended(RUN_DEVICE_RESET);  // the next pass ends the run unless paused
}

CanvasRect host_start(const HostOptions &options)
{
    host.options = options;
    host.speed = options.paused ? SPEED_PAUSED : options.fast ? SPEED_FAST : SPEED_REALTIME;
    sim_set_directory(options.directory);
    board_state.status_quiet = options.quiet;
    for (const auto &port : options.com)
        com_bind(port.first, port.second);
    if (!options.pcap_out.empty())
        pcap_out_open(options.pcap_out);
    pcap_bridge_configure(options.net);
    sim_firmware_attach(&app_firmware);
    SimEventData start = {{nullptr, board_project_text, nullptr}};
    sim_event(SIM_START, &start);
    lcd_model_init(2, 16);
    CanvasRect client = board_panel_layout();
    // Headless, nobody looks at the board until a screenshot is taken.
    host.client = client;
    if (!options.headless || !options.screenshot.empty()) {
        canvas_create(client.right, client.bottom);
        canvas_invalidate(client, false);
    }
    memset(host.report, 0, sizeof host.report);
    host.start_failed = !host_network_start(options.net);
    if (!options.quiet && !host.start_failed)
        banner_print(options, !options.headless);
    host.play_pending = options.play;
    if (host.wake_fd < 0)
        host.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tick_clock_anchor(host_tick_clock(), tick_clock_now_ns());
    return client;
}

bool host_start_failed()
{
    return host.start_failed;
}

bool host_network_start(const NetOptions &net)
{
    switch (net.kind) {
    case NET_PCAP:
        // Chosen now, opened when the firmware initialises the EMAC.
        if (!net.interface_name.empty()) {
            pcap_bridge_select_name(net.interface_name);
        } else {
            int index = nic_file_load();
            pcap_bridge_select(index);
            if (pcap_bridge_current_index() < 0)
                sim_notice("--net pcap: %s; no network (name one with --net pcap:IFNAME)",
                        index < 0 ? "NIC.ini chooses no interface"
                                  : "the interface NIC.ini chooses is not there");
        }
        break;
    case NET_USER:
        // The host forwards are there from the start.
        pcap_bridge_open();
        return !net_user_refused();
    case NET_NONE:
        break;
    }
    return true;
}

// Counts an LED counter down by one unless it is 0; the network threads may
// set it meanwhile.
static void led_count_down(std::atomic<int> &counter)
{
    int value = counter.load();
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
    }
}

static void show_board_changes()
{
    if (board_state.ports_changed) {
        board_state.ports_changed = false;
        canvas_invalidate(port_panel_rect(), false);
        // At once in the window, as the pins change; headless the next
        // screenshot draws what changed.
        if (!host.options.headless)
            board_panel_refresh();
    }
    if (board_state.status_changed) {
        board_state.status_changed = false;
        canvas_invalidate(canvas_bounds(), true);  // a shorter text leaves nothing behind
    }
}

// Bytes waiting on the COM ports, in batches, each received by its UART.
static void com_input()
{
    static const uint32_t rx_event[SIM_UART_COUNT] = {SIM_UART0_RX, SIM_UART1_RX, SIM_UART2_RX};
    uint8_t bytes[COM_READ_MAX];
    for (uint8_t uart = 0; uart < SIM_UART_COUNT; uart++) {
        for (int batch = 0; batch < COM_BATCHES_PER_PASS && com_bound(uart); batch++) {
            uint16_t count = com_read(uart, bytes);
            if (count == 0)
                break;
            SimEventData data = {{&count, bytes, nullptr}};
            sim_event(rx_event[uart], &data);
        }
    }
}

// One tick of the device and what it reported; the same whether it runs at
// its time or on waking from a sleep through ticks.
static RunEnd run_tick()
{
    if (monitor_active())
        monitor_before_tick();
    port_sim_step(false);

    SimEventData tick = {{host.report, nullptr, nullptr}};
    int32_t result = sim_event(SIM_TICK, &tick);
    if (result == SIM_RESULT_RESET)
        return device_ended(RUN_DEVICE_RESET);
    if (result == SIM_RESULT_WATCHDOG)
        return device_ended(RUN_WATCHDOG_RESET);
    if (result == SIM_RESULT_DIVERGED)
        return device_ended(RUN_REPLAY_DIVERGED);
    if (result != 0) {
        ui_handle_report(host.report, sizeof host.report);
        // Only what the entries took: an idle tick's report is a few dozen
        // bytes of the 10,000.
        memset(host.report, 0, sim_report_length(host.report, sizeof host.report));
        show_board_changes();
    }

    // The script's start command has no menu item: a port.sim in the
    // working directory starts once the device has started its tasks (in
    // the first tick) and the host has bound the UARTs they set up (with
    // the second tick's report), so that stamp 0 finds the serial lines
    // there.
    if (host.ticks_done == STARTUP_TICKS - 1)
        port_sim_step(true);

    if (host.play_pending) {
        host.play_pending = false;
        pcap_bridge_suspend();
        capture_play_step(true);
    } else {
        capture_play_step(false);
    }

    host.ticks_done++;
    if (host.options.ticks && host.ticks_done >= host.options.ticks)
        return RUN_NORMAL;
    return RUN_GOING;
}

// Whether the loop may sleep through ticks now: only headless in real time
// (the window shows the heartbeat and answers its user), past the start,
// while the device runs and nothing the host drives at set ticks (a port
// script, a capture played back, a key tap's release, the window's input)
// is under way.
static bool may_sleep()
{
    return !host.options.ticking && host.options.headless && host.speed == SPEED_REALTIME &&
           host.device_end == RUN_GOING && host.slept_end == RUN_GOING &&
           host.ticks_done >= STARTUP_TICKS && host.ticks_done >= host.awake_until &&
           !host.play_pending && !port_sim_running() &&
           !capture_play_running() && !(monitor_active() && monitor_input_pending()) &&
           !host_ui_flags;
}

int64_t host_next_wake_ns()
{
    TickClock &clock = host_tick_clock();
    if (host.asleep)  // asked again during the sleep: it ends as planned
        return clock.next_ns + (int64_t)(host.wake_tick - host.ticks_done - 1) * clock.period_ns;
    if (tick_clock_wait_ns(clock, tick_clock_now_ns()) == 0)
        return clock.next_ns;  // due now (and after a stall, anchored anew)
    // The sleep begins before the device is asked, so that no frame can
    // change the answer meanwhile.
    if (!host.asleep && may_sleep() && sim_sleep_begin(host.wake_fd)) {
        uint64_t ticks = std::min<uint64_t>(sim_ticks_until_due(), SLEEP_TICKS_MAX);
        if (host.options.ticks)
            ticks = std::min(ticks, host.options.ticks - host.ticks_done);
        if (ticks > 1) {
            host.asleep = true;
            host.wake_tick = host.ticks_done + ticks;
            sim_sleep_plan((uint32_t)ticks, clock.next_ns);
        } else {
            sim_sleep_end();
        }
    }
    uint64_t ahead = host.asleep ? host.wake_tick - host.ticks_done : 1;
    return clock.next_ns + (int64_t)(ahead - 1) * clock.period_ns;  // the last tick of the sleep
}

bool host_asleep()
{
    return host.asleep;
}

bool host_wake_up()
{
    if (!host.asleep)
        return false;
    TickClock &clock = host_tick_clock();
    while (host.ticks_done < host.wake_tick && host.slept_end == RUN_GOING &&
           tick_clock_wait_ns(clock, tick_clock_now_ns()) == 0) {
        tick_clock_ticked(clock);
        host.slept_end = run_tick();
    }
    host.asleep = false;
    uint64_t count;
    if (read(host.wake_fd, &count, sizeof count) == sizeof count)
        host.awake_until = host.ticks_done + AWAKE_TICKS_AFTER_FRAME;
    sim_sleep_end();  // a frame that woke the loop goes in now
    return true;
}

void host_wake_fds(std::vector<pollfd> &fds)
{
    fds.push_back({host.wake_fd, POLLIN, 0});
    for (uint8_t uart = 0; uart < SIM_UART_COUNT; uart++) {
        int fd = com_input_fd(uart);
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    }
}

// The pause before a tick: the monitor serves its requests meanwhile.
// False when no tick is to run in this pass (the ticks slept through ran
// on waking: what woke the loop is taken in the next pass).
static bool wait_for_tick()
{
    if (monitor_active())
        return monitor_wait();
    if (host.speed != SPEED_REALTIME)
        return true;
    int64_t wake_ns = host_next_wake_ns();
    if (!host.asleep) {
        host_tick_clock_sleep();
        return true;
    }
    std::vector<pollfd> fds;
    host_wake_fds(fds);
    int64_t left = wake_ns - tick_clock_now_ns();
    if (left > 0) {
        timespec timeout = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
        ppoll(fds.data(), fds.size(), &timeout, nullptr);
    }
    host_wake_up();
    return false;
}

RunEnd host_pass()
{
    if (host.start_failed)
        return RUN_SETUP_ERROR;
    if (host.stop_requested)
        return host.device_end != RUN_GOING ? host.device_end : RUN_NORMAL;
    if (host.device_end != RUN_GOING && host.speed != SPEED_PAUSED)
        return host.device_end;
    if (host.slept_end != RUN_GOING)
        return host.slept_end;

    com_input();

    if (host_ui_flags & UI_KEYS_CHANGED) {
        SimEventData keys = {{keypad_sim_state(), nullptr, nullptr}};
        sim_event(SIM_KEYPAD, &keys);
    }
    if (host_ui_flags & UI_PIN_CLICKED) {
        SimEventData pin = {{&port_sim.clicked_port, &port_sim.clicked_pin, nullptr}};
        sim_event(SIM_PORT_INPUT, &pin);
    }
    host_ui_flags = 0;

    bool rx = led_rx_count > 0, tx = led_tx_count > 0;
    if (rx != board_leds.rx || tx != board_leds.tx) {
        board_leds = {rx, tx};
        canvas_invalidate(led_rect, false);
    }
    led_count_down(led_rx_count);
    led_count_down(led_tx_count);

    if (!wait_for_tick())
        return host.slept_end;
    if (host.speed == SPEED_REALTIME)
        tick_clock_ticked(host_tick_clock());
    return run_tick();
}

int host_finish(RunEnd end)
{
    // The terminal is itself again before the last messages. A restart
    // takes the ptys and sockets over, so that their clients stay attached.
    if (host.options.reboot && (end == RUN_DEVICE_RESET || end == RUN_WATCHDOG_RESET) &&
        !host.stop_requested)
        com_shutdown_keeping();
    else
        com_shutdown();
    int code = end == RUN_GOING ? RUN_NORMAL : end;
    // With --reboot the restart says it on a line of its own.
    if (end == RUN_DEVICE_RESET && !host.options.reboot)
        fprintf(stderr, "devsim: RESET: the simulated processor has just been reset; the run "
                        "ends (with --reboot devsim starts the device again by itself)\n");
    else if (end == RUN_WATCHDOG_RESET && !host.options.reboot)
        fprintf(stderr,
                "devsim: WATCHDOG RESET: the simulated device has just experienced a watchdog "
                "timeout which lead to a reset; the run ends (with --reboot devsim starts the "
                "device again by itself)\n");
    if (!host.options.screenshot.empty()) {
        if (!host_screenshot(host.options.screenshot, host.options.screenshot_scale)) {
            fprintf(stderr, "devsim: --screenshot: cannot write '%s'\n",
                    host.options.screenshot.c_str());
            if (code == RUN_NORMAL)
                code = 2;
        }
    }
    // No frame reaches the device while its flash image is written.
    pcap_bridge_stop();
    SimEventData none = {{nullptr, nullptr, nullptr}};
    // A run that ended at its start ran no tick: nothing is written (no
    // image is made where there was none). Otherwise an image that cannot be
    // saved outweighs how the run ended: what the device stored is lost, and
    // a --reboot would start again from the old image.
    if (end != RUN_SETUP_ERROR) {
        int32_t exit = sim_event(SIM_EXIT, &none);
        if (exit == SIM_RESULT_DIVERGED)
            code = RUN_REPLAY_DIVERGED;
        else if (exit == SIM_RESULT_REPLAY_MATCHED)
            code = code == RUN_DEVICE_RESET || code == RUN_WATCHDOG_RESET ? RUN_NORMAL : code;
        else if (exit != 0)
            code = RUN_NOT_SAVED;
        nic_file_save();
    }
    pcap_out_close();
    monitor_close(code);  // the image is saved: a client waiting for the end hears of it
    return code;
}

bool host_screenshot(const std::string &path, double scale)
{
    // Headless without a canvas (the monitor's pictures) the board is drawn
    // whole for the picture alone, so that the ticks draw nothing; a window
    // at another zoom gets its own canvas back, drawn anew.
    CanvasLock hold(canvas_lock());
    bool shown = canvas_ready();
    double shown_scale = canvas_scale();
    bool own = !shown || shown_scale != scale;
    if (own) {
        canvas_create(host.client.right, host.client.bottom, scale);
        canvas_invalidate(host.client, false);
    }
    board_panel_refresh();
    bool written = canvas_write_png(path);
    if (!shown) {
        canvas_destroy();
    } else if (own) {
        canvas_create(host.client.right, host.client.bottom, shown_scale);
        canvas_invalidate(host.client, false);
    }
    return written;
}
