// The device's identity on the network, for the host's status line: the
// active network record (with the address DHCP obtained) and the DHCP state.
#include "app/params.h"
#include "kernel/text.h"
#include "sim/sim_hooks.h"
#include "stack/dhcp.h"

void app_network_identity(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state)
{
    mem_copy(ip, net_params.ip, 4);
    mem_copy(mac, net_params.mac, 6);
    *dhcp_state = dhcp_state_get();  // 0 while DHCP is not in use
}
