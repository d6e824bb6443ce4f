// The device's identity on the network, as the simulator shows it and lays
// out the user-mode network for it.
#ifndef APP_NETWORK_IDENTITY_H
#define APP_NETWORK_IDENTITY_H

#include <stdint.h>

#include "sim/sim_hooks.h"

void app_network_identity(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state);
void app_network_settings(SimNetworkSettings *settings);

#endif
