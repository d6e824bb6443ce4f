// The pcap backend: the device on a real interface of the PC through the
// capture library, and the choice of that interface (NIC.ini, the dialog,
// or a name on the command line).
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/net_backends.h"
#include "sim/net_bridge.h"
#include "sim/nic_file.h"
#include "sim/sim_hooks.h"

#define PCAP_RING_BYTES (256 * 1024)

static struct PcapState {
    // The chosen interface; the dialog and playback change it on the main
    // thread while the firmware may be opening the bridge.
    std::mutex choice_lock;
    std::string selected_name;
    bool selected_by_name = false;
    int current_index = -1;  // chosen by name: looked up when asked for

    // The open capture.
    pcap_t *handle = nullptr;
    int handle_fd = -1;
    // The kernel's notification of the interface's removal: the capture
    // library takes an interface that is removed for one that went down and
    // waits for it for ever, so the receive thread watches for it itself.
    int link_fd = -1;
    std::string open_name;
    // The device's own address, from the frames it sends: the capture hands
    // those frames back, and they are not offered again.
    std::atomic<uint64_t> own_address{0};
} capture;

static uint64_t source_address(const uint8_t *frame)
{
    uint64_t address = 1;  // never equal to the 0 of "nothing sent yet"
    for (int i = 6; i < 12; i++)
        address = address << 8 | frame[i];
    return address;
}

