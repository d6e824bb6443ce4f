// The device's network interface as the stack sees it: its addresses and
// the Ethernet controller's settings. The application fills the record from
// its network settings and installs the routine that does so; the stack only
// reads it.
#ifndef STACK_NETIF_H
#define STACK_NETIF_H

#include <stdint.h>

typedef struct NetInterface {
    uint16_t lan_settings;  // the Ethernet driver's settings word
    uint8_t mac[6];
    uint8_t ip[4];          // addresses in network byte order
    uint8_t mask[4];
    uint8_t gateway[4];
    uint8_t dns_server[4];
} NetInterface;

extern NetInterface net_interface;

// Fills net_interface; the Ethernet task calls it before each attempt to
// open the driver. None: the record is used as it is.
extern void (*net_interface_load)(void);

#endif
