// Stand-ins for the Ethernet driver's receive hand-over, the statistics
// and the network record while those are not part of the build.
#include "stack_fixture.h"

#include <cstring>

#include "kernel/driver.h"

uint8_t eth_handle;
static uint32_t stats[ETH_STATS_COUNT];
static uint8_t own_mac[6], own_ip[4], own_mask[4], own_gateway[4];

// Copies the addresses into static arrays, so pointers already obtained from the getters below
// show the new values.
void set_addresses(const Mac &mac, const Ip &ip, const Ip &mask, const Ip &gateway)
{
    memcpy(own_mac, mac.data(), 6);
    memcpy(own_ip, ip.data(), 4);
    memcpy(own_mask, mask.data(), 4);
    memcpy(own_gateway, gateway.data(), 4);
}

const uint8_t *eth_own_mac(void) { return own_mac; }
const uint8_t *eth_own_ip(void) { return own_ip; }
const uint8_t *eth_subnet_mask(void) { return own_mask; }
const uint8_t *eth_gateway(void) { return own_gateway; }

void eth_stats_count(uint8_t index)
{
    stats[index]++;
    // Received kinds also raise the receive total, and indexes 13 to 16 the transmit total.
    if (index >= 1 && index <= 11)
        stats[ETH_STATS_TOTAL_RX]++;
    if (index >= 13 && index <= 16)
        stats[ETH_STATS_TOTAL_TX]++;
}

void eth_stats_count_rx(uint8_t protocol)
{
    // Each foreign counter lies six places after the device's own: flagged protocol 6 counts at
    // ETH_STATS_RX_TCP + 6. The mask below strips the flag.
    uint8_t foreign = protocol & ETH_RX_FOREIGN ? 6 : 0;
    switch (protocol & 0x7F) {
    case 1: eth_stats_count((uint8_t)(ETH_STATS_RX_ICMP + foreign)); break;
    case 17: eth_stats_count((uint8_t)(ETH_STATS_RX_UDP + foreign)); break;
    case 6: eth_stats_count((uint8_t)(ETH_STATS_RX_TCP + foreign)); break;
    default: eth_stats_count(ETH_STATS_RX_OTHER); break;
    }
}

void eth_stats_count_tx(uint8_t protocol)
{
    switch (protocol) {
    case 1: eth_stats_count(ETH_STATS_ICMP_SENT); break;
    case 17: eth_stats_count(ETH_STATS_UDP_SENT); break;
    case 6: eth_stats_count(ETH_STATS_TCP_SENT); break;
    // Named protocols reach the total through eth_stats_count(); others have no counter and raise
    // it directly.
    default: stats[ETH_STATS_TOTAL_TX]++; break;
    }
}

uint32_t eth_stats_get(uint8_t index) { return stats[index]; }
void eth_stats_reset(void) { memset(stats, 0, sizeof stats); }

// Returns buffer 0 or 1, or -1 when there is no frame. After a frame, the event is switched to the
// other buffer, so calling again with it alternates between the two until one is empty.
int8_t eth_rx_next(uint8_t *event, EthFrame *frame)
{
    if (*event != 0xF4 && *event != 0xF3) {
        eth_stats_count(*event == 0xF8 ? ETH_STATS_RX_OVERRUNS : ETH_STATS_OTHER_EVENTS);
        return -1;
    }
    uint8_t buffer = *event == 0xF4 ? 0 : 1;
    frame->length = driver_rx_buffer(eth_handle, buffer, &frame->frame);
    if (!frame->length)
        return -1;
    *event = *event == 0xF4 ? 0xF3 : 0xF4;
    return (int8_t)buffer;
}
