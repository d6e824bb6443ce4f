// The bridge core: which backend is open, its receive thread, the frames in
// both directions and the LED counters.
#include "sim/net_bridge.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "sim/net_backends.h"
#include "sim/pcap_out.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

std::atomic<int> led_rx_count{0};
std::atomic<int> led_tx_count{0};

// Opening and stopping: one at a time. The firmware opens the bridge from
// inside a scheduling pass, possibly on the receive thread itself, so it
// never waits for this lock (see pcap_bridge_open).
static std::mutex control_lock;
// Held while a frame is handed to the backend and while the backend closes,
// so that a frame never goes to a closed network.
static std::mutex send_lock;

static const NetBackend *chosen_backend = nullptr;  // what opening uses
static const NetBackend *open_backend = nullptr;    // what is open (send_lock)
static std::atomic<bool> network_open{false};
static std::atomic<bool> terminate_receive{false};
static std::thread receive_thread;
static std::atomic<bool> sending{false};
// Playback holds the live network closed; an open asked for meanwhile is
// done when playback ends.
static bool suspended = false;

static int device_receive(const uint8_t *frame, uint16_t length)
{
    SimEventData data = {{&length, const_cast<uint8_t *>(frame), nullptr}};
    sim_event(SIM_ETH_RX, &data);
    return data.word[2] != nullptr;
}

int (*net_device_receive)(const uint8_t *frame, uint16_t length) = device_receive;

NetDeviceSettings net_device_settings()
{
    NetDeviceSettings settings = {};
    if (sim_firmware)
        sim_firmware->network_settings(&settings);
    return settings;
}

void pcap_bridge_use(const NetBackend *backend)
{
    std::lock_guard<std::mutex> hold(control_lock);
    chosen_backend = backend;
}

static void receive_loop(const NetBackend *backend)
{
    while (!terminate_receive) {
        if (!backend->receive()) {
            // Live reception stays off until the network is opened again.
            std::lock_guard<std::mutex> hold(send_lock);
            backend->close();
            network_open = false;
            return;
        }
    }
}

// Both with control_lock held.
static void stop_locked()
{
    terminate_receive = true;
    if (receive_thread.joinable())
        receive_thread.join();
    std::lock_guard<std::mutex> hold(send_lock);
    if (network_open) {
        open_backend->close();
        network_open = false;
    }
}

static void start_locked()
{
    stop_locked();
    if (!chosen_backend || !chosen_backend->open())
        return;
    {
        std::lock_guard<std::mutex> hold(send_lock);
        open_backend = chosen_backend;
        network_open = true;
    }
    terminate_receive = false;
    receive_thread = std::thread(receive_loop, chosen_backend);
}

void pcap_bridge_open(void)
{
    // Already open: the EMAC was initialised again, the network stays as it
    // is. Busy: another thread is stopping or switching the bridge and
    // decides what is open; waiting for it here could wait for this very
    // thread's scheduling pass to end.
    if (network_open)
        return;
    std::unique_lock<std::mutex> hold(control_lock, std::try_to_lock);
    if (!hold.owns_lock())
        return;
    if (capture_play_running()) {
        suspended = true;
        return;
    }
    start_locked();
}

void pcap_bridge_stop()
{
    std::lock_guard<std::mutex> hold(control_lock);
    stop_locked();
}

bool pcap_bridge_is_open()
{
    return network_open;
}

void pcap_bridge_suspend()
{
    std::lock_guard<std::mutex> hold(control_lock);
    if (network_open) {
        stop_locked();
        suspended = true;
    }
}

void pcap_bridge_resume()
{
    bool reopen, reselect;
    {
        std::lock_guard<std::mutex> hold(control_lock);
        reopen = suspended;
        reselect = chosen_backend == &net_pcap_backend;
        suspended = false;
    }
    if (!reopen)
        return;
    if (reselect)
        pcap_bridge_reselect();
    pcap_bridge_open();
}

void pcap_bridge_send(const uint8_t *frame, uint16_t length)
{
    std::lock_guard<std::mutex> hold(send_lock);
    // The recording holds every frame the device sends, also while no
    // network is open (during playback, or with --net none).
    pcap_out_record(frame, length);
    if (!network_open)
        return;
    sending = true;
    led_tx_count = 2;
    open_backend->send(frame, length);
    sending = false;
}

bool pcap_bridge_sending()
{
    return sending;
}

int net_offer(const uint8_t *frame, uint32_t length, uint32_t limit)
{
    if (length > limit)
        return 0;
    pcap_out_record(frame, length);
    int accepted = net_device_receive(frame, (uint16_t)length);
    if (accepted)
        led_rx_count = 2;
    return accepted;
}

void pcap_bridge_configure(const NetOptions &options)
{
    switch (options.kind) {
    case NET_USER:
        net_user_configure(options.forwards, options.restricted);
        pcap_bridge_use(&net_user_backend);
        break;
    case NET_PCAP:
        pcap_bridge_use(&net_pcap_backend);
        break;
    case NET_NONE:
        pcap_bridge_use(nullptr);
        break;
    }
}
