// The Ethernet task and the dispatch of received frames.
#include "stack/eth.h"

#include "kernel/driver.h"
#include "kernel/messages.h"
#include "kernel/text.h"
#include "stack/arp.h"
#include "stack/ip.h"
#include "stack/netif.h"
#include "stack/tcp.h"
#include "stack/udp.h"

uint8_t eth_handle;

int8_t eth_rx_next(uint8_t *event, EthFrame *frame)
{
    switch (*event) {
    case ETH_EVENT_RX_A:
    case ETH_EVENT_RX_B: {
        uint8_t number = *event == ETH_EVENT_RX_A ? 0 : 1;
        frame->length = driver_rx_buffer(eth_handle, number, &frame->frame);
        if (frame->length == 0)
            return -1;
        // The next frame, if any, waits in the other buffer.
        *event = number == 0 ? ETH_EVENT_RX_B : ETH_EVENT_RX_A;
        return (int8_t)number;
    }
    case ETH_EVENT_RX_OVERRUN:
        eth_stats_count(ETH_STATS_RX_OVERRUNS);
        return -1;
    default:
        eth_stats_count(ETH_STATS_OTHER_EVENTS);
        return -1;
    }
}

uint8_t eth_next_event(TaskControl *task, uint8_t source, uint8_t *event)
{
    uint8_t header[MSG_HEADER_SIZE];
    while (msg_next_header(task->queue_handle, header)) {
        uint8_t from = header[MSG_SOURCE];
        if (from == source) {
            *event = header[MSG_EVENT];
            return 1;
        }
        // A message from a task carries a payload, read with it so that the
        // next header is found where it starts.
        if (from != MSG_SRC_TIMER && from != MSG_SRC_INTERRUPT)
            msg_read_payload(task->queue_handle, header, 0, 0);
    }
    return 0;
}

void eth_header_put(uint8_t *frame, const uint8_t *destination_mac, uint16_t ether_type)
{
    mem_copy(frame + ETH_DEST_MAC, destination_mac, 6);
    mem_copy(frame + ETH_SOURCE_MAC, net_interface.mac, 6);
    wire_put16(frame + ETH_TYPE, ether_type);
}

void eth_dispatch(EthFrame *frame)
{
    uint8_t *data = frame->frame;
    if (frame->length < ETH_HEADER_SIZE)
        return;
    // An ARP frame that ARP does not take goes on to IP, which drops it like
    // every frame that is not IPv4.
    if (wire_get16(data + ETH_TYPE) == ETH_TYPE_ARP && arp_receive(frame))
        return;
    uint16_t total;
    uint8_t header_length = ip_receive(frame, &total);
    if (!header_length)
        return;
    uint8_t *ip = data + ETH_HEADER_SIZE;
    switch (ip[IP_PROTOCOL]) {
    case IP_PROTO_ICMP:
        icmp_receive(ip + header_length, ip, (uint16_t)(total - header_length));
        break;
    case IP_PROTO_UDP:
        udp_receive(header_length, ip);
        break;
    case IP_PROTO_TCP:
        tcp_receive(ip + header_length, ip, (uint16_t)(total - header_length));
        break;
    default:
        break;  // already counted
    }
}

// Opens the Ethernet driver with the interface's MAC address and LAN
// settings, loaded just before; only ARP and IPv4 frames are of use here. A
// failed open is tried again on the next run.
static void eth_open(void)
{
    if (net_interface_load)
        net_interface_load();
    EthParams params = {1, net_interface.lan_settings, 1024, 1024, 'E', {0},
                        ETH_FILTER_ARP | ETH_FILTER_IPV4, 0};
    mem_copy(params.mac, net_interface.mac, 6);
    eth_handle = device_open(DEVICE_ETHERNET, 0, &params);
}

void task_eth(TaskControl *task)
{
    if (!eth_handle)
        eth_open();
    uint8_t event;
    while (eth_next_event(task, MSG_SRC_INTERRUPT, &event)) {
        EthFrame frame;
        int8_t buffer;
        // eth_rx_next switches the event to the other buffer after each
        // frame, so both buffers are emptied in turn.
        while ((buffer = eth_rx_next(&event, &frame)) >= 0) {
            eth_dispatch(&frame);
            driver_rx_release(eth_handle, (uint16_t)buffer);
        }
    }
}