// A socket that becomes readable when the interface with that index is
// removed; -1 when there is none (removal is then not noticed).
static int removal_events_open(unsigned index)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    // Only the removal of this interface, so that the thread does not wake
    // for the changes of the others (a fleet of devices sets a thousand
    // interfaces promiscuous as it starts). Netlink messages are in host
    // order; the filter loads in network order.
    sock_filter code[] = {
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, offsetof(nlmsghdr, nlmsg_type)},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, htons(RTM_DELLINK)},
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, NLMSG_LENGTH(0) + offsetof(ifinfomsg, ifi_index)},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, htonl(index)},
        {BPF_RET | BPF_K, 0, 0, 0xFFFF},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    sock_fprog filter = {sizeof code / sizeof code[0], code};
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0 ||
        bind(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// After a removal notification: true when the open interface is no longer
// there.
static bool interface_gone()
{
    char buffer[8192];
    while (recv(capture.link_fd, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
    }
    return if_nametoindex(capture.open_name.c_str()) == 0;
}

static bool pcap_open(void)
{
    {
        std::lock_guard<std::mutex> hold(capture.choice_lock);
        capture.open_name = capture.selected_name;
    }
    const std::string &name = capture.open_name;
    if (name.empty())
        return false;
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_create(name.c_str(), error);
    if (!p) {
        fprintf(stderr, "devsim: network: cannot open interface '%s': %s; no network\n",
                name.c_str(), error);
        return false;
    }
    // No frame longer than the device's receive buffers is offered: the
    // rest of a longer one is not needed, and the capture ring (memory of
    // the kernel's, for every device) holds a few hundred frames of that size.
    pcap_set_snaplen(p, NET_RECEIVE_LIMIT);
    pcap_set_buffer_size(p, PCAP_RING_BYTES);
    pcap_set_promisc(p, 1);
    pcap_set_timeout(p, 1);
    // Frames are handed over as they arrive, not when a buffer fills.
    pcap_set_immediate_mode(p, 1);
    int status = pcap_activate(p);
    const char *problem = nullptr;
    if (status < 0)
        problem = *pcap_geterr(p) ? pcap_geterr(p) : pcap_statustostr(status);
    else if (pcap_datalink(p) != DLT_EN10MB)
        problem = "it does not carry Ethernet frames";
    // The read time-out does not end a wait in immediate mode: the receive
    // thread waits in poll itself, beside the bridge's wake-up descriptor.
    else if (pcap_setnonblock(p, 1, error) != 0)
        problem = error;
    else if ((capture.handle_fd = pcap_get_selectable_fd(p)) < 0)
        problem = "it cannot be waited on";
    if (problem) {
        fprintf(stderr, "devsim: network: cannot open interface '%s': %s%s; no network\n",
                name.c_str(), problem,
                status == PCAP_ERROR_PERM_DENIED ? " (capture needs root or CAP_NET_RAW)" : "");
        pcap_close(p);
        return false;
    }
    capture.handle = p;
    capture.link_fd = removal_events_open(if_nametoindex(name.c_str()));
    capture.own_address = 0;
    return true;
}

static bool pcap_receive(int wake_fd)
{
    enum { CAPTURE, LINK_EVENTS, WAKE };
    pollfd ready[3] = {
        {capture.handle_fd, POLLIN, 0}, {capture.link_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(ready, 3, -1) < 0)
        return true;  // a signal: wait again
    if (ready[WAKE].revents)
        return true;
    if (ready[LINK_EVENTS].revents && interface_gone()) {
        fprintf(stderr, "devsim: network: interface '%s' is gone; live reception is off\n",
                capture.open_name.c_str());
        return false;
    }
    if (!ready[CAPTURE].revents)
        return true;
    // What has arrived, but not so much that a flood keeps the thread from
    // its stop request.
    for (int frames = 0; frames < 64; frames++) {
        struct pcap_pkthdr *header;
        const u_char *data;
        int result = pcap_next_ex(capture.handle, &header, &data);
        if (result == 0)
            return true;  // nothing more for now
        if (result < 0) {
            fprintf(stderr,
                    "devsim: network: receiving on '%s' failed: %s; live reception is off\n",
                    capture.open_name.c_str(), pcap_geterr(capture.handle));
            return false;
        }
        if (header->len > NET_RECEIVE_LIMIT || header->caplen < 14)
            continue;
        if (source_address(data) == capture.own_address)
            continue;
        net_offer(data, header->caplen, NET_RECEIVE_LIMIT);
    }
    return true;
}

static void pcap_send(const uint8_t *frame, uint16_t length)
{
    if (length >= 12)
        capture.own_address = source_address(frame);
    // As on the board, a frame that cannot be sent is simply lost.
    pcap_sendpacket(capture.handle, frame, length);
}

static void pcap_close_handle(void)
{
    pcap_close(capture.handle);
    capture.handle = nullptr;
    capture.handle_fd = -1;
    if (capture.link_fd >= 0)
        close(capture.link_fd);
    capture.link_fd = -1;
}

const NetBackend net_pcap_backend = {"pcap", pcap_open, pcap_receive, pcap_send,
                                     pcap_close_handle};

std::vector<PcapDevice> pcap_bridge_list()
{
    std::vector<PcapDevice> devices;
    char error[PCAP_ERRBUF_SIZE];
    pcap_if_t *all;
    if (pcap_findalldevs(&all, error) != 0)
        return devices;
    for (pcap_if_t *d = all; d; d = d->next) {
        if (!d->name || !*d->name)
            continue;
        // "any" is every interface at once; other names the kernel does not
        // know (Bluetooth, NFLOG, NFQUEUE, D-Bus and USB monitors) carry no
        // Ethernet and are left out.
        if (strcmp(d->name, "any") == 0) {
            devices.push_back({d->name, "any: every interface at once"});
            continue;
        }
        if (if_nametoindex(d->name) == 0)
            continue;
        std::string description = d->name;
        if (d->description && *d->description)
            description += std::string(": ") + d->description;
        devices.push_back({d->name, description});
    }
    pcap_freealldevs(all);
    return devices;
}

std::vector<std::string> pcap_bridge_descriptions()
{
    std::vector<std::string> texts;
    for (const PcapDevice &device : pcap_bridge_list())
        texts.push_back(device.description);
    return texts;
}

void pcap_bridge_select(int index)
{
    std::string name;
    if (index >= 0) {
        std::vector<PcapDevice> devices = pcap_bridge_list();
        if ((size_t)index < devices.size())
            name = devices[index].name;
    }
    std::lock_guard<std::mutex> hold(capture.choice_lock);
    capture.selected_name = name;
    capture.selected_by_name = false;
    capture.current_index = name.empty() ? -1 : index;
}

void pcap_bridge_select_name(const std::string &name)
{
    std::lock_guard<std::mutex> hold(capture.choice_lock);
    capture.selected_name = name;
    capture.selected_by_name = true;
    capture.current_index = -1;
}

std::string pcap_bridge_selected_name()
{
    std::lock_guard<std::mutex> hold(capture.choice_lock);
    return capture.selected_name;
}

int pcap_bridge_current_index()
{
    std::string name;
    {
        std::lock_guard<std::mutex> hold(capture.choice_lock);
        if (!capture.selected_by_name)
            return capture.current_index;
        name = capture.selected_name;
    }
    // The list is not read at start for an interface chosen by name: in a
    // namespace with a thousand interfaces it costs each device a megabyte.
    std::vector<PcapDevice> devices = pcap_bridge_list();
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].name == name)
            return (int)i;
    return -1;
}

void pcap_bridge_reselect()
{
    bool by_name;
    {
        std::lock_guard<std::mutex> hold(capture.choice_lock);
        by_name = capture.selected_by_name;
    }
    if (!by_name)
        pcap_bridge_select(nic_saved_index);
}

void pcap_bridge_dialog_ok(int initial_index, int chosen_index)
{
    if (chosen_index != initial_index && nic_saved_index < 0) {
        // No interface was active at start: the choice takes effect now.
        pcap_bridge_stop();
        pcap_bridge_use(&net_pcap_backend);
        pcap_bridge_select(chosen_index);
        pcap_bridge_open();
    }
    // Otherwise at the next start.
    nic_file_choose(chosen_index);
}
