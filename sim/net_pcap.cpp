// The pcap backend: the device on a real interface of the PC, and the
// choice of that interface (NIC.ini, the dialog, or a name on the command
// line). The capture library lists the interfaces; frames are captured and
// sent on a packet socket of the kernel's, which also says, frame by frame,
// what a locally sent frame still leaves for the network card (the capture
// library does not pass that on).
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/net_backends.h"
#include "sim/net_bridge.h"
#include "sim/net_offload.h"
#include "sim/nic_file.h"
#include "sim/sim_hooks.h"
#include "sim/notice.h"

// The socket's receive queue: kernel memory, for every device.
#define CAPTURE_QUEUE_BYTES (256 * 1024)
// The largest packet taken: a segmentation-offload packet of the kernel's
// usual largest size (64 KB of IP) with its Ethernet header and VLAN tags.
// Larger ones (only with "big TCP" switched on) are dropped.
#define CAPTURE_PACKET_LIMIT (65536 + 64)

// The header a packet socket puts before each frame (PACKET_VNET_HDR), in
// the host's byte order: the virtio-net header of the kernel's
// linux/virtio_net.h (which C++ cannot include).
struct VnetHeader {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t header_length;
    uint16_t gso_size;
    uint16_t checksum_start;
    uint16_t checksum_offset;
};
static_assert(sizeof(VnetHeader) == 10, "the kernel's layout");
enum { VNET_NEEDS_CHECKSUM = 1 };
enum { VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_TCPV6 = 4, VNET_GSO_ECN = 0x80 };

static struct PcapState {
    // The chosen interface; the dialog and playback change it on the main
    // thread while the firmware may be opening the bridge.
    std::mutex choice_lock;
    std::string selected_name;
    bool selected_by_name = false;
    int current_index = -1;  // chosen by name: looked up when asked for

    // The open capture: a packet socket bound to the interface.
    int socket_fd = -1;
    // The kernel's notification of the interface's removal: a packet socket
    // on an interface that is removed only stops receiving, so the receive
    // thread watches for it itself.
    int link_fd = -1;
    std::string open_name;
    // The device's own address, from the frames it sends: the capture hands
    // those frames back, and they are not offered again.
    std::atomic<uint64_t> own_address{0};
    // The packet being received (receive thread only).
    uint8_t packet[CAPTURE_PACKET_LIMIT];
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

// Opens the packet socket on the interface; the reason on failure.
static const char *capture_socket_open(const char *name, unsigned index, int *fd_out)
{
    static char reason[128];
    if (strcmp(name, "any") == 0)
        return "it does not carry Ethernet frames";
    if (index == 0)
        return "no such interface";
    // Protocol 0 until bound: no frame of another interface is queued.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        snprintf(reason, sizeof reason, "%s%s", strerror(errno),
                 errno == EPERM ? " (capture needs root or CAP_NET_RAW)" : "");
        return reason;
    }
    ifreq request = {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    int on = 1, queue = CAPTURE_QUEUE_BYTES;
    packet_mreq promiscuous = {};
    promiscuous.mr_ifindex = (int)index;
    promiscuous.mr_type = PACKET_MR_PROMISC;
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = (int)index;
    const char *problem = nullptr;
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0)
        problem = strerror(errno);
    // The loopback interface carries Ethernet headers too.
    else if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER &&
             request.ifr_hwaddr.sa_family != ARPHRD_LOOPBACK)
        problem = "it does not carry Ethernet frames";
    // Each frame comes with what it leaves for the card (a virtio-net header)
    // and with the VLAN tag the kernel took off it.
    else if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
             setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0 ||
             setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue) != 0 ||
             setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous,
                        sizeof promiscuous) != 0 ||
             bind(fd, (sockaddr *)&address, sizeof address) != 0)
        problem = strerror(errno);
    if (problem) {
        snprintf(reason, sizeof reason, "%s", problem);
        close(fd);
        return reason;
    }
    *fd_out = fd;
    return nullptr;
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
    unsigned index = if_nametoindex(name.c_str());
    const char *problem = capture_socket_open(name.c_str(), index, &capture.socket_fd);
    if (problem) {
        sim_notice("network: cannot open interface '%s': %s; no network",
                name.c_str(), problem);
        capture.socket_fd = -1;
        return false;
    }
    capture.link_fd = removal_events_open(index);
    capture.own_address = 0;
    return true;
}

