// The bridge between the simulated Ethernet controller and a host network.
//
// One host network (a backend) is behind the bridge at a time: a real
// interface through the capture library, the user-mode network, a test
// network, or none. The bridge opens it when the firmware initialises the
// EMAC (pcap_bridge_open in sim/sim_hooks.h), runs its receive thread, hands
// it the frames the device sends and stops it again.
#ifndef SIM_NET_BRIDGE_H
#define SIM_NET_BRIDGE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_hooks.h"

// A host network: one small table of routines. open and close run on the
// thread that opens or stops the bridge, receive on the bridge's receive
// thread, send on whichever thread runs the firmware.
struct NetBackend {
    const char *name;
    // Opens the host network; false (after a one-line message on stderr)
    // when it cannot, and the device goes on without a network.
    bool (*open)(void);
    // Called over and over by the receive thread: waits, without a
    // time-out, until frames come from the host network (each is offered to
    // the device with net_offer) or wake_fd becomes readable (the bridge
    // stops: the routine returns and leaves wake_fd as it is). false ends
    // the thread: the host network failed (the routine has said why on
    // stderr).
    bool (*receive)(int wake_fd);
    // A frame the device sends.
    void (*send)(const uint8_t *frame, uint16_t length);
    // Closes what open opened; the receive thread has ended.
    void (*close)(void);
};

extern const NetBackend net_pcap_backend;
extern const NetBackend net_user_backend;

// Frames longer than these are not offered to the device: live capture (the
// Ethernet task's receive buffers hold 1,024 bytes) and capture playback.
#define NET_RECEIVE_LIMIT 1024
#define CAPTURE_FRAME_LIMIT 1514

// A host port of the user-mode network forwarded to a port of the device.
struct NetForward {
    bool udp;
    uint16_t host_port;   // on 127.0.0.1; 0: any free port
    uint16_t guest_port;  // on the device's IP address
    uint32_t guest_address = 0;  // network byte order; 0: the device's own
    // A default rather than the user's choice: a busy host port moves on to
    // the next free one instead of ending the run.
    bool moves = false;
};

enum NetKind { NET_USER, NET_PCAP, NET_NONE };

// The host network chosen on the command line.
struct NetOptions {
    NetKind kind = NET_USER;
    std::string interface_name;  // pcap: the interface; empty: the one NIC.ini names
    // user: empty for the defaults (net_user_default_forwards)
    std::vector<NetForward> forwards;
    bool restricted = false;     // user: the device reaches nothing beyond the forwards
    // user: forwards listen on every address of the host, not 127.0.0.1
    // only; for a host of the device's own, such as a container's network
    bool listen_any = false;
};

// The device's settings the user-mode network is built around, as the
// firmware finds them in its flash at start (the parameter set on trial,
// else the valid one, else the factory records); zero without a firmware.
typedef SimNetworkSettings NetDeviceSettings;
NetDeviceSettings net_device_settings();

// The forwards a run without hostfwd= gets: 8080 to the web server, 2323 to
// the Telnet port, 2121 to the FTP server.
std::vector<NetForward> net_user_default_forwards(uint16_t telnet_port);
// The forwards that listen now, with the host ports they took (a default
// that moved on, a free port for 0); empty while the user-mode network is
// not open.
std::vector<NetForward> net_user_forwards();
// True when the last opening of the user-mode network was refused because a
// host port given on the command line is busy (the message is out): the run
// ends at start.
bool net_user_refused();

// Parses what follows "user" in --net (",hostfwd=PROTO:HOSTPORT-GUESTPORT" or
// ",hostfwd=PROTO:[127.0.0.1]:HOSTPORT-[GUESTADDR]:GUESTPORT",
// ",restrict=on|off", ",listen=any|loopback", repeated) into net; false with
// the reason in error.
bool net_user_parse(const std::string &options, NetOptions &net, std::string &error);

// Takes the command line's choice: the backend that opening uses and the
// user-mode network's forwards.
void pcap_bridge_configure(const NetOptions &options);
// The backend that opening uses from now on; nullptr: no network.
void pcap_bridge_use(const NetBackend *backend);
// Ends the receive thread, waits for it and closes the host network.
void pcap_bridge_stop();
bool pcap_bridge_is_open();

// A frame the device sends; nothing happens while no network is open.
void pcap_bridge_send(const uint8_t *frame, uint16_t length);
// Sees every frame the device sends, network open or not, on the thread
// that runs the firmware.
extern void (*net_sent_tap)(const uint8_t *frame, uint16_t length);
// True while a frame is being handed to the host network; scheduling passes
// wait for it.
bool pcap_bridge_sending();

// Offers a frame from the host network to the device unless it is longer
// than limit; 1 when the device's controller accepted it. Backends' receive
// routines and capture playback call it; --pcap-out records what is offered.
int net_offer(const uint8_t *frame, uint32_t length, uint32_t limit);
// Where offered frames go: the device (SIM_ETH_RX). Tests that run without a
// device put their own receiver here.
extern int (*net_device_receive)(const uint8_t *frame, uint16_t length);

// The capture library's interfaces that can be chosen: the host's network
// interfaces and "any"; the description is the name, with the library's
// description after it where it has one.
struct PcapDevice {
    std::string name;
    std::string description;
};
std::vector<PcapDevice> pcap_bridge_list();
// Chooses the interface at that position of the list; a negative index or
// one beyond the list chooses none.
void pcap_bridge_select(int index);
// Chooses an interface by its name (the list is not consulted).
void pcap_bridge_select_name(const std::string &name);
std::string pcap_bridge_selected_name();

// The interface dialog: the descriptions of the listed interfaces, the
// current interface index (-1: none), and what OK does with the index
// chosen in it (-1: "No Device used for simulation").
std::vector<std::string> pcap_bridge_descriptions();
int pcap_bridge_current_index();
void pcap_bridge_dialog_ok(int initial_index, int chosen_index);

// Capture playback of ethernet.eth: suspend closes the live network first,
// resume opens it again when playback ends; one step per host loop pass, or
// a start.
void pcap_bridge_suspend();
void pcap_bridge_resume();
void capture_play_step(bool start);
bool capture_play_running();
// The capture the next start plays; empty: CAPTURE_FILE in the working
// directory.
#define CAPTURE_FILE "ethernet.eth"
void capture_play_choose(const std::string &path);
// Ends playback at once (the live network opens again).
void capture_play_stop();

// Activity of the board's receive and transmit LEDs, counted down by the
// host loop.
extern std::atomic<int> led_rx_count;
extern std::atomic<int> led_tx_count;

#endif
