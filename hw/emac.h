// The Ethernet media access controller (EMAC) with its on-chip PHY (EPHY):
// a driver behind the driver framework with two receive buffers that the
// controller fills alternately and one transmit buffer.
#ifndef HW_EMAC_H
#define HW_EMAC_H

#include <stdint.h>

// The PHY's address on the management interface.
#define EPHY_ADDRESS 5
// Each controller buffer (transmit, receive A, receive B).
#define EMAC_BUFFER_SIZE 1536
// A minimum frame without its check sequence.
#define EMAC_MIN_FRAME 60

// LAN settings word.
#define ETH_FIXED_10 0x0001
#define ETH_FIXED_100 0x0002
#define ETH_PHY_LEDS 0x0004
#define ETH_FULL_DUPLEX 0x0008     // with a fixed speed
#define ETH_FLOW_CONTROL 0x0010    // with full duplex
#define ETH_PROMISCUOUS 0x0020
#define ETH_REJECT_BROADCAST 0x0040  // when not promiscuous
#define ETH_CONDITIONAL_MULTICAST 0x0080
#define ETH_MAC_LOOPBACK 0x0100
#define ETH_EXTERNAL_PHY 0x0200    // skips the internal PHY set-up

// Frame-type filter bits.
#define ETH_FILTER_EMW 0x01
#define ETH_FILTER_IPV6 0x02
#define ETH_FILTER_ARP 0x04
#define ETH_FILTER_IPV4 0x08
#define ETH_FILTER_IEEE 0x10

// Interrupt events posted to the Ethernet task.
#define ETH_EVENT_RX_A 0xF4
#define ETH_EVENT_RX_B 0xF3
#define ETH_EVENT_LATE_COLLISION 0xFB
#define ETH_EVENT_EXCESS_COLLISIONS 0xFA
#define ETH_EVENT_BABBLING_RX 0xF9
#define ETH_EVENT_RX_OVERRUN 0xF8
#define ETH_EVENT_RX_ERROR 0xF7
#define ETH_EVENT_PAUSE_FRAME 0xF6
// Link events of the PHY interrupt, by what registers 16 and 17 say.
#define ETH_LINK_LNK 0xFD            // the status has LNK
#define ETH_LINK_AN_INCOMPLETE 0xD8  // auto-negotiation changed, not complete
#define ETH_LINK_AN_COMPLETE 0xD7    // with DPM NETCTL.FDX is set too
#define ETH_LINK_AN_ANCM 0xD6        // complete, half duplex, with ANCM
#define ETH_LINK_ACK_RECEIVED 0xD5
#define ETH_LINK_PAGE_RECEIVED 0xD0
#define ETH_LINK_UP_100 0xFF         // link changed: 100 Mbit/s
#define ETH_LINK_UP_10 0xFE          // link changed: 10 Mbit/s
#define ETH_LINK_PARALLEL_FAULT 0xD4
#define ETH_LINK_REMOTE_FAULT 0xD3
#define ETH_LINK_JABBER 0xD2
// The task that receives the controller's events.
#define ETH_TASK 'E'

// What the Ethernet task opens the driver with.
typedef struct EthParams {
    uint8_t channel;
    uint16_t settings;   // LAN settings word
    uint16_t rx_size;    // rounded up by the open and written back
    uint16_t tx_limit;   // transmit frame size limit
    char link_task;      // receives the PHY's link events
    uint8_t mac[6];
    uint8_t frame_filter;
    uint16_t ether_type;  // programmable EtherType; 0 = none
} EthParams;

// The receive buffers A and B, linked in that order.
typedef struct EthRxBuffer {
    uint8_t *address;
    uint16_t length;  // 0 = empty
    struct EthRxBuffer *next;
} EthRxBuffer;

typedef struct EthTxBuffer {
    uint8_t *start;
    uint8_t *write;
    uint16_t count;  // bytes of the frame being assembled
    uint16_t limit;
} EthTxBuffer;

// A received frame, left in place in its receive buffer.
typedef struct EthFrame {
    uint16_t length;  // Ethernet header included, no check sequence
    uint8_t *frame;   // the destination address first
} EthFrame;

uint8_t eth_drv_open(EthParams *params, uint8_t flags);
// Makes eth_drv_open the open routine of DEVICE_ETHERNET.
void eth_drv_register(void);
uint16_t eth_drv_entry(uint8_t channel, void *data, uint16_t count, uint8_t call_type,
                       uint8_t row);

uint16_t phy_read(uint8_t address, uint8_t reg);
void phy_write(uint8_t address, uint8_t reg, uint16_t value);

// Interrupt routines.
void emac_rx_a_interrupt(void);
void emac_rx_b_interrupt(void);
void emac_tx_done_interrupt(void);
// The controller events other than frames: flag is the IEVENT bit.
void emac_error_interrupt(uint16_t flag);
void ephy_interrupt(void);

// The link event that PHY registers 16 and 17 describe, 0 for none; a
// full-duplex 100 Mbit/s link also sets NETCTL.FDX.
uint8_t ephy_event(uint16_t r16, uint16_t r17);

#endif