// What the virtio-net header says the frame still needs.
static NetOffloadWork offload_work(const VnetHeader &header)
{
    NetOffloadWork work;
    work.checksum_left = header.flags & VNET_NEEDS_CHECKSUM;
    work.checksum_start = header.checksum_start;
    work.checksum_offset = header.checksum_offset;
    work.segment_size = header.gso_size;
    switch (header.gso_type & ~VNET_GSO_ECN) {
    case VNET_GSO_NONE:
        work.segmentation = NetOffloadWork::NONE;
        break;
    case VNET_GSO_TCPV4:
        work.segmentation = NetOffloadWork::TCP_IPV4;
        break;
    case VNET_GSO_TCPV6:
        work.segmentation = NetOffloadWork::TCP_IPV6;
        break;
    default:
        work.segmentation = NetOffloadWork::OTHER;
        break;
    }
    return work;
}

// A finished frame for the device, with the VLAN tag (context) put back
// where the wire carries it.
static void offer_frame(const uint8_t *frame, size_t length, void *context)
{
    const uint8_t *tag = (const uint8_t *)context;
    if (!tag || length < 12) {
        net_offer(frame, (uint32_t)length, NET_RECEIVE_LIMIT);
        return;
    }
    if (length + 4 > NET_RECEIVE_LIMIT)
        return;
    uint8_t tagged[NET_RECEIVE_LIMIT];
    memcpy(tagged, frame, 12);
    memcpy(tagged + 12, tag, 4);
    memcpy(tagged + 16, frame + 12, length - 12);
    net_offer(tagged, (uint32_t)length + 4, NET_RECEIVE_LIMIT);
}

// Receives one packet and offers the frames it makes; false when there was
// none or the socket failed (errno says which).
static bool capture_one()
{
    VnetHeader header;
    iovec parts[2] = {{&header, sizeof header}, {capture.packet, sizeof capture.packet}};
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(tpacket_auxdata))];
    } control;
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = &control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(capture.socket_fd, &message, MSG_DONTWAIT);
    if (received < 0)
        return false;
    size_t length = (size_t)received < sizeof header ? 0 : (size_t)received - sizeof header;
    if (message.msg_flags & MSG_TRUNC || length < 14)
        return true;
    if (source_address(capture.packet) == capture.own_address)
        return true;
    uint8_t tag[4];
    bool tagged = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA)
            continue;
        tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(c), sizeof aux);
        if (!(aux.tp_status & TP_STATUS_VLAN_VALID))
            continue;
        uint16_t tpid = aux.tp_status & TP_STATUS_VLAN_TPID_VALID ? aux.tp_vlan_tpid : ETH_P_8021Q;
        uint16_t fields[2] = {htons(tpid), htons(aux.tp_vlan_tci)};
        memcpy(tag, fields, 4);
        tagged = true;
    }
    // A frame of a wire, or one finished here, is offered when it fits the
    // receive buffers; one whose offload data is impossible is dropped.
    net_offload_finish(capture.packet, length, offload_work(header), offer_frame,
                       tagged ? tag : nullptr);
    return true;
}

static bool pcap_receive(int wake_fd)
{
    enum { CAPTURE, LINK_EVENTS, WAKE };
    pollfd ready[3] = {
        {capture.socket_fd, POLLIN, 0}, {capture.link_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(ready, 3, -1) < 0)
        return true;  // a signal: wait again
    if (ready[WAKE].revents)
        return true;
    if (ready[LINK_EVENTS].revents && interface_gone()) {
        sim_notice("network: interface '%s' is gone; live reception is off",
                capture.open_name.c_str());
        return false;
    }
    if (!ready[CAPTURE].revents)
        return true;
    // What has arrived, but not so much that a flood keeps the thread from
    // its stop request.
    for (int packets = 0; packets < 64; packets++) {
        if (capture_one())
            continue;
        // Nothing more for now; the interface went down (it may come up
        // again); a packet whose offload the kernel cannot describe, which
        // is dropped.
        if (errno == EAGAIN || errno == EINTR || errno == ENETDOWN || errno == EINVAL)
            return true;
        sim_notice("network: receiving on '%s' failed: %s; live reception is off",
                capture.open_name.c_str(), strerror(errno));
        return false;
    }
    return true;
}

static void pcap_send(const uint8_t *frame, uint16_t length)
{
    if (length >= 12)
        capture.own_address = source_address(frame);
    // The socket takes a virtio-net header before each frame: none of the
    // device's frames leaves anything to the card. As on the board, a frame
    // that cannot be sent is simply lost.
    VnetHeader header = {};
    iovec parts[2] = {{&header, sizeof header}, {(void *)frame, length}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    (void)!sendmsg(capture.socket_fd, &message, MSG_DONTWAIT);
}

static void pcap_close_handle(void)
{
    close(capture.socket_fd);
    capture.socket_fd = -1;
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
