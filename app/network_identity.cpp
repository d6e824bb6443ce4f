// The device's identity on the network, for the host: the address in use
// (the one DHCP obtained, with the DHCP client's state) for the status line,
// and the stored settings the user-mode network is laid out for.
#include "app/network_identity.h"

#include "app/params.h"
#include "hw/param_block.h"
#include "kernel/text.h"
#include "stack/dhcp.h"
#include "stack/netif.h"

void app_network_identity(uint8_t ip[4], uint8_t mac[6], uint8_t *dhcp_state)
{
    mem_copy(ip, net_interface.ip, 4);
    mem_copy(mac, net_interface.mac, 6);
    *dhcp_state = dhcp_state_get();  // 0 while DHCP is not in use
}

void app_network_settings(SimNetworkSettings *settings)
{
    NetParameters net = factory_net_params;
    AppParameters app = factory_app_params;
    // The set on trial first, as the device loads it.
    if (app_params_read_set(PARAM_TEMPORARY, &net, &app) || app_params_read_set(0, &net, &app)) {
        if (app.version != APP_PARAMS_VERSION)
            app = factory_app_params;
    }
    // A device that takes its address by DHCP and has none stored gets a
    // network of the usual user-mode layout, whose DHCP server hands it the
    // first address.
    static const uint8_t none[4] = {0, 0, 0, 0};
    static const NetParameters dhcp_layout = {
        0, {0}, {10, 0, 2, 15}, {255, 255, 255, 0}, {10, 0, 2, 2}, {10, 0, 2, 3}};
    if ((app.services & APP_SERVICE_DHCP) && mem_compare(net.ip, none, 4) == 0)
        net = dhcp_layout;
    mem_copy(settings->ip, net.ip, 4);
    mem_copy(settings->mask, net.mask, 4);
    mem_copy(settings->gateway, net.gateway, 4);
    mem_copy(settings->dns, net.dns_server, 4);
    settings->telnet_port = app.telnet_port;
    mem_copy(settings->mac, net.mac, 6);
    settings->dhcp = (app.services & APP_SERVICE_DHCP) != 0;
}
