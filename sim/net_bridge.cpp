// The bridge core: which backend is open, its receive thread, the frames in
// both directions and the LED counters.
#include "sim/net_bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/net_backends.h"
#include "sim/pcap_out.h"
#include "sim/sim_event.h"
#include "sim/sim_hooks.h"

std::atomic<int> led_rx_count{0};
std::atomic<int> led_tx_count{0};

static struct BridgeState {
    // Opening and stopping: one at a time. The firmware opens the bridge
    // from inside a scheduling pass, possibly on the receive thread itself,
    // so it never waits for this lock (see pcap_bridge_open).
    std::mutex control_lock;
    // Held while a frame is handed to the backend and while the backend
    // closes, so that a frame never goes to a closed network.
    std::mutex send_lock;
    const NetBackend *chosen = nullptr;  // what opening uses
    const NetBackend *open = nullptr;    // what is open (send_lock)
    std::atomic<bool> network_open{false};
    std::atomic<bool> terminate_receive{false};
    std::thread receive_thread;
    // Readable from the stop request until the next start: the receive
    // routine waits on it beside the host network's descriptors.
    int wake_fd = -1;
    std::atomic<bool> sending{false};
    // Playback holds the live network closed; an open asked for meanwhile
    // is done when playback ends.
    bool suspended = false;
} bridge;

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
    std::lock_guard<std::mutex> hold(bridge.control_lock);
    bridge.chosen = backend;
}

static void receive_loop(const NetBackend *backend)
{
    while (!bridge.terminate_receive) {
        if (!backend->receive(bridge.wake_fd)) {
            // Live reception stays off until the network is opened again.
            std::lock_guard<std::mutex> hold(bridge.send_lock);
            backend->close();
            bridge.network_open = false;
            return;
        }
    }
}

// Both with control_lock held.
static void stop_locked()
{
    bridge.terminate_receive = true;
    if (bridge.receive_thread.joinable()) {
        uint64_t one = 1;
        if (write(bridge.wake_fd, &one, sizeof one) < 0)
            fprintf(stderr, "devsim: network: cannot wake the receive thread: %s\n",
                    strerror(errno));
        bridge.receive_thread.join();
    }
    std::lock_guard<std::mutex> hold(bridge.send_lock);
    if (bridge.network_open) {
        bridge.open->close();
        bridge.network_open = false;
    }
}

static void start_locked()
{
    stop_locked();
    if (bridge.wake_fd < 0) {
        bridge.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (bridge.wake_fd < 0) {
            fprintf(stderr, "devsim: network: %s; no network\n", strerror(errno));
            return;
        }
    }
    uint64_t pending;
    if (read(bridge.wake_fd, &pending, sizeof pending) < 0 && errno != EAGAIN)
        fprintf(stderr, "devsim: network: %s\n", strerror(errno));
    if (!bridge.chosen || !bridge.chosen->open())
        return;
    {
        std::lock_guard<std::mutex> hold(bridge.send_lock);
        bridge.open = bridge.chosen;
        bridge.network_open = true;
    }
    bridge.terminate_receive = false;
    bridge.receive_thread = std::thread(receive_loop, bridge.chosen);
}

void pcap_bridge_open(void)
{
    // Already open: the EMAC was initialised again, the network stays as it
    // is. Busy: another thread is stopping or switching the bridge and
    // decides what is open; waiting for it here could wait for this very
    // thread's scheduling pass to end.
    if (bridge.network_open)
        return;
    std::unique_lock<std::mutex> hold(bridge.control_lock, std::try_to_lock);
    if (!hold.owns_lock())
        return;
    if (capture_play_running()) {
        bridge.suspended = true;
        return;
    }
    start_locked();
}

void pcap_bridge_stop()
{
    std::lock_guard<std::mutex> hold(bridge.control_lock);
    stop_locked();
}

bool pcap_bridge_is_open()
{
    return bridge.network_open;
}

void pcap_bridge_suspend()
{
    std::lock_guard<std::mutex> hold(bridge.control_lock);
    if (bridge.network_open) {
        stop_locked();
        bridge.suspended = true;
    }
}

void pcap_bridge_resume()
{
    bool reopen, reselect;
    {
        std::lock_guard<std::mutex> hold(bridge.control_lock);
        reopen = bridge.suspended;
        reselect = bridge.chosen == &net_pcap_backend;
        bridge.suspended = false;
    }
    if (!reopen)
        return;
    if (reselect)
        pcap_bridge_reselect();
    pcap_bridge_open();
}

void (*net_sent_tap)(const uint8_t *frame, uint16_t length);

void pcap_bridge_send(const uint8_t *frame, uint16_t length)
{
    std::lock_guard<std::mutex> hold(bridge.send_lock);
    // The recording holds every frame the device sends, also while no
    // network is open (during playback, or with --net none).
    pcap_out_record(frame, length);
    if (net_sent_tap)
        net_sent_tap(frame, length);
    // The TX LED shows the device sending, whatever the host does with it.
    led_tx_count = 2;
    if (!bridge.network_open)
        return;
    bridge.sending = true;
    bridge.open->send(frame, length);
    bridge.sending = false;
}

bool pcap_bridge_sending()
{
    return bridge.sending;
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
        net_user_configure(options.forwards, options.restricted, options.listen_any);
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
