// The device's identity on the network, for the host's status line.
#include "kernel/text.h"
#include "sim/registers.h"
#include "sim/sim_hooks.h"

void app_network_identity(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state)
{
    mem_set(ip, 0, 4);
    mem_copy(mac, MACAD, 6);
    *dhcp_state = 0;
}
