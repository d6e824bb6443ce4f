#include "sim/net_bridge.h"

std::atomic<int> led_rx_count{0};
std::atomic<int> led_tx_count{0};
static std::atomic<bool> sending{false};

void pcap_bridge_send(const uint8_t *frame, uint16_t length)
{
    (void)frame;
    (void)length;
}

bool pcap_bridge_sending()
{
    return sending;
}

void pcap_bridge_open(void)
{
}
