// The Ethernet media access controller: the address filter, the two receive
// buffers it fills in turn and the transmit hand-off with its completion.
#include <string.h>

#include "sim/model.h"
#include "sim/net_bridge.h"

struct EmacModel {
    uint8_t *tx_buffer;      // published by the driver; null before
    uint8_t *rx_buffer[2];   // A, B
    uint8_t rx_toggle;       // 0: buffer A next
};

static EmacModel emac;

void emac_model_reset(void)
{
    emac = EmacModel{};
}

void sim_emac_buffers(uint8_t *transmit, uint8_t *receive_a, uint8_t *receive_b)
{
    emac.tx_buffer = transmit;
    emac.rx_buffer[0] = receive_a;
    emac.rx_buffer[1] = receive_b;
}

static const uint8_t broadcast_mac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static bool sim_emac_accept(const uint8_t *frame, uint16_t length)
{
    // A frame shorter than its Ethernet header never reaches a buffer, even
    // while promiscuous: the receive routine would find nothing to take.
    if (length < 14)
        return false;
    // The device never receives its own transmissions back from the network.
    if (memcmp(frame + 6, MACAD, 6) == 0)
        return false;
    if (RXCTS & RXCTS_PROM)
        return true;
    return memcmp(frame, MACAD, 6) == 0 || memcmp(frame, broadcast_mac, 6) == 0;
}

int sim_emac_receive(const uint8_t *frame, uint16_t length)
{
    if (!sim_emac_accept(frame, length))
        return 0;
    uint8_t *buffer = emac.rx_buffer[emac.rx_toggle];
    // Without published buffers there is nowhere to put a frame, and a frame
    // longer than a buffer would overrun it: both are dropped.
    if (!buffer || length > SIM_EMAC_BUFFER_SIZE)
        return 0;
    if (emac.rx_toggle == 0)
        RXAEFP = length;
    else
        RXBEFP = length;
    memcpy(buffer, frame, length);
    if (emac.rx_toggle == 0) {
        IEVENT |= IEVENT_RXACIF;
        if (IMASK & IEVENT_RXACIF)
            model_raise_interrupt(VECTOR_EMAC_RX_A);
    } else {
        IEVENT |= IEVENT_RXBCIF;
        if (IMASK & IEVENT_RXBCIF)
            model_raise_interrupt(VECTOR_EMAC_RX_B);
    }
    emac.rx_toggle ^= 1;
    return 1;
}

void sim_emac_transmit(uint16_t length)
{
    // The frame leaves at once; the controller then reports the transmission
    // complete.
    if (emac.tx_buffer && length <= SIM_EMAC_BUFFER_SIZE) {
        recording_output(OUTPUT_FRAME, emac.tx_buffer, length);
        pcap_bridge_send(emac.tx_buffer, length);
    }
    IEVENT |= IEVENT_TXCIF;
    if (IMASK & IEVENT_TXCIF)
        model_raise_interrupt(VECTOR_EMAC_TX_DONE);
}
